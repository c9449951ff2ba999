// The menu's session rows as plain text: badges, branches, ages, the merge of
// the attach candidates, and rows that outside text cannot break.
#include "menubar/model/session_rows.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace murla;
using namespace murla::menubar;
using ports::AttachedSession;
using ports::DiscoveredRow;

namespace {

// A fixed clock in milliseconds, so ages and the fifteen-minute limit can be tested to the
// millisecond. A double holds whole numbers of this size exactly.
constexpr double kNow = 1'700'000'000'000.0;

// Makes a discovered session from its age rather than its time. Title, branch and last text
// default to empty, because much of what is tested is what a row falls back on without them.
DiscoveredRow row(std::string id, std::string cwd, double ageMs, std::string lastText = {}, std::string title = {},
                  std::string branch = {}, std::string source = "claude-code") {
  DiscoveredRow r;
  r.id = std::move(id);
  r.cwd = std::move(cwd);
  r.lastText = std::move(lastText);
  r.source = std::move(source);
  // Uses r.id, as the parameter has been moved from.
  r.transcript = "/tmp/" + r.id + ".jsonl";
  // A negative age gives a time of 0, which relativeTime() treats as unknown.
  r.mtimeMs = ageMs < 0 ? 0 : kNow - ageMs;
  r.title = std::move(title);
  r.branch = std::move(branch);
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SessionRows, ChipsAndBadgesComeFromTheAgentThemes) {
  for (const char* source : {"claude-code", "codex", "gemini", "aider", "cline", "opencode", "pi"}) {
    SCOPED_TRACE(source);
    const auto chip = harnessChip(source);
    ASSERT_TRUE(chip.has_value());
    EXPECT_FALSE(chip->label.empty());
    // Counted in graphemes, not bytes, as the limit is about the width of the badge in the menu.
    EXPECT_LE(text::graphemeCount(chip->label), 4u);
    const std::string badge = harnessBadge(source, "/some/folder \u00b7 last text");
    // The label is taken from the chip itself, so the theme's wording may change without breaking
    // this. What is pinned is the brackets and the two spaces after them.
    EXPECT_EQ(badge, "[" + chip->label + "]  /some/folder \u00b7 last text");
  }
  EXPECT_FALSE(harnessChip("totally-made-up-harness").has_value());
  EXPECT_FALSE(harnessChip("Claude-Code").has_value()) << "exact ids only";
  // An agent without a chip still gets a badge, so its row lines up with the others.
  EXPECT_EQ(harnessBadge("totally-made-up-harness", "fallback row"), "[?]  fallback row");
}

TEST(SessionRows, RelativeTimes) {
  struct Case {
    double ageSeconds;
    const char* expected;
  };
  // Units are cut down, not rounded: 3599 seconds is 59m and 86399 is 23h. A time 30 seconds ahead
  // of the clock reads "now".
  const Case cases[] = {{59.9, "now"}, {-30, "now"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"},
                        {86399, "23h"}, {86400, "1d"}, {172800, "2d"}};
  // The cases are in seconds and the function works in milliseconds, hence the factor.
  for (const Case& c : cases) EXPECT_EQ(relativeTime(kNow - c.ageSeconds * 1000, kNow), c.expected) << c.ageSeconds;
  // Zero and below mean that no time is known, and the text is then empty rather than an age of
  // many years.
  EXPECT_EQ(relativeTime(0, kNow), "");
  EXPECT_EQ(relativeTime(-5, kNow), "");
}

// Runs the full merge and the yes-or-no question on the same inputs, so the two cannot come to
// disagree unnoticed.
TEST(SessionRows, MergeDeduplicatesOrdersAndCaps) {
  struct Case {
    const char* name;
    std::vector<DiscoveredRow> discovered;
    std::vector<DiscoveredRow> recent;
    std::vector<AttachedSession> attached;
    std::vector<std::string> ids;     // expected order
    std::string firstLastText;        // of the first row
    std::string firstTitle;
  };
  std::vector<DiscoveredRow> thirteen;
  // Ages grow with the index: s0 is one second old and the newest, s12 is thirteen seconds old and
  // the oldest.
  for (int i = 0; i < 13; ++i) thirteen.push_back(row("s" + std::to_string(i), "/p/x", 1000.0 * (i + 1)));
  std::vector<std::string> newest12;
  // The expected result of the cap: s0 to s11, with the oldest, s12, falling off.
  for (int i = 0; i < 12; ++i) newest12.push_back("s" + std::to_string(i));
  // More attached rows than are looked up one by one, in another order.
  std::vector<AttachedSession> twelveAttached, thirteenAttached;
  // Counts down, so the attached sessions come in the opposite order to the discovered ones. The
  // shorter list holds s0 to s11 and leaves s12 free.
  for (int i = 12; i >= 0; --i) {
    const AttachedSession s{"s" + std::to_string(i), "/p/x", "claude-code", "", ""};
    if (i < 12) twelveAttached.push_back(s);
    thirteenAttached.push_back(s);
  }
  // For two copies of one id the newer wins, unless it has no text and the older has; either way
  // an empty field is filled from the other copy, as "kept title" shows. Attached sessions are
  // taken out before the cap: with s0 to s11 attached the answer is s12, which capping first would
  // have lost.
  const Case cases[] = {
      {"a copy with text replaces one without, even when older",
       {row("a", "/p/a", 1000, "", "kept title", "main")},
       {row("a", "/p/a", 5000, "later text")},
       {},
       {"a"},
       "later text",
       "kept title"},
      {"a newer copy replaces, keeping the older text where its own is empty",
       {row("a", "/p/a", 5000, "old text", "t")},
       {row("a", "/p/a", 1000)},
       {},
       {"a"},
       "old text",
       "t"},
      {"an older copy with no better text is dropped",
       {row("a", "/p/a", 1000, "first")},
       {row("a", "/p/a", 5000, "second")},
       {},
       {"a"},
       "first",
       ""},
      {"attached sessions are never candidates",
       {row("a", "/p/a", 1000), row("b", "/p/b", 2000)},
       {},
       {AttachedSession{"a", "/p/a", "claude-code", "", ""}},
       {"b"},
       "",
       ""},
      {"newest first, at most twelve", thirteen, {}, {}, newest12, "", ""},
      {"nothing discovered", {}, {}, {AttachedSession{"a", "/p/a", "claude-code", "", ""}}, {}, "", ""},
      {"every discovered and recent session attached",
       {row("a", "/p/a", 1000), row("b", "/p/b", 2000)},
       {row("b", "/p/b", 3000)},
       {AttachedSession{"b", "/p/b", "claude-code", "", ""}, AttachedSession{"a", "/p/a", "claude-code", "", ""}},
       {},
       "",
       ""},
      {"twelve of thirteen attached", thirteen, {}, twelveAttached, {"s12"}, "", ""},
      {"all thirteen attached", thirteen, {}, thirteenAttached, {}, "", ""},
      {"only a recent session is free",
       {row("a", "/p/a", 1000)},
       {row("a", "/p/a", 3000), row("c", "/p/c", 2000)},
       {AttachedSession{"a", "/p/a", "claude-code", "", ""}},
       {"c"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = mergedAttachCandidates(c.discovered, c.recent, c.attached);
    std::vector<std::string> ids;
    for (const auto& r : merged) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    // The menu asks this without building the list, so it has to agree with the merge in all the
    // cases, including those where attached sessions leave nothing.
    EXPECT_EQ(anyAttachCandidate(c.discovered, c.recent, c.attached), !merged.empty()) << "the menu's quick answer";
    // front() on an empty vector is undefined, and several cases expect an empty list.
    if (!merged.empty()) {
      EXPECT_EQ(merged.front().lastText, c.firstLastText);
      EXPECT_EQ(merged.front().title, c.firstTitle);
    }
  }
}

TEST(SessionRows, AttachRowText) {
  // Exactly the longest body a row without a branch shows whole.
  const std::string sixty(60, 'x');
  struct Case {
    const char* name;
    DiscoveredRow r;
    bool showShortId;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  // Active includes 900000 ms, fifteen minutes to the dot, and ends one millisecond later. The
  // body is cut at 60 characters, or at 44 when a branch shares the line, and an ellipsis marks
  // the cut. The title is preferred to the last text, and without a folder the short id takes the
  // folder's place.
  const Case cases[] = {
      {"active, titled, with branch",
       row("33333333-3333", "/u/src/baz", 180000, "live snippet", "Fix the spectrum backdrop", "feat/spectrum"),
       false,
       {"\u25cf [CC]  baz \u2387 feat/spectrum  \u00b7  Fix the spectrum backdrop \u00b7 3m"},
       {"live snippet", "(33333333)"}},
      {"inactive, snippet fallback, no branch",
       row("44444444-4444", "/u/src/qux", 7200000, "recent snippet"),
       false,
       {"[CC]  qux  \u00b7  recent snippet \u00b7 2h"},
       {"\u25cf", "\u2387"}},
      {"active at exactly fifteen minutes", row("a", "/p/a", 900000, "t"), false, {"\u25cf "}, {}},
      {"not active a millisecond later", row("a", "/p/a", 900001, "t"), false, {}, {"\u25cf"}},
      {"colliding rows show the short id", row("55555555-5555", "/u/tts", 60000, "x", "", "main"), true,
       {"(55555555)", "\u2387 main"}, {}},
      {"no folder and no text: the short id names it", row("66666666-6666", "", 1000), false, {"[CC]  66666666"},
       {"\u00b7  "}},
      {"a body of exactly sixty characters is whole", row("a", "/p/a", 1000, sixty), false, {sixty}, {"\u2026"}},
      {"one more is cut to sixty and marked", row("a", "/p/a", 1000, sixty + "y"), false, {sixty + "\u2026"}, {"y"}},
      {"with a branch the cap is forty-four", row("a", "/p/a", 1000, std::string(45, 'z'), "", "b"), false,
       {std::string(44, 'z') + "\u2026"}, {std::string(45, 'z')}},
      {"an unknown agent gets the question badge", row("a", "/p/a", 1000, "t", "", "", "made-up"), false, {"[?]  a"},
       {}},
      {"ampersands are doubled for the menu", row("a", "/p/R&D", 1000, "this & that"), false,
       {"R&&D", "this && that"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionRow r = attachRow(c.r, kNow, c.showShortId);
    // Parts are looked for instead of comparing the whole title, so a case fails for the rule it
    // names and not for an unrelated change elsewhere in the row.
    for (const auto& part : c.has) EXPECT_TRUE(contains(r.title, part)) << r.title << " lacks " << part;
    for (const auto& part : c.hasNot) EXPECT_FALSE(contains(r.title, part)) << r.title << " has " << part;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a
    // starts-with test.
    EXPECT_EQ(r.tooltip.rfind(c.r.id, 0), 0u) << "the tooltip starts with the id";
  }
}

// The tooltip has a line for each fact that is known: the first row has a branch and a prompt, the
// second has neither and those lines are gone. Absent assistant text is said in words instead.
TEST(SessionRows, AttachRowTooltip) {
  const SessionRow active =
      attachRow(row("id-1", "/p/baz", 1000, "", "Fix it", "feat/x"), kNow, false);
  EXPECT_EQ(active.tooltip,
            "id-1\nsource: claude-code\ncwd: /p/baz\nbranch: feat/x\nprompt: Fix it\nactive (last ~15 min)\n\n"
            "(no assistant text yet)\n\nClick to attach.");
  // One millisecond past fifteen minutes, so the active line gives way to the age, which still
  // reads 15m because minutes are cut down.
  const SessionRow old = attachRow(row("id-2", "/p/q", 900001, "said this"), kNow, false);
  EXPECT_EQ(old.tooltip, "id-2\nsource: claude-code\ncwd: /p/q\nlast activity 15m ago\n\nsaid this\n\nClick to attach.");
}

// The same text is used as folder, last text, title and branch at once, so a part that skipped the
// cleaning would show up whichever one it is.
TEST(SessionRows, HostileTextStaysOnOneBoundedLine) {
  const std::string huge(10000, 'w');
  // A right-to-left override and a right-to-left mark, which could reorder the rest of the line.
  const std::string rtl = "evil\u202Eeman\u200Fx";
  // The bell is added as a separate character because a hex escape takes in all hex digits that
  // follow, and the "be" of "bell" would have become part of it.
  const std::string controls = std::string("line\none\ttab\r") + '\x07' + "bell";
  // The bytes ff and fe do not occur in UTF-8 at all. The space after them ends the escape.
  const std::string invalid = "bad\xff\xfe bytes";
  for (const std::string& hostile : {huge, rtl, controls, invalid}) {
    // Cut short so that the ten-thousand-character text does not flood a failure message.
    SCOPED_TRACE(hostile.substr(0, 40));
    const SessionRow r = attachRow(row("id", "/p/" + hostile, 1000, hostile, hostile, hostile), kNow, true);
    EXPECT_TRUE(text::isValidUtf8(r.title));
    // This applies to the title alone; the tooltip is meant to have several lines.
    EXPECT_EQ(r.title.find_first_of("\n\r\t\x07"), std::string::npos) << r.title;
    EXPECT_FALSE(contains(r.title, "\u202E"));
    EXPECT_FALSE(contains(r.title, "\u200F"));
    EXPECT_LT(text::graphemeCount(r.title), 200u);
    // A tooltip may be longer than a row, but it stays bounded too; this limit is in bytes, while
    // the one for the title is in graphemes.
    EXPECT_LT(r.tooltip.size(), 4000u);
    // Narrating rows are built by another function from another type, so they are checked
    // separately and with a tighter limit.
    const SessionRow n = narratingRow(AttachedSession{"id", "/p/" + hostile, "claude-code", hostile, ""});
    EXPECT_EQ(n.title.find('\n'), std::string::npos);
    EXPECT_LT(text::graphemeCount(n.title), 120u);
  }
}

TEST(SessionRows, NarratingRows) {
  // Folder name, branch and short id, in that order. The tooltip gives the full id and the whole
  // path, which the title has no room for.
  const SessionRow a = narratingRow(AttachedSession{"11111111-1111-1111", "/u/src/foo", "claude-code", "welcome-tour", ""});
  EXPECT_EQ(a.title, "[CC]  foo \u2387 welcome-tour \u00b7 11111111");
  EXPECT_EQ(a.tooltip, "Detach 11111111-1111-1111\n/u/src/foo");
  const SessionRow b = narratingRow(AttachedSession{"22222222-2222", "", "codex", "", ""});
  // With neither folder nor prompt the short id is all that is left, and it stands once, without a
  // separator before it.
  EXPECT_EQ(b.title, "[" + harnessChip("codex")->label + "]  22222222");
  // No folder known: the first prompt names the session, beside its short id.
  const SessionRow c = narratingRow(AttachedSession{"33333333-3333", "", "codex", "", "  fix the relay  "});
  // The blanks around the prompt are trimmed.
  EXPECT_EQ(c.title, "[CDX]  fix the relay \u00b7 33333333");
}

// Four Gemini sessions, each attached the way a user reaches it: by `tts on`
// (folder, no prompt), from the tray or the panel (the index's folder and
// prompt, or only the prompt where the file names no folder). No two rows
// read alike, and none shows Gemini's common "session-" prefix as its id.
TEST(SessionRows, GeminiRowsAreToldApart) {
  const std::vector<AttachedSession> narrated = {
      {"session-2026-05-03T08-04-3b44bc68", "/home/dev/site", "gemini", "", ""},
      {"session-2026-05-03T08-40-77aa01bc", "/home/dev/site", "gemini", "", "add a footer"},
      {"session-2026-05-03T09-10-9f00aa11", "", "gemini", "", "which module parses the config?"},
      {"session-2026-05-03T09-55-0c0ffee0", "", "gemini", "", "rename the config loader"},
  };
  // A set drops equal titles, so its size falls below the number of sessions as soon as two rows
  // read alike.
  std::set<std::string> titles;
  for (const auto& s : narrated) {
    const SessionRow r = narratingRow(s);
    EXPECT_FALSE(contains(r.title, "session-")) << r.title;
    titles.insert(r.title);
  }
  EXPECT_EQ(titles.size(), narrated.size());
  // The short id is the part after the time. The first eight characters would be "session-" for
  // all four.
  EXPECT_EQ(narratingRow(narrated[0]).title, "[GEM]  site \u00b7 3b44bc68");
  EXPECT_EQ(narratingRow(narrated[2]).title, "[GEM]  which module parses the config? \u00b7 9f00aa11");

  // The attach rows: the prompt as the other agents' rows show it, and the
  // id part after the time where the short id is shown.
  const DiscoveredRow found = row("session-2026-05-03T09-10-9f00aa11", "", 60000, "core.ts holds it",
                                  "which module parses the config?", "", "gemini");
  // Without a folder the prompt moves up to the front, right after the badge, and is preferred to
  // the last text.
  EXPECT_TRUE(contains(attachRow(found, kNow, false).title, "[GEM]  which module parses the config?"));
  EXPECT_TRUE(contains(attachRow(found, kNow, true).title, "(9f00aa11)"));
  const DiscoveredRow bare = row("session-2026-05-03T09-10-9f00aa11", "", 60000, "", "", "", "gemini");
  // With no folder, prompt or text the distinguishing part of the id names the row.
  EXPECT_TRUE(contains(attachRow(bare, kNow, false).title, "[GEM]  9f00aa11"));
  // Cline rows show the folder the task works in.
  const DiscoveredRow task = row("1780470000000", "/home/dev/deploy", 60000, "", "Add a --dry-run flag", "", "cline");
  EXPECT_TRUE(contains(attachRow(task, kNow, false).title, "[CLN]  deploy  \u00b7  Add a --dry-run flag"));
  // A Cline id is a plain number, so the short id is simply its first eight digits.
  EXPECT_EQ(narratingRow(AttachedSession{"1780470000000", "/home/dev/deploy", "cline", "", ""}).title,
            "[CLN]  deploy \u00b7 17804700");
}

// Rows collide when the last part of the folder and the agent are both the same. Sessions a and b
// share "tts" and Claude Code; c has the folder name but another agent, and d has another folder.
TEST(SessionRows, CollisionsNeedTheSameFolderNameAndAgent) {
  const std::vector<DiscoveredRow> rows = {
      row("a", "/one/tts", 1), row("b", "/two/tts", 2), row("c", "/three/tts", 3, "", "", "", "codex"),
      row("d", "/x/other", 4)};
  const auto keys = collidingFolderSourceKeys(rows);
  // The key joins folder name and agent with a unit separator. The literal is split in two because
  // the "c" of "claude-code" is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(keys, (std::set<std::string>{"tts\x1f" "claude-code"}));
  // attachRows() works out the collisions itself and shows the short id just where it is needed.
  // The rows come back in the order given, which the indices below depend on.
  const auto shown = attachRows(rows, kNow);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(contains(shown[0].title, "(a)"));
  EXPECT_TRUE(contains(shown[1].title, "(b)"));
  EXPECT_FALSE(contains(shown[2].title, "(c)"));
  EXPECT_FALSE(contains(shown[3].title, "(d)"));
}
