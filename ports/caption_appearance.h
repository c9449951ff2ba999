#pragma once
// The two looks of the caption panel that the user sets: text size and panel
// opacity. They live in the user-defaults store each call is handed (read
// there on every access,
// so a value another program wrote is seen) and every change is announced on
// the notification centre, so each caption window re-applies it. Shared by
// the caption window that shows them and the settings that set them.

#include <string>

namespace murla::ports {

class DefaultsStore;

struct CaptionAppearance {
  static constexpr const char* fontSizeKey = "TTSCaptionsFontSize";
  static constexpr const char* opacityKey = "TTSCaptionsOpacity";
  static constexpr double minFontSize = 14;
  static constexpr double maxFontSize = 34;
  static constexpr double defaultFontSize = 22;
  static constexpr double minOpacity = 0.5;
  static constexpr double defaultOpacity = 1.0;  // also the highest opacity

  // Notification names (no payload).
  static constexpr const char* appearanceChanged = "TTSCaptionsAppearanceChanged";
  static constexpr const char* resetPosition = "TTSCaptionsResetPosition";

  // The stored number clamped into its range; the default when nothing or
  // something other than a number is stored. A stored value out of range is
  // clamped on reading, never rewritten.
  static double fontSize(const DefaultsStore& store);
  static double opacity(const DefaultsStore& store);

  // Store the clamped value and announce appearanceChanged, every call.
  static void setFontSize(DefaultsStore& store, double value);
  static void setOpacity(DefaultsStore& store, double value);
};

}  // namespace murla::ports
