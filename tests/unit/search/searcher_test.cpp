// The query grammar, the fuzzy scorer on Unicode text, and the searcher's
// ranking rules.
#include "core/text.h"
#include "search/scorer.h"
#include "platform/dispatch.h"
#include "search/searcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace murla::search {
namespace {

using Positions = std::vector<std::int64_t>;

// SessionMeta is filled by position and takes the snippet ahead of the prompt, the reverse of this
// helper's parameters. Both are strings, so swapping them would still compile and would quietly
// move matches between the prompt's weight of 4 and the snippet's 3.
SessionMeta meta(const std::string& id, const std::string& cwd, const std::string& prompt, const std::string& snippet,
                 double mtime) {
  return SessionMeta{id, cwd, "/p", "/p/" + id + ".jsonl", mtime, 1, snippet, 1, prompt, "claude-code", ""};
}

// Keeps the rows in result order and returns copies, so a caller can pass the temporary a search
// returns and index the rows at once.
std::vector<SessionHit> sessionRows(const std::vector<SearchHit>& hits) {
  std::vector<SessionHit> rows;
  for (const auto& h : hits) {
    if (auto* s = std::get_if<SessionHit>(&h)) rows.push_back(*s);
  }
  return rows;
}
std::vector<ProjectHit> projectRows(const std::vector<SearchHit>& hits) {
  std::vector<ProjectHit> rows;
  for (const auto& h : hits) {
    if (auto* p = std::get_if<ProjectHit>(&h)) rows.push_back(*p);
  }
  return rows;
}

// The two sessions sit on either side of the recency limits: a is one hour old and earns 3 points,
// b is eight days old (691200 seconds, past the 604800 limit) and earns none. A fixed time keeps
// the expected scores independent of the clock.
class SearchSearcher : public ::testing::Test {
 protected:
  // Must stay declared before a and b: members are initialized in declaration order, and both
  // initializers read it.
  const double now = 1'800'000'000;
  SessionMeta a = meta("abc12345-aaaa-bbbb-cccc-deadbeef0001", "/Users/me/src/tts", "Why is search slow", "Pushed v1.0.13",
                       now - 3600);
  SessionMeta b = meta("def67890-aaaa-bbbb-cccc-deadbeef0002", "/Users/me/src/relay", "release notes for relay",
                       "Routing changes shipped", now - 8 * 86400);
  std::vector<SessionMeta> corpus{a, b};
};

TEST_F(SearchSearcher, WorkedExampleScores) {
  auto hits = Searcher::search(corpus, "tts", {}, now);
  ASSERT_EQ(projectRows(hits).size(), 1u);
  EXPECT_EQ(projectRows(hits)[0].name, "tts");
  // The term scores 29 in "tts"; times the project weight of 8 that is 232, plus 3 for recency.
  EXPECT_EQ(projectRows(hits)[0].score, 235);
  ASSERT_EQ(sessionRows(hits).size(), 1u);
  EXPECT_EQ(sessionRows(hits)[0].field, HitField::project);
  EXPECT_EQ(sessionRows(hits)[0].matchedIndices, (Positions{0, 1, 2}));
  // Being attached adds 2 to the 235 above.
  EXPECT_EQ(sessionRows(Searcher::search(corpus, "tts", {a.sessionId}, now))[0].score, 237);
  const auto both = sessionRows(Searcher::search(corpus, "tts search", {}, now));
  ASSERT_EQ(both.size(), 1u);
  // Each term takes its own best field: 29 * 8 for "tts" in the project, 22 * 4 for "search" in
  // the prompt, plus 3, makes 323. The row shows the field with the greater weight, here the
  // project.
  EXPECT_EQ(both[0].score, 323);
  EXPECT_EQ(both[0].field, HitField::project);

  const auto search = Searcher::search(corpus, "search", {}, now);
  // A project row needs a term inside the project's name; a session that matches through its
  // prompt alone brings none.
  EXPECT_TRUE(projectRows(search).empty());
  ASSERT_EQ(sessionRows(search).size(), 1u);
  EXPECT_EQ(sessionRows(search)[0].field, HitField::firstUserPrompt);
  EXPECT_EQ(sessionRows(search)[0].matchedIndices, (Positions{5, 8, 9, 10, 11, 12}));
  EXPECT_EQ(sessionRows(search)[0].score, 91);

  const auto ts = Searcher::search(corpus, "ts", {}, now);
  ASSERT_EQ(projectRows(ts).size(), 1u);
  // Here 8 * 8 + 3: the letters are not adjacent at the matched positions 0 and 2, so the term
  // scores far less than a run would.
  EXPECT_EQ(projectRows(ts)[0].score, 67);
  ASSERT_EQ(sessionRows(ts).size(), 2u);
  EXPECT_EQ(sessionRows(ts)[0].matchedIndices, (Positions{0, 2}));
  EXPECT_EQ(sessionRows(ts)[1].session.sessionId, b.sessionId);
  // In b the letters match within "notes" for 2 points. The prompt's 2 * 4 beats the snippet's 2 *
  // 3, and eight days of age add nothing.
  EXPECT_EQ(sessionRows(ts)[1].score, 8);
}

// Filters select sessions but earn no points: the 3 is a's recency alone, and b stays at 0.
// Without a plain term there are no project rows either.
TEST_F(SearchSearcher, FiltersAreCaseInsensitiveSubstrings) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
    std::vector<std::int64_t> scores;
  };
  const Case cases[] = {
      {"project:relay", {b.sessionId}, {0}},
      {"session:DEF", {b.sessionId}, {0}},
      {"cwd:TTS", {a.sessionId}, {3}},
      {"cwd:/users/me project:tts", {a.sessionId}, {3}},
      {"project:nothing", {}, {}},
  };
  for (const auto& c : cases) {
    const auto hits = Searcher::search(corpus, c.query, {}, now);
    EXPECT_TRUE(projectRows(hits).empty()) << c.query;
    std::vector<std::string> ids;
    std::vector<std::int64_t> scores;
    for (const auto& r : sessionRows(hits)) {
      ids.push_back(r.session.sessionId);
      scores.push_back(r.score);
    }
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(scores, c.scores) << c.query;
  }
}

TEST_F(SearchSearcher, BrowsingListsAttachedFirstThenNewest) {
  std::vector<SessionMeta> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(meta("s" + std::to_string(i), "/w/p", "", "", now - i));
  // A blank query browses instead of scoring, so rows stay at 0 although every session is fresh
  // and two are attached.
  const auto hits = Searcher::search(twelve, "  ", {"s9", "s4"}, now);
  std::vector<std::string> ids;
  for (const auto& r : sessionRows(hits)) {
    ids.push_back(r.session.sessionId);
    EXPECT_EQ(r.score, 0);
    EXPECT_TRUE(r.matchedIndices.empty());
  }
  // Attached sessions are ordered by time among themselves, not by id or by the set's order. The
  // six newest others fill the limit of eight, which leaves out s7, s8, s10 and s11.
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s9", "s0", "s1", "s2", "s3", "s5", "s6"}));
}

TEST_F(SearchSearcher, TiesProjectsAndCaps) {
  std::vector<SessionMeta> many;
  // Equal scores: the newer first, whatever the snapshot order.
  many.push_back(meta("older", "/a/tts", "", "", now - 500));
  many.push_back(meta("newer", "/b/tts", "", "", now - 100));
  for (int i = 0; i < 10; ++i) many.push_back(meta("p" + std::to_string(i), "/x/proj" + std::to_string(i), "", "", now - 7 * 86400));
  const auto hits = Searcher::search(many, "tts", {}, now);
  const auto rows = sessionRows(hits);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session.sessionId, "newer");
  ASSERT_EQ(projectRows(hits).size(), 1u);
  EXPECT_EQ(projectRows(hits)[0].score, rows[0].score + rows[1].score);  // /a/tts and /b/tts share one row
  EXPECT_EQ(projectRows(hits)[0].sessions.size(), 2u);

  // Ten sessions in ten projects match, so both limits cut the result: five project rows and eight
  // session rows.
  const auto capped = Searcher::search(many, "proj", {}, now);
  EXPECT_EQ(projectRows(capped).size(), 5u);
  EXPECT_EQ(sessionRows(capped).size(), 8u);
  // Every plain term has to match somewhere in a session; "zzz" matches nowhere, so "proj" alone
  // does not keep a row.
  EXPECT_TRUE(Searcher::search(many, "proj zzz", {}, now).empty());
}

// The prepared corpus answers exactly what the plain snapshot answers.
TEST_F(SearchSearcher, PreparedCorpusMatchesSnapshot) {
  std::vector<SessionMeta> mixed = corpus;
  mixed.push_back(meta("ü1", "/w/Über", "İstanbul trip", "\xF0\x9F\x98\x80 emoji reply", now - 10));
  const SearchCorpus prepared(mixed);
  for (const char* q : {"tts", "über", "istanbul", "i̇stanbul", "reply", "ü", "s r", "session:ü"}) {
    const auto plain = Searcher::search(mixed, q, {}, now);
    const auto fast = Searcher::search(prepared, q, {}, now);
    ASSERT_EQ(plain.size(), fast.size()) << q;
    const auto p = sessionRows(plain);
    const auto f = sessionRows(fast);
    for (std::size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].session.sessionId, f[i].session.sessionId) << q;
      EXPECT_EQ(p[i].score, f[i].score) << q;
      EXPECT_EQ(p[i].matchedIndices, f[i].matchedIndices) << q;
    }
  }
  const auto turkish = sessionRows(Searcher::search(prepared, "i̇stanbul", {}, now));
  ASSERT_EQ(turkish.size(), 1u);
  EXPECT_EQ(turkish[0].field, HitField::firstUserPrompt);
  EXPECT_EQ(turkish[0].matchedIndices.front(), 0);
}

// The ranking rules written out plainly, one session and one field at a
// time, to hold the prepared, sliced searcher to.
struct PlainRow {
  std::string id;
  HitField field;
  Positions positions;
  std::int64_t score;
  bool operator==(const PlainRow&) const = default;
  // googletest finds this by argument lookup and uses it to print rows when a comparison fails.
  friend void PrintTo(const PlainRow& r, std::ostream* os) {
    *os << r.id << " " << rawValue(r.field) << " " << ::testing::PrintToString(r.positions) << " " << r.score;
  }
};
struct PlainProject {
  std::string name;
  std::int64_t score;
  // In rank order, so comparing two projects also checks the order of their sessions.
  std::vector<std::string> ids;
  bool operator==(const PlainProject&) const = default;
  friend void PrintTo(const PlainProject& p, std::ostream* os) {
    *os << p.name << " " << p.score << " " << ::testing::PrintToString(p.ids);
  }
};

// Filters and scores each session, sorts the rows, sums them into projects, and only then applies
// the limits. Scorer::match and parseQuery are shared with the searcher, so this checks ranking,
// not matching or the grammar.
std::pair<std::vector<PlainProject>, std::vector<PlainRow>> plainSearch(const std::vector<SessionMeta>& snapshot,
                                                                        const std::string& query,
                                                                        const std::set<std::string>& attached, double now) {
  const ParsedQuery q = parseQuery(query);
  auto lower = [](const std::string& s) { return text::lowercased(s); };
  auto has = [](const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; };
  struct Scored {
    PlainRow row;
    double mtime;
    std::size_t order;
    std::string project;
  };
  std::vector<Scored> rows;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const SessionMeta& s = snapshot[i];
    const std::string project = s.cwd.empty() ? "" : lastPathComponent(s.cwd);
    bool keep = true;
    for (const auto& f : q.projectFilters) keep = keep && has(lower(project), lower(f));
    for (const auto& f : q.cwdFilters) keep = keep && has(lower(s.cwd), lower(f));
    for (const auto& f : q.sessionFilters) keep = keep && has(lower(s.sessionId), lower(f));
    if (!keep) continue;
    const std::string fields[4] = {project, s.sessionId, s.firstUserPrompt, s.lastAssistantSnippet};
    // Indexed like the fields above, and the winning index is later cast to HitField, so both
    // arrays must follow that enum's order.
    const std::int64_t weights[4] = {8, 6, 4, 3};
    PlainRow row{s.sessionId, HitField::project, {}, 0};
    std::int64_t shown = 0;
    for (const auto& term : q.plain) {
      std::optional<Scorer::FieldMatch> best;
      int bestField = -1;
      for (int f = 0; f < 4; ++f) {
        auto m = Scorer::match(term, fields[f]);
        // The strict comparison leaves a tie with the earlier field. Testing for no best first
        // keeps bestField from being used as an index while it is -1.
        if (m && (!best || m->score * weights[f] > best->score * weights[bestField])) {
          best = m;
          bestField = f;
        }
      }
      if (!best) {
        keep = false;
        break;
      }
      row.score += best->score * weights[bestField];
      // Only a greater weight replaces what is shown, so among terms matched in equally weighted
      // fields the first one in the query supplies the positions.
      if (weights[bestField] > shown) {
        shown = weights[bestField];
        row.field = static_cast<HitField>(bestField);
        row.positions = best->matchedIndices;
      }
    }
    if (!keep) continue;
    const double age = now - s.mtime;
    // Both limits are exclusive: an age of exactly 604800 seconds earns 0, not 1.
    row.score += age < 86400 ? 3 : age < 604800 ? 1 : 0;
    if (attached.count(s.sessionId)) row.score += 2;
    rows.push_back({row, s.mtime, i, project});
  }
  // Score first, then the newer time; the stable sort leaves full ties in snapshot order.
  std::stable_sort(rows.begin(), rows.end(), [](const Scored& a, const Scored& b) {
    return a.row.score != b.row.score ? a.row.score > b.row.score : a.mtime > b.mtime;
  });
  std::vector<PlainProject> projects;
  if (!q.plain.empty()) {
    // Sums over all matching rows, before the cut to eight, so a project's score can include
    // sessions that are not listed. Names are grouped with case kept: "tts" and "TTS" are two
    // projects.
    for (const auto& r : rows) {
      auto it = std::find_if(projects.begin(), projects.end(), [&](const PlainProject& p) { return p.name == r.project; });
      if (it == projects.end()) it = projects.insert(projects.end(), PlainProject{r.project, 0, {}});
      it->score += r.row.score;
      it->ids.push_back(r.row.id);
    }
    // One term inside the name is enough, and case is ignored here, unlike in the grouping above.
    std::erase_if(projects, [&](const PlainProject& p) {
      return std::none_of(q.plain.begin(), q.plain.end(), [&](const std::string& t) { return has(lower(p.name), lower(t)); });
    });
    // Projects were added in the order of their best row, and the stable sort keeps that order for
    // equal sums.
    std::stable_sort(projects.begin(), projects.end(),
                     [](const PlainProject& a, const PlainProject& b) { return a.score > b.score; });
    if (projects.size() > 5) projects.resize(5);
  }
  std::vector<PlainRow> sessions;
  for (std::size_t r = 0; r < rows.size() && r < 8; ++r) sessions.push_back(rows[r].row);
  return {projects, sessions};
}

// Many ties (few modification times, shared and differently cased project
// names), text beyond ASCII, attached sessions and filters; a corpus large
// enough to be scored in slices, and a small one that is not; every other
// query is searched with a pool for the slices, the rest by the caller alone.
TEST(SearchSearcherRules, PreparedSearchAgreesWithThePlainRules) {
  const double now = 1'800'000'000;
  const auto scoring = Searcher::makeScoringPool();
  const char* words[] = {"tts", "search", "slow", "Über", "kokoro", "déjà", "fix", "panel", "a", "\xF0\x9F\x98\x80"};
  const char* folders[] = {"/a/tts", "/b/TTS", "/c/relay", "", "/d/Über", "/e/search-panel"};
  // A fixed seed, so a failing query comes back on the next run.
  std::mt19937 rng(7);
  auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + pick(words);
    return s;
  };
  for (const std::size_t size : {std::size_t{60}, std::size_t{5000}}) {
    std::vector<SessionMeta> snapshot;
    for (std::size_t i = 0; i < size; ++i) {
      // Five possible ages, 40 hours apart, the oldest 576000 seconds: the first earns 3 points
      // and the others 1, which leaves many ties.
      snapshot.push_back(meta("id" + std::to_string(i) + pick(words), pick(folders), sentence(1 + rng() % 6),
                              sentence(1 + rng() % 8), now - 3600.0 * static_cast<double>(rng() % 5) * 40));
    }
    // Newest first; the stable sort keeps equal times in creation order, which then decides full
    // ties.
    std::stable_sort(snapshot.begin(), snapshot.end(), [](const SessionMeta& a, const SessionMeta& b) { return a.mtime > b.mtime; });
    const std::set<std::string> attached = {snapshot[1].sessionId, snapshot[size / 2].sessionId};
    const SearchCorpus prepared(snapshot);
    // The plain search rescores every field of every session for each query, so the large corpus
    // gets fewer queries.
    const int queries = size > 100 ? 25 : 200;
    // Single letters first: nearly every session matches, so each one
    // counts in some project's sum.
    const char* broad[] = {"a", "e", "t s"};
    for (int k = 0; k < queries; ++k) {
      std::string query = k < 3 ? broad[k] : sentence(1 + rng() % 3);
      if (k >= 3 && rng() % 4 == 0) query += " project:" + std::string(rng() % 2 ? "tts" : "ü");
      if (rng() % 6 == 0) query = "cwd:/b " + query;
      // Cuts by bytes, so a query may end inside a filter key or a character: a lone four-byte
      // emoji becomes two bytes of broken UTF-8.
      if (rng() % 8 == 0) query = query.substr(0, query.size() / 2);
      // Halving the one-letter query "a" leaves nothing, for example.
      if (parseQuery(query) == ParsedQuery{}) continue;  // browsing has its own test
      const auto [projects, sessions] = plainSearch(snapshot, query, attached, now);
      std::vector<PlainProject> gotProjects;
      std::vector<PlainRow> gotSessions;
      // Project and session hits arrive in one list; splitting them keeps the order within each
      // kind, which the comparisons below depend on.
      for (const auto& hit : Searcher::search(prepared, query, attached, now, k % 2 ? scoring.get() : nullptr)) {
        if (const auto* p = std::get_if<ProjectHit>(&hit)) {
          PlainProject row{p->name, p->score, {}};
          for (const auto& s : p->sessions) row.ids.push_back(s->sessionId);
          gotProjects.push_back(row);
        } else {
          const auto& s = std::get<SessionHit>(hit);
          gotSessions.push_back({s.session.sessionId, s.field, s.matchedIndices, s.score});
        }
      }
      EXPECT_EQ(gotProjects, projects) << size << " sessions, query '" << query << "'";
      EXPECT_EQ(gotSessions, sessions) << size << " sessions, query '" << query << "'";
    }
  }
}

TEST(SearchHitField, RawValues) {
  for (HitField f : {HitField::project, HitField::sessionId, HitField::firstUserPrompt, HitField::lastSnippet}) {
    EXPECT_EQ(hitFieldFromRaw(rawValue(f)), f);
  }
  // A filter key in the query grammar, but not a field that a hit can name.
  EXPECT_FALSE(hitFieldFromRaw("cwd"));
}

}  // namespace
}  // namespace murla::search
