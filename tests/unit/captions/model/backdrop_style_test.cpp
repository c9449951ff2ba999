/*
 * Pins down how the spectrum backdrop turns levels into bars. Resampling interpolates linearly and
 * keeps both end values; bar count, height and opacity are held within their limits.
 */
#include "captions/model/backdrop_style.h"

#include <gtest/gtest.h>

#include <vector>

using namespace murla;

namespace {

TEST(SpectrumBackdrop, ResamplesAndSizesBars) {
  using S = SpectrumBackdropStyle;
  using V = std::vector<float>;
  EXPECT_TRUE(S::resample({}, 4).empty());
  EXPECT_TRUE(S::resample({0.5f}, 0).empty());
  EXPECT_EQ(S::resample({0.5f}, 4), V(4, 0.5f));
  EXPECT_EQ(S::resample({0.2f, 0.8f}, 1), V{0.2f});
  EXPECT_EQ(S::resample({0, 1}, 3), (V{0, 0.5f, 1}));
  EXPECT_EQ(S::resample({0, 1, 0}, 5), (V{0, 0.5f, 1, 0.5f, 0}));
  const V many = S::resample({0.1f, 0.9f, 0.4f, 0.7f}, 9);
  EXPECT_EQ(many.front(), 0.1f);
  EXPECT_EQ(many.back(), 0.7f);
  EXPECT_EQ(S::barCount(0), 1);
  // Fits one bar per six units, rounded: 380 / 6 = 63.3 gives 63 and 381 / 6 = 63.5 gives 64. The
  // minimum is one bar.
  EXPECT_EQ(S::barCount(380), 63);
  EXPECT_EQ(S::barCount(381), 64);
  EXPECT_EQ(S::barCount(-50), 1);
  EXPECT_DOUBLE_EQ(S::barHeight(0.5, 56), 28);
  EXPECT_NEAR(S::barOpacity(0.5), 0.315, 1e-12);
  EXPECT_DOUBLE_EQ(S::barOpacity(0.6), 0.35);
  EXPECT_DOUBLE_EQ(S::barOpacity(1.0), 0.35);
  EXPECT_DOUBLE_EQ(S::barOpacity(0), 0);
  EXPECT_DOUBLE_EQ(S::barOpacity(-1), 0);
  EXPECT_DOUBLE_EQ(S::barHeight(-1, 56), 0);
}

}  // namespace
