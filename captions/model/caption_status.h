#pragma once
// What the caption panel shows besides the karaoke text: the pill telling
// live narration from browsing older messages (with its "+N new" badge), and
// the narration status shown while there is no text (placeholder and
// spinner), with the short texts for both.

#include "playback/history_cursor.h"

#include <cstdint>
#include <optional>
#include <string>

namespace murla {

// The pill follows the history cursor one to one.
using LiveIndicator = HistoryCursor;

struct NarrationStatus {
  enum class Kind { paused, idle, connecting, warming, synthesizing, playing };
  Kind kind = Kind::idle;
  std::int64_t queued = 0;  // paused only: chunks waiting in the audio queue

  static NarrationStatus paused(std::int64_t queued) { return NarrationStatus{Kind::paused, queued}; }
  static NarrationStatus idle() { return NarrationStatus{}; }
  static NarrationStatus connecting() { return NarrationStatus{Kind::connecting, 0}; }
  static NarrationStatus warming() { return NarrationStatus{Kind::warming, 0}; }
  static NarrationStatus synthesizing() { return NarrationStatus{Kind::synthesizing, 0}; }
  static NarrationStatus playing() { return NarrationStatus{Kind::playing, 0}; }

  bool operator==(const NarrationStatus&) const = default;
};

struct LiveIndicatorFormat {
  // "← m / t" in history, "LIVE" while live, nothing while idle (no pill).
  static std::optional<std::string> pillLabel(const LiveIndicator& indicator);
  // "+N new" for a count of 1 or more, else nothing (no badge).
  static std::optional<std::string> newBadgeLabel(std::int64_t count);
};

struct NarrationStatusFormat {
  // The body's text while there is no caption text; nothing while playing.
  static std::optional<std::string> placeholder(const NarrationStatus& status);
  // Connecting, warming and synthesizing show a spinner.
  static bool showsSpinner(const NarrationStatus& status);
};

}  // namespace murla
