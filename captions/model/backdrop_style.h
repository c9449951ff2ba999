#pragma once
// The spectrum behind the caption text: thin bars along the bottom of the
// caption area, as many as fit, their heights and opacities from the band
// levels resampled to that many bars.

#include <cstddef>
#include <vector>

namespace murla {

struct SpectrumBackdropStyle {
  static constexpr double height = 56;
  static constexpr double barWidth = 3;
  static constexpr double barSpacing = 3;
  static constexpr double layerCap = 0.35;  // highest opacity of a bar
  static constexpr double opacityGain = 1.8;
  static constexpr double animationSeconds = 0.09;
  // The mask that fades the bars towards the top: (position, opacity) stops
  // from top (0) to bottom (1).
  static constexpr double maskStops[3][2] = {{0.0, 0.0}, {0.45, 0.35}, {1.0, 1.0}};

  // Linear resampling to `count` values; the first and last values are kept.
  static std::vector<float> resample(const std::vector<float>& values, int count);
  // How many bars fit in `width`: at least 1.
  static int barCount(double width);
  // A bar's height and opacity at `level` in a backdrop `backdropHeight` high.
  static double barHeight(double level, double backdropHeight);
  static double barOpacity(double level);
  // The left edge of bar i.
  static double barX(int i) { return i * (barWidth + barSpacing); }
};

}  // namespace murla
