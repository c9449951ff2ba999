#pragma once
// What the settings and welcome windows decide without drawing anything: the
// keys they keep in the user's defaults, whether a saved frame may be used
// again, the pane to start on, the first-run flag, and the pronunciation
// editor's checks.

#include "narration/text/lexicon.h"
#include "core/state_store.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::settings {

struct FrameRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const FrameRect&) const = default;
};

struct SettingsWindowPolicy {
  static constexpr std::string_view frameKey = "TTSSettingsWindowFrame";
  static constexpr std::string_view lastPaneKey = "murla.settings.lastPane";
  static constexpr std::string_view selectPaneNote = "murla.settings.selectPane";
  static constexpr int defaultWidth = 820, defaultHeight = 580;
  static constexpr int minWidth = 760, minHeight = 540;
  // The least part of a saved frame that must still lie on one screen.
  static constexpr double minVisibleWidth = 120, minVisibleHeight = 80;

  // "{{x, y}, {w, h}}"; parse gives an empty rectangle for anything else.
  static std::string frameText(const FrameRect& frame);
  static FrameRect parseFrame(std::string_view text);
  // Whether some screen's visible area holds at least 120 x 80 of `frame`.
  static bool isOnScreen(const FrameRect& frame, const std::vector<FrameRect>& visibleScreens);
  // The stored last pane, or general when none or an unknown one is stored.
  static ports::SettingsPane initialPane(const ports::DefaultsStore& store);
};

// The first-run flag: the welcome window sets it when it closes.
struct OnboardingState {
  static constexpr std::string_view welcomeShownKey = "murla.firstRun.welcomeShown.v1";
  static bool wasShown(const ports::DefaultsStore& store);
  static void markShown(ports::DefaultsStore& store);
  static void reset(ports::DefaultsStore& store);
};

// The pronunciation card's fields and its Add, over one lexicon folder.
struct LexiconEditor {
  // Both fields trimmed of white space and line breaks at both ends.
  static std::string trimmed(std::string_view field);
  static bool canAdd(std::string_view match, std::string_view say);
  // Nothing on success (the caller then empties the fields and reloads);
  // otherwise why it was refused or could not be saved: the fields stay.
  static std::optional<std::string> add(std::string_view match, std::string_view say, const std::string& dir);
};

}  // namespace murla::settings

namespace murla::settings {

// Where the dictation indicator sits (one of ports::kOverlayPlaces, whose
// raw value is what the defaults hold).
struct IndicatorPosition {
  static constexpr std::string_view key = ports::kOverlayPositionKey;
  // The stored place's index; 0 (the default) for a missing or unknown one.
  static std::size_t savedIndex(const ports::DefaultsStore& store);
};

}  // namespace murla::settings

namespace murla::settings {

// The second line of a paired device's row: "Paired <date>", then
// " · last seen <how long ago>" when the daemon has heard from it.
struct DeviceSubtitle {
  // "just now", "1 minute ago", "5 minutes ago", "3 hours ago", "2 days ago".
  static std::string relative(double secondsAgo);
  static std::string make(const std::string& pairedDate, std::optional<double> secondsSinceSeen);
};

}  // namespace murla::settings
