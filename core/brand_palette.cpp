/*
 * Hands out the palette's colours and gradients as const references to statics, so callers share
 * one object and need not copy it.
 */
#include "core/brand_palette.h"

namespace murla {

// Function-local statics: thread-safe one-time initialisation.

const std::vector<Rgb>& murlaAccentColors() {
  static const std::vector<Rgb> colors = {Rgb{1.0, 0.71, 0.3}, Rgb{1.0, 0.43, 0.42}};
  return colors;
}

const LinearGradient& murlaAccentGradient() {
  // The gradient copies the list when it is first built, so editing murlaAccentColors is enough to
  // change both accent gradients.
  static const LinearGradient g{murlaAccentColors(), LinearGradient::Direction::LeadingToTrailing};
  return g;
}

const LinearGradient& murlaAccentGradientVertical() {
  static const LinearGradient g{murlaAccentColors(), LinearGradient::Direction::TopToBottom};
  return g;
}

const Rgb& murlaBrandGlowColor() {
  static const Rgb c{1.0, 0.5, 0.3};
  return c;
}

const Rgb& murlaInkOnAccent() {
  static const Rgb c{0.1, 0.05, 0.0};
  return c;
}

const LinearGradient& murlaPanelBackground() {
  static const LinearGradient g{{Rgb::white(0.12), Rgb::white(0.06)}, LinearGradient::Direction::TopToBottom};
  return g;
}

}  // namespace murla
