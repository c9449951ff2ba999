#pragma once
// The dictation indicator's logic: the pill's observable model (what it
// shows), where the overlay sits (the stored place and the placement
// arithmetic, in screen pixels with y growing downwards) and the words of an
// error pill. The window that paints it is dictation/dictation_overlay.
// Main queue only.

#include "dictation/model/friendly_error.h"
#include "keys/hotkey_config.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "transcripts/harness_theme.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murla::dictation {

struct PillPhase {
  enum class Kind { error, idle, recording, transcribing };
  Kind kind = Kind::idle;
  std::string message;  // error only
  std::string hint;     // error only

  static PillPhase idle() { return {}; }
  static PillPhase recording() { return {Kind::recording, {}, {}}; }
  static PillPhase transcribing() { return {Kind::transcribing, {}, {}}; }
  static PillPhase error(std::string message, std::string hint) {
    return {Kind::error, std::move(message), std::move(hint)};
  }
  bool operator==(const PillPhase&) const = default;
};

class DictationPillModel {
 public:
  const PillPhase& phase() const { return phase_; }
  const std::string& hotkeyHint() const { return hotkeyHint_; }
  const HarnessTheme& theme() const { return theme_; }
  void setPhase(PillPhase phase);
  void setHotkeyHint(std::string hint);
  void setTheme(HarnessTheme theme);
  // Called after every assignment (the view redraws).
  std::function<void()> onChange;

 private:
  PillPhase phase_;
  std::string hotkeyHint_ = keys::HotkeyConfig::defaultConfig().binding.displayLabel();
  HarnessTheme theme_ = HarnessTheme::claude();
};

// What one phase shows: the icon in the circle, the first line, and whether
// the key badge is there.
struct PillContent {
  std::string icon;   // "mic", "waveform" or "warning"
  std::string title;  // "Ready", "Listening…", "Transcribing", or the message
  bool showsBadge = true;
};
PillContent pillContent(const PillPhase& phase);

// The overlay's stored place.
enum class OverlayPosition { nearCursor, bottomLeft, bottomRight, hidden };
OverlayPosition overlayPosition(const ports::DefaultsStore& store);  // unknown or missing: nearCursor
void setOverlayPosition(ports::DefaultsStore& store, OverlayPosition position);

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct OverlayGeometry {
  static constexpr int kWidth = 232;
  static constexpr int kHeight = 52;
  static constexpr int kRadius = 26;
  static constexpr int kCaretGap = 8;
  static constexpr int kScreenMargin = 8;
  static constexpr int kCornerMargin = 20;

  // The top-left corner of the overlay centred under `anchor` (the bottom
  // centre of the caret, else the pointer), kept inside the visible area of
  // the screen that holds the anchor (else the first screen).
  static std::pair<int, int> nearAnchor(int anchorX, int anchorY, const std::vector<PixelRect>& screens,
                                        const std::vector<PixelRect>& available);
  // A bottom corner of `available`; nothing for the other positions.
  static std::optional<std::pair<int, int>> corner(OverlayPosition position, const PixelRect& available);
};

// How long an error pill stays without a tap or a new state.
inline constexpr int kErrorPillMs = 6000;

}  // namespace murla::dictation
