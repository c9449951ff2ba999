// The search panel's rows, emphasis, empty states, footer, narrowing,
// selection and stale answers.
#include "menubar/model/search_rows.h"

#include "core/text.h"
#include "search/searcher.h"
#include "search/summarizer.h"
#include "tests/unit/search/codex_rollout_fixture.h"
#include "tests/unit/test_support.h"
#include "transcripts/agents.h"

#include <gtest/gtest.h>

#include <memory>

using namespace murla;
using namespace murla::menubar;
using search::HitField;
using search::ProjectHit;
using search::SearchHit;
using search::SessionHit;

namespace {

// Makes a session hit by hand, without the searcher. The matched indices count from the start of
// the field named by field, not from the start of the row; moving them to where that field stands
// in the row is what searchRowView() is tested for.
SessionHit sessionHit(std::string id, std::string cwd, std::string prompt, std::string snippet, HitField field,
                      std::vector<std::int64_t> matched) {
  SessionHit h;
  h.session.sessionId = std::move(id);
  h.session.cwd = std::move(cwd);
  h.session.firstUserPrompt = std::move(prompt);
  h.session.lastAssistantSnippet = std::move(snippet);
  h.field = field;
  h.matchedIndices = std::move(matched);
  return h;
}

// Makes a project with one session for each time given, in seconds. An empty list gives a project
// without sessions, which the row has to cope with.
ProjectHit projectHit(std::string name, std::vector<double> mtimes) {
  ProjectHit p;
  p.name = std::move(name);
  for (double m : mtimes) {
    auto s = std::make_shared<search::SessionMeta>();
    s->mtime = m;
    // Read from p.name, because the parameter has been moved from.
    s->cwd = "/x/" + p.name;
    p.sessions.push_back(s);
  }
  return p;
}

}  // namespace

// Checks the row's text together with the bold positions, since the second depends on the layout
// of the first.
TEST(SearchRows, RowTextAndEmphasis) {
  struct Case {
    const char* name;
    SessionHit hit;
    bool attached;
    std::string text;
    std::vector<std::int64_t> bold;
  };
  // The id takes places 0 to 7 and the separator three more, so the project starts at 11: {0, 2}
  // becomes {11, 13}. With "tts" and another separator the last part starts at 17, so index 3 of
  // "said" lands on 20, while 4 and 99 lie beyond its end and are dropped. The attached mark and
  // its space push everything on by two.
  const Case cases[] = {
      {"id match", sessionHit("abcdef0123", "/src/tts", "kokoro warmup", "", HitField::sessionId, {0, 1}), false,
       "abcdef01 \u00b7 tts \u00b7 kokoro warmup", {0, 1}},
      {"project match moves past the id", sessionHit("abcdef0123", "/src/tts", "p", "", HitField::project, {0, 2}),
       false, "abcdef01 \u00b7 tts \u00b7 p", {11, 13}},
      {"prompt match moves past the project",
       sessionHit("abcdef0123", "/src/tts", "kokoro", "", HitField::firstUserPrompt, {0}), false,
       "abcdef01 \u00b7 tts \u00b7 kokoro", {17}},
      {"the attached mark moves everything by two",
       sessionHit("abcdef0123", "/src/tts", "kokoro", "", HitField::sessionId, {0}), true,
       "\u25cf abcdef01 \u00b7 tts \u00b7 kokoro", {2}},
      {"snippet when there is no prompt; positions past the end skipped",
       sessionHit("abcdef0123", "/src/tts", "", "said", HitField::lastSnippet, {3, 4, 99}), false,
       "abcdef01 \u00b7 tts \u00b7 said", {20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The set holds the full session id, not the eight characters the row shows.
    const std::set<std::string> attached = c.attached ? std::set<std::string>{c.hit.session.sessionId}
                                                      : std::set<std::string>{};
    // The clock can be 0 because the text of a session row carries no age; project rows, tested
    // further down, do need it.
    const SearchRowView row = searchRowView(SearchHit(c.hit), attached, 0);
    EXPECT_EQ(row.kind, SearchRowKind::session);
    EXPECT_EQ(row.text, c.text);
    EXPECT_EQ(row.bold, c.bold);
  }
  const SearchRowView longBody =
      searchRowView(SearchHit(sessionHit("i", "/p", std::string(500, 'b'), "", HitField::project, {})), {}, 0);
  // The last part is cut to 120 characters, and no ellipsis marks the cut.
  EXPECT_EQ(longBody.text, "i \u00b7 p \u00b7 " + std::string(120, 'b'));
  const SearchRowView hostile =
      searchRowView(SearchHit(sessionHit("i", "/p", "two\nlines\u202Erev", "", HitField::project, {})), {}, 0);
  // The line break and the direction override each turn into one space, so the text stays on one
  // line and keeps its reading order.
  EXPECT_EQ(hostile.text, "i \u00b7 p \u00b7 two lines rev");
}

// Gemini's ids all begin "session-<time>-": the row shows the id part after
// the time, its project where the file tells it and its first prompt; an id
// match is emboldened where it shows.
TEST(SearchRows, GeminiRowsShowTheIdPartThatDiffers) {
  // "session-" and the time take 25 characters, so index 25 is the first character of "9f00aa11".
  // Index 0 falls in the hidden beginning and is dropped, while 25 and 26 become 0 and 1 in the
  // row.
  SessionHit hit = sessionHit("session-2026-05-03T09-10-9f00aa11", "", "which module parses the config?", "",
                              HitField::sessionId, {0, 25, 26});
  // The id is shortened this way for Gemini sessions, so the source must be set before the row is
  // built.
  hit.session.source = "gemini";
  const SearchRowView row = searchRowView(SearchHit(hit), {}, 0);
  EXPECT_EQ(row.text, "9f00aa11 \u00b7 which module parses the config?");
  EXPECT_EQ(row.bold, (std::vector<std::int64_t>{0, 1}));
  // The same hit again with a folder: the project part and its separator appear between id and
  // prompt.
  hit.session.cwd = "/home/dev/site";
  hit.field = HitField::project;
  hit.matchedIndices = {0};
  EXPECT_EQ(searchRowView(SearchHit(hit), {}, 0).text, "9f00aa11 \u00b7 site \u00b7 which module parses the config?");
}

// Rows as the searcher answers a query: emphasis falls only on letters of
// the text the row shows, and those spell what was typed; a part with
// nothing to show is left out with its separator.
TEST(SearchRows, EmphasisMarksOnlyMatchedLettersOfTheTextShown) {
  // Unlike the tests above, the hits here come from the real searcher, so its indices and the
  // row's idea of them have to agree.
  struct Case {
    const char* name;
    std::string id, cwd, prompt, snippet, source, query;
    std::string text;
    std::string emphasised;  // the bold letters in order, lower-cased
  };
  const Case cases[] = {
      {"a match in the last answer, the prompt shown", "0b1c2d3e-0000-4000-8000-000000000001", "/home/dev/tts",
       "Please check the tts server", "Moved the relay to port 9000", "claude-code", "rel",
       "0b1c2d3e \u00b7 tts \u00b7 Please check the tts server", ""},
      {"the last answer shown when there is no prompt", "0b1c2d3e-0000-4000-8000-000000000002", "/home/dev/tts", "",
       "Moved the relay to port 9000", "claude-code", "rel", "0b1c2d3e \u00b7 tts \u00b7 Moved the relay to port 9000",
       "rel"},
      {"a letter that lower-cases to two units", "0b1c2d3e-0000-4000-8000-000000000003", "/home/dev/trips",
       "\u0130stanbul relay notes", "", "claude-code", "rel",
       "0b1c2d3e \u00b7 trips \u00b7 \u0130stanbul relay notes", "rel"},
      {"a folder match", "0b1c2d3e-0000-4000-8000-000000000004", "/home/dev/murla", "why is it slow", "",
       "claude-code", "mur", "0b1c2d3e \u00b7 murla \u00b7 why is it slow", "mur"},
      {"a Gemini session that names no folder", "session-2026-05-03T09-10-37b7abef", "", "show tools", "", "gemini",
       "tools", "37b7abef \u00b7 show tools", "tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search::SessionMeta meta;
    meta.sessionId = c.id;
    meta.cwd = c.cwd;
    meta.firstUserPrompt = c.prompt;
    meta.lastAssistantSnippet = c.snippet;
    meta.source = c.source;
    meta.jsonlPath = "/home/dev/.sessions/" + c.id + ".jsonl";
    meta.mtime = 1'700'000'000;
    // The clock is set 100 seconds after the session's time, so the result does not depend on when
    // the test runs.
    const auto hits = search::Searcher::search({meta}, c.query, {}, 1'700'000'100.0);
    const SessionHit* hit = nullptr;
    // The answer may hold project hits as well, so the session hit is picked out by type. The
    // pointer leads into hits and is good for as long as that vector is.
    for (const auto& h : hits)
      if (const auto* sh = std::get_if<SessionHit>(&h)) hit = sh;
    ASSERT_NE(hit, nullptr) << "the searcher found no session row";
    const SearchRowView row = searchRowView(SearchHit(*hit), {}, 0);
    EXPECT_EQ(row.text, c.text);
    // Bold positions count UTF-16 units, so the row is converted before it is indexed. Byte
    // positions would already differ at the first separator, whose dot takes two bytes in UTF-8.
    const std::u16string shown = text::toUtf16(row.text);
    std::u16string bold;
    for (std::int64_t at : row.bold) {
      // Both bounds are asserted before the position is used as an index.
      ASSERT_GE(at, 0);
      ASSERT_LT(at, static_cast<std::int64_t>(shown.size()));
      bold += shown[static_cast<std::size_t>(at)];
    }
    // The queries are in lower case and matching ignores case, so the letters picked from the row
    // are lower-cased before they are compared.
    EXPECT_EQ(text::lowercased(text::toUtf8(bold)), c.emphasised);
  }
}

// Current Codex rollouts as the index summarises them: listed among the
// recents and found by a word of the prompt, each row shows the first
// prompt, not the last answer.
TEST(SearchRows, CurrentCodexRowsShowTheFirstPrompt) {
  using search::codex_fixture::Origin;
  const std::string folder = test_support::freshFolder("search-rows-codex");
  // The summariser needs the root that describes Codex sessions, and the pointer is dereferenced
  // below, hence the ASSERT that follows.
  const auto* root = transcripts::findSessionRoot(transcripts::HistorySource::Codex);
  ASSERT_NE(root, nullptr);
  struct Case {
    Origin origin;
    std::string id;
    std::string prompt;
    std::string word;
  };
  // Both ids begin with the same eight characters, so the two rows have the same short id and
  // differ in their prompt alone.
  const Case cases[] = {
      {Origin::Cli, "019a7c3e-5b21-7d40-9c8e-6e5d4c3b2a1f", "why does the muxer drop the last frame?", "muxer"},
      {Origin::Desktop, "019a7c3e-5b21-7d40-9c8e-1f2a3b4c5d6e", "where do the jitter buffers overflow?", "jitter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto rollout = search::codex_fixture::rollout(c.origin, 3, c.prompt, c.prompt);
    // The rollout helper is not given the id, so the file name is where this test supplies it.
    const std::string path = folder + "/rollout-2026-05-02T09-00-00-" + c.id + ".jsonl";
    test_support::writeFile(path, rollout.bytes);
    const auto record = search::Summarizer::summarize(path, *root);
    ASSERT_TRUE(record);
    const std::vector<search::SessionMeta> snapshot{record->toMeta()};
    // "relay" is not set in this test; it comes from the rollout's own content by way of the
    // summariser.
    const std::string expected = "019a7c3e \u00b7 relay \u00b7 " + c.prompt;
    // The empty query takes the path that lists recents, the word takes the path that matches
    // text. Both must give the same row.
    for (const std::string& query : {std::string(), c.word}) {
      const auto hits = search::Searcher::search(snapshot, query, {}, 0.0);
      // Exactly one hit is expected, so hits[0] below is the session and not a project that came
      // with it.
      ASSERT_EQ(hits.size(), 1u) << query;
      const SearchRowView row = searchRowView(hits[0], {}, 0);
      EXPECT_EQ(row.kind, SearchRowKind::session);
      EXPECT_EQ(row.text, expected) << query;
    }
  }
}

// Ages are in seconds before now: 300 reads as 5 minutes, 90000 (25 hours) as 1 day. With two
// sessions the row gives the more recent one's age, and with none a dash takes its place.
TEST(SearchRows, ProjectRows) {
  const double now = 1'000'000;
  EXPECT_EQ(searchRowView(SearchHit(projectHit("tts", {now - 300, now - 9000})), {}, now).text,
            "\U0001F4C1  tts \u00b7 2 sessions \u00b7 5 min ago");
  EXPECT_EQ(searchRowView(SearchHit(projectHit("one", {now - 90000})), {}, now).text,
            "\U0001F4C1  one \u00b7 1 sessions \u00b7 1 day ago");
  EXPECT_EQ(searchRowView(SearchHit(projectHit("none", {})), {}, now).text, "\U0001F4C1  none \u00b7 0 sessions \u00b7 -");
  // A time ahead of the clock is worded as the future instead of being held at "now".
  EXPECT_EQ(relativeWhen(now + 600, now), "in 10 min");
  // Less than a minute is not counted in seconds.
  EXPECT_EQ(relativeWhen(now - 30, now), "now");
  EXPECT_EQ(relativeWhen(now - 3 * 86400, now), "3 days ago");
}

TEST(SearchRows, EmptyStatesAndFooters) {
  // The query is trimmed before it is quoted back.
  EXPECT_EQ(emptyStateText("  kokoro \n", true), "No matches for kokoro.");
  // A query with a prefix such as "project:" gets the extra hint, because dropping the prefix can
  // widen the search.
  EXPECT_EQ(emptyStateText("project:tts warm", true), "No matches for project:tts warm. Try removing prefixes to widen.");
  // A query of blanks alone counts as empty. The second argument then decides between the
  // invitation to type and the message that there are no sessions.
  EXPECT_EQ(emptyStateText(" \n", true), "Recents will appear here. Start typing to search.");
  EXPECT_EQ(emptyStateText("", false), "No Claude sessions found in ~/.claude/projects");
  // Ends in the first byte of a two-byte character with the second one absent. The text shown must
  // still be valid UTF-8.
  const std::string invalid = "caf\xc3";
  EXPECT_TRUE(text::isValidUtf8(emptyStateText(invalid, true)));
  // size() counts bytes, so this bounds the whole sentence, however long the quoted query is.
  EXPECT_LT(emptyStateText(std::string(100000, 'q'), true).size(), 200u);

  const SearchHit project(projectHit("p", {}));
  const SearchHit session(sessionHit("i", "/p", "", "", HitField::project, {}));
  EXPECT_EQ(footerText(&project), "\u21b5 expand \u00b7 esc dismiss");
  EXPECT_EQ(footerText(&session), "\u21b5 attach \u00b7 Ctrl+C copy id \u00b7 esc dismiss");
  // A null pointer stands for no selected row and gives an empty footer.
  EXPECT_EQ(footerText(nullptr), "");
}

// Narrowing keeps the project of that name and the sessions whose folder ends in it. Of the five
// hits, "tts" and session a in /x/tts remain; b in /y/TTS fails on case alone.
TEST(SearchRows, NarrowingToAnExpandedProject) {
  const std::vector<SearchHit> hits = {SearchHit(projectHit("tts", {})), SearchHit(projectHit("other", {})),
                                       SearchHit(sessionHit("a", "/x/tts", "", "", HitField::project, {})),
                                       SearchHit(sessionHit("b", "/y/TTS", "", "", HitField::project, {})),
                                       SearchHit(sessionHit("c", "/y/other", "", "", HitField::project, {}))};
  // Without an expanded project the list passes through whole.
  EXPECT_EQ(narrowedTo(hits, std::nullopt).size(), 5u);
  const auto narrowed = narrowedTo(hits, std::string("tts"));
  ASSERT_EQ(narrowed.size(), 2u);
  // std::get throws on the wrong type, so these two lines also check that the project still comes
  // before its session.
  EXPECT_EQ(std::get<ProjectHit>(narrowed[0]).name, "tts");
  EXPECT_EQ(std::get<SessionHit>(narrowed[1]).session.sessionId, "a") << "case-sensitive";
}

TEST(SearchRows, SelectionMovesWithinTheRows) {
  struct Case {
    std::optional<int> from;
    int delta;
    int rows;
    std::optional<int> to;
  };
  // No selection counts as row 0 before the move, so one step down gives 1 and one step up stays
  // at 0. Moves stop at the ends and do not wrap. A selection left over from a longer list is
  // pulled in: 5 minus 1 is 4, held at 2 for three rows. With no rows there is no selection.
  const Case cases[] = {{std::nullopt, 1, 3, 1}, {std::nullopt, -1, 3, 0}, {2, 1, 3, 2}, {0, -1, 3, 0},
                        {1, 1, 3, 2},            {0, 1, 0, std::nullopt}, {5, -1, 3, 2}};
  for (const Case& c : cases) EXPECT_EQ(movedSelection(c.from, c.delta, c.rows), c.to);
}

// start() hands out a mark for a new query and makes the earlier ones stale, so an answer that
// arrives late can be recognised and dropped.
TEST(SearchRows, OnlyTheNewestQueryIsCurrent) {
  QueryCounter counter;
  const auto first = counter.start();
  const auto second = counter.start();
  EXPECT_NE(first, second) << "two queries in one clock tick still differ";
  EXPECT_FALSE(counter.isCurrent(first));
  EXPECT_TRUE(counter.isCurrent(second));
}
