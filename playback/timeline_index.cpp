#include "playback/timeline_index.h"

#include <unordered_set>

namespace murla {

std::optional<MessageRef> TimelineIndex::ref(std::int64_t backFromNewest) const {
  const auto n = static_cast<std::int64_t>(refs.size());
  if (backFromNewest < 0 || backFromNewest >= n) return std::nullopt;
  return refs[static_cast<std::size_t>(n - 1 - backFromNewest)];
}

void TimelineIndex::prependOlder(const std::vector<MessageRef>& older) {
  if (older.empty()) return;
  std::unordered_set<std::string> seen;
  seen.reserve(refs.size() + older.size());
  for (const auto& r : refs) seen.insert(r.messageId);
  std::vector<MessageRef> kept;
  // From the page's oldest end, so the oldest place of a repeated id wins and
  // the kept list comes out oldest first.
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    if (seen.insert(it->messageId).second) kept.push_back(*it);
  }
  refs.insert(refs.begin(), kept.begin(), kept.end());
}

}  // namespace murla
