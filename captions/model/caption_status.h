#pragma once
// What the caption panel shows besides the karaoke text: the pill telling
// live narration from browsing older messages (with its "+N new" badge), and
// the narration status shown while there is no text (placeholder and
// spinner), with the short texts for both.

#include "playback/history_cursor.h"
#include "ports/captions.h"

#include <cstdint>
#include <optional>
#include <string>

namespace murla {

// The pill follows the history cursor one to one.
using LiveIndicator = HistoryCursor;

// The status is part of the captions contract (ports/captions.h).
using NarrationStatus = ports::NarrationStatus;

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
