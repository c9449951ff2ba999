/*
 * Pins the accent, glow, ink and panel colours to exact component values, so a change to one of
 * them has to be made here as well.
 */
#include "core/brand_palette.h"

#include <gtest/gtest.h>

#include <vector>

using murla::Rgb;

TEST(Palette, ExactConstants) {
  EXPECT_EQ(murla::murlaAccentColors(), (std::vector<Rgb>{{1.0, 0.71, 0.3}, {1.0, 0.43, 0.42}}));
  EXPECT_EQ(murla::murlaAccentGradient().direction, murla::LinearGradient::Direction::LeadingToTrailing);
  // The vertical gradient is held to the shared colour list, not to literals, so the two cannot
  // drift apart.
  EXPECT_EQ(murla::murlaAccentGradientVertical().colors, murla::murlaAccentColors());
  EXPECT_EQ(murla::murlaBrandGlowColor(), (Rgb{1.0, 0.5, 0.3}));
  EXPECT_EQ(murla::murlaInkOnAccent(), (Rgb{0.1, 0.05, 0.0}));
  EXPECT_EQ(murla::murlaPanelBackground().colors, (std::vector<Rgb>{{0.12, 0.12, 0.12}, {0.06, 0.06, 0.06}}));
  EXPECT_EQ(murla::murlaPanelBackground().direction, murla::LinearGradient::Direction::TopToBottom);
}
