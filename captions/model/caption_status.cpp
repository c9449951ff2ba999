/*
 * Picks the panel's short texts by the kind of the indicator or status, as UTF-8 strings. The
 * functions keep no state, and an empty optional tells the caller there is no text to show.
 */
#include "captions/model/caption_status.h"

namespace murla {

std::optional<std::string> LiveIndicatorFormat::pillLabel(const LiveIndicator& indicator) {
  switch (indicator.kind) {
    case LiveIndicator::Kind::history:
      // Both numbers are printed as stored, without clamping: index 3 of 12 gives "← 3 / 12".
      return "\u2190 " + std::to_string(indicator.messageIndex) + " / " + std::to_string(indicator.totalKnown);
    case LiveIndicator::Kind::live:
      return "LIVE";
    case LiveIndicator::Kind::idle:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> LiveIndicatorFormat::newBadgeLabel(std::int64_t count) {
  if (count < 1) return std::nullopt;
  return "+" + std::to_string(count) + " new";
}

std::optional<std::string> NarrationStatusFormat::placeholder(const NarrationStatus& status) {
  switch (status.kind) {
    case NarrationStatus::Kind::idle: return "Waiting for narration\u2026";
    case NarrationStatus::Kind::connecting: return "Connecting to session\u2026";
    case NarrationStatus::Kind::warming: return "Warming up voice\u2026";
    case NarrationStatus::Kind::synthesizing: return "Synthesizing\u2026";
    case NarrationStatus::Kind::playing: return std::nullopt;
    case NarrationStatus::Kind::paused:
      // A count below 1, negative ones included, is left out; 3 gives "Paused · 3 queued".
      if (status.queued < 1) return "Paused";
      return "Paused \u00b7 " + std::to_string(status.queued) + " queued";
  }
  return std::nullopt;
}

bool NarrationStatusFormat::showsSpinner(const NarrationStatus& status) {
  switch (status.kind) {
    case NarrationStatus::Kind::connecting:
    case NarrationStatus::Kind::warming:
    case NarrationStatus::Kind::synthesizing:
      return true;
    // A kind added later lands here and gets no spinner until it is listed above.
    default:
      return false;
  }
}

}  // namespace murla
