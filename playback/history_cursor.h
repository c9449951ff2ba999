#pragma once
// Where the listener stands in the timeline of narrated messages: following
// the live (newest) message, on an older one (counted back from the newest,
// with the total known so far), or nowhere yet. The now-playing snapshot
// records it and the caption panel's pill shows it.

#include <cstdint>

namespace murla {

struct HistoryCursor {
  enum class Kind { history, idle, live };
  Kind kind = Kind::idle;
  std::int64_t messageIndex = 0;  // history only
  std::int64_t totalKnown = 0;    // history only

  static HistoryCursor history(std::int64_t messageIndex, std::int64_t totalKnown) {
    return {Kind::history, messageIndex, totalKnown};
  }
  static HistoryCursor idle() { return {}; }
  static HistoryCursor live() { return {Kind::live, 0, 0}; }
  bool isHistory() const { return kind == Kind::history; }
  bool operator==(const HistoryCursor&) const = default;
};

}  // namespace murla
