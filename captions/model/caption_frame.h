#pragma once
// Where the caption window stands: its default frame, the frame restored
// from the user's defaults at start, and the clamp that keeps it inside the
// visible part of the screen. Rectangles here have their origin at the
// bottom-left and y growing upwards (the stored origin is the window's
// bottom-left corner); the window converts at the toolkit's edge.

#include "captions/model/caption_rect.h"

#include <optional>
#include <string>
#include <string_view>

namespace murla::ports {
class DefaultsStore;
}  // namespace murla::ports

namespace murla {

struct CaptionFrame {
  static constexpr const char* positionKey = "TTSCaptionsWindowOrigin";
  static constexpr const char* sizeKey = "TTSCaptionsWindowSize";
  static constexpr double minWidth = 420;
  static constexpr double minHeight = 180;
  static constexpr double maxDefaultWidth = 820;
  static constexpr double defaultWidthShare = 0.6;
  static constexpr double defaultHeight = 260;
  static constexpr double defaultBottomGap = 100;
  static constexpr double edgeMargin = 10;
  static constexpr double cornerRadius = 14;
  static constexpr const char* title = "Murla . Narration";
  // The visible frame assumed when there is no screen at all.
  static constexpr CaptionRect fallbackVisible{0, 0, 1440, 900};

  // 60 % of the visible width (at most 820) by 260, centred, 100 above the bottom.
  static CaptionRect defaultFrame(const CaptionRect& visible);
  // The frame at creation from the saved strings (either may be missing or
  // unreadable), clamped into `visible`. The default origin is worked out
  // from the width before the minimum applies.
  static CaptionRect initialFrame(const CaptionRect& visible, const std::optional<std::string>& savedOrigin,
                                const std::optional<std::string>& savedSize);
  // At least the minimum size, at most the visible size less the margins,
  // and inside the visible frame with 10 to spare on every side.
  static CaptionRect clamp(const CaptionRect& frame, const CaptionRect& visible);

  // "{x, y}" and "{w, h}": the two numbers in braces, comma and blank between.
  static std::string pairString(double a, double b);
  // The first two numbers found in the text; a missing or unreadable number
  // reads as 0 (so does one that is not finite).
  static std::pair<double, double> parsePair(std::string_view text);

  // The strings saved in `store`, if any.
  static std::optional<std::string> savedOrigin(const ports::DefaultsStore& store);
  static std::optional<std::string> savedSize(const ports::DefaultsStore& store);
  // Stores the frame's origin and size (nothing is written when they are the
  // ones already stored).
  static void persist(ports::DefaultsStore& store, const CaptionRect& frame);
  static void forget(ports::DefaultsStore& store);
};

}  // namespace murla
