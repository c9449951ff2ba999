#pragma once
// The search panel as data: the text of each result row with the positions
// to set in bold, the empty-state and footer texts, the narrowing to one
// expanded project, the arrow keys' selection, and the counter that tells a
// current answer from a stale one. Pure functions; the panel draws them.

#include "search/searcher.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murla::menubar {

inline constexpr std::string_view kSearchPlaceholder = "Search projects, sessions, messages\u2026";
// Longer queries are not typed by people: the field takes no more.
inline constexpr int kMaxQueryLength = 1000;
// Characters of a session's prompt or snippet shown in its row.
inline constexpr std::size_t kSearchBodyCap = 120;

enum class SearchRowKind { project, session };

struct SearchRowView {
  SearchRowKind kind = SearchRowKind::session;
  std::string text;
  std::vector<std::int64_t> bold;  // UTF-16 positions in `text`, ascending
  bool operator==(const SearchRowView&) const = default;
};

// "📁  <name> · <n> sessions · <when>" for a project;
// "<● ><id8> · <project> · <body>" for a session, with its matched
// characters in bold (attached sessions carry the mark).
SearchRowView searchRowView(const search::SearchHit& hit, const std::set<std::string>& attachedIds,
                            double nowSeconds);

// A short relative time: "now", "5 min ago", "3 hr ago", "2 days ago",
// "in 4 min"; both times in seconds since 1970.
std::string relativeWhen(double thenSeconds, double nowSeconds);

// What the list shows with no results for `query` (as typed).
std::string emptyStateText(std::string_view query, bool indexHasSessions);

// The key hints for the selected row; empty with no valid selection.
std::string footerText(const search::SearchHit* selected);

// The rows to show: all of them, or only the expanded project's row and the
// sessions whose folder has its name (exact case).
std::vector<search::SearchHit> narrowedTo(std::vector<search::SearchHit> hits,
                                          const std::optional<std::string>& expandedProject);

// The row an arrow key selects: from the selected row (row 0 when none), by
// `delta`, held within the rows; nothing without rows.
std::optional<int> movedSelection(std::optional<int> selected, int delta, int rowCount);

// Numbers the queries of one panel: an answer is applied only when it
// carries the number of the newest query started (two queries within one
// clock tick still differ).
class QueryCounter {
 public:
  std::uint64_t start() { return ++latest_; }
  bool isCurrent(std::uint64_t query) const { return query == latest_; }

 private:
  std::uint64_t latest_ = 0;
};

}  // namespace murla::menubar
