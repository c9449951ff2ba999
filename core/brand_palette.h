#pragma once
// The brand palette: fixed accent colours for the program's own chrome
// (sheet headers, onboarding, buttons, caption panel, dictation pill, menu
// badges). Colours are sRGB components in [0, 1]; UI code converts them at
// the edge.

#include <array>
#include <vector>

namespace murla {

struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const Rgb&) const = default;
  static constexpr Rgb white(double level) { return Rgb{level, level, level, 1}; }
};

struct LinearGradient {
  enum class Direction {
    LeadingToTrailing,  // horizontal, in reading order
    TopToBottom,
  };
  std::vector<Rgb> colors;
  Direction direction = Direction::LeadingToTrailing;

  bool operator==(const LinearGradient&) const = default;
};

// Each is built once on first use and never changes.
const std::vector<Rgb>& murlaAccentColors();           // (1, .71, .3) then (1, .43, .42)
const LinearGradient& murlaAccentGradient();           // leading → trailing
const LinearGradient& murlaAccentGradientVertical();   // top → bottom
const Rgb& murlaBrandGlowColor();                      // (1, .5, .3)
const Rgb& murlaInkOnAccent();                         // (.1, .05, 0): text on the accent
const LinearGradient& murlaPanelBackground();          // white .12 → .06, top → bottom

}  // namespace murla
