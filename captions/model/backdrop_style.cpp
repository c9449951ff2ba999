/*
 * Turns a width and a list of levels into the numbers the bars are drawn from: how many bars fit,
 * one level for each, and a level's height and opacity.
 */
#include "captions/model/backdrop_style.h"

#include <algorithm>
#include <cmath>

namespace murla {

std::vector<float> SpectrumBackdropStyle::resample(const std::vector<float>& values, int count) {
  if (count < 1 || values.empty()) return {};
  const auto n = static_cast<std::size_t>(count);
  if (values.size() == 1) return std::vector<float>(n, values[0]);
  if (count == 1) return {values[0]};
  const std::size_t m = values.size();
  // Five values resampled to three give a step of 2, so the outputs sit at positions 0, 2 and 4.
  const float step = static_cast<float>(m - 1) / static_cast<float>(count - 1);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float pos = step * static_cast<float>(i);
    const std::size_t lo = std::min(m - 1, static_cast<std::size_t>(pos));
    // The last output can land on the final index, which has no right-hand neighbour.
    const std::size_t hi = std::min(lo + 1, m - 1);
    const float f = pos - static_cast<float>(lo);
    out[i] = (1 - f) * values[lo] + f * values[hi];
  }
  return out;
}

int SpectrumBackdropStyle::barCount(double width) {
  // The last bar needs no gap after it: a width of 21 gives 24 / 6 = 4 bars.
  const double fit = std::floor((width + barSpacing) / (barWidth + barSpacing));
  if (!(fit >= 1)) return 1;
  // Capped before the cast, as converting a double beyond int's range is undefined.
  return static_cast<int>(std::min(fit, 100000.0));
}

double SpectrumBackdropStyle::barHeight(double level, double backdropHeight) {
  const double h = backdropHeight * level;
  return h > 0 ? h : 0.0;  // also for a level that is not a number
}

double SpectrumBackdropStyle::barOpacity(double level) {
  // A negative level (or one that is not a number) draws nothing.
  if (!(level > 0)) return 0;
  // Level 0.5 gives 0.9 * 0.35 = 0.315; from about 0.56 upwards the result stays at layerCap.
  return std::min(opacityGain * level, 1.0) * layerCap;
}

}  // namespace murla
