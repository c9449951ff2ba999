#pragma once
// Ranks sessions for one search line: at most 5 project rows, then at most 8
// session rows, best first. A pure function of the snapshot, the query, the
// attached ids and the time.
//
// Scoring lower-cases every field of every session; a SearchCorpus does that
// once per snapshot, so that a query per keystroke only walks prepared text.

#include "core/check_recorder.h"
#include "search/session_meta.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murla::platform {
class WorkerQueue;
}

namespace murla::search {

enum class HitField { project, sessionId, firstUserPrompt, lastSnippet };

std::string_view rawValue(HitField field);
std::optional<HitField> hitFieldFromRaw(std::string_view raw);

struct ProjectHit {
  std::string name;  // last component of the sessions' cwd, case kept
  // Shared with the index: a project row may list thousands of sessions.
  std::vector<std::shared_ptr<const SessionMeta>> sessions;
  std::int64_t score = 0;
};

struct SessionHit {
  SessionMeta session;
  HitField field = HitField::project;
  std::vector<std::int64_t> matchedIndices;  // UTF-16 units of the lower-cased field
  std::int64_t score = 0;
};

using SearchHit = std::variant<ProjectHit, SessionHit>;

// A snapshot (newest first) with every searched field lower-cased ahead of
// time. It shares the sessions with whoever made it.
class SearchCorpus {
 public:
  using Item = std::shared_ptr<const SessionMeta>;
  explicit SearchCorpus(std::vector<Item> newestFirst);
  explicit SearchCorpus(const std::vector<SessionMeta>& snapshot);
  ~SearchCorpus();
  SearchCorpus(SearchCorpus&&) noexcept;
  SearchCorpus& operator=(SearchCorpus&&) noexcept;

  std::size_t size() const { return items_.size(); }
  const SessionMeta& session(std::size_t i) const { return *items_[i]; }
  const Item& item(std::size_t i) const { return items_[i]; }

  // The prepared text, defined where the searcher reads it.
  struct Entry;
  struct Group;
  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<Group>& groups() const { return groups_; }

 private:
  std::vector<Item> items_;
  std::vector<Entry> entries_;
  std::vector<Group> groups_;  // distinct project names
};

struct Searcher {
  static constexpr std::int64_t fieldWeightProject = 8;
  static constexpr std::int64_t fieldWeightSessionId = 6;
  static constexpr std::int64_t fieldWeightFirstPrompt = 4;
  static constexpr std::int64_t fieldWeightLastSnippet = 3;
  static constexpr std::int64_t recencyDayBonus = 3;
  static constexpr std::int64_t recencyWeekBonus = 1;
  static constexpr std::int64_t attachedBonus = 2;
  static constexpr std::size_t maxProjects = 5;
  static constexpr std::size_t maxSessions = 8;

  // `now` in seconds since 1970; unset means the current time. A large
  // corpus is scored in slices, the caller's thread taking the first and
  // `slices` the rest; without a pool the caller scores it all. The pool
  // must never run work that itself waits on a search.
  static std::vector<SearchHit> search(const std::vector<SessionMeta>& snapshot, std::string_view query,
                                       const std::set<std::string>& attachedIds,
                                       std::optional<double> now = std::nullopt,
                                       platform::WorkerQueue* slices = nullptr);
  static std::vector<SearchHit> search(const SearchCorpus& corpus, std::string_view query,
                                       const std::set<std::string>& attachedIds,
                                       std::optional<double> now = std::nullopt,
                                       platform::WorkerQueue* slices = nullptr);
  // A pool for the slices: as many threads as a search uses beside its
  // caller's.
  static std::shared_ptr<platform::WorkerQueue> makeScoringPool();

  // The checks over the two-session corpus, tagged "[searcher]".
  static selftest::Counts runSelfTest();
};

}  // namespace murla::search
