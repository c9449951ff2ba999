#include "captions/level_bars.h"

#include "captions/model/backdrop_style.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace murla {

namespace {

using Backdrop = SpectrumBackdropStyle;

constexpr int kSteps = 16;    // sub-pixel steps of a bar's top and left edge
constexpr int kSamples = 16;  // samples a pixel across and down, at the ends

// A rounded rectangle's coverage of each pixel of `rows` x `columns`
// (device pixels, the patch's top-left at the origin), sampled.
std::vector<float> roundedCoverage(double left, double top, double right, double bottom, double radius, int rows,
                                   int columns) {
  std::vector<float> out(static_cast<std::size_t>(rows * columns), 0.0f);
  const auto inside = [&](double x, double y) {
    if (x < left || x > right || y < top || y > bottom) return false;
    const double dx = std::max({0.0, left + radius - x, x - (right - radius)});
    const double dy = std::max({0.0, top + radius - y, y - (bottom - radius)});
    return dx * dx + dy * dy <= radius * radius;
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          hits += inside(c + (sx + 0.5) / kSamples, r + (sy + 0.5) / kSamples) ? 1 : 0;
        }
      }
      out[static_cast<std::size_t>(r * columns + c)] = static_cast<float>(hits) / (kSamples * kSamples);
    }
  }
  return out;
}

// The fade towards the top: the mask's stops, linear in between.
double fadeAt(double s) {
  const auto& stops = Backdrop::maskStops;
  if (s <= stops[0][0]) return stops[0][1];
  for (int i = 0; i + 1 < 3; ++i) {
    if (s <= stops[i + 1][0]) {
      const double f = (s - stops[i][0]) / (stops[i + 1][0] - stops[i][0]);
      return stops[i][1] + (stops[i + 1][1] - stops[i][1]) * f;
    }
  }
  return stops[2][1];
}

std::uint32_t premultiplied(double red, double green, double blue, double alpha) {
  const auto channel = [](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
  return channel(alpha) << 24 | channel(red * alpha) << 16 | channel(green * alpha) << 8 | channel(blue * alpha);
}

}  // namespace

void SpectrumBars::prepare(const QImage& layer) {
  const qreal dpr = layer.devicePixelRatio();
  if (dpr == dpr_ && static_cast<int>(fade_.size()) == layer.height()) return;
  dpr_ = dpr;
  radius_ = Backdrop::barWidth / 2 * dpr;
  columns_ = static_cast<int>(std::ceil(Backdrop::barWidth * dpr)) + 1;
  endRows_ = static_cast<int>(std::ceil(radius_)) + 1;
  fade_.resize(static_cast<std::size_t>(layer.height()));
  for (int y = 0; y < layer.height(); ++y) fade_[static_cast<std::size_t>(y)] = static_cast<float>(fadeAt((y + 0.5) / layer.height()));
  topEnds_.clear();
  shortBars_.clear();
  bottomEnd_.clear();
}

const std::vector<float>& SpectrumBars::topEnd(int step) {
  auto found = topEnds_.find(step);
  if (found != topEnds_.end()) return found->second;
  const double top = static_cast<double>(step) / kSteps;
  // A bar long enough that its bottom end lies far below the patch.
  return topEnds_[step] = roundedCoverage(0, top, Backdrop::barWidth * dpr_, top + 1000, radius_, endRows_, columns_);
}

const std::vector<float>& SpectrumBars::shortBar(int steps) {
  auto found = shortBars_.find(steps);
  if (found != shortBars_.end()) return found->second;
  // Rows from the first one the bar touches down to the strip's bottom.
  const double span = static_cast<double>(steps) / kSteps;
  const int rows = static_cast<int>(std::ceil(span));
  const double radius = std::min(Backdrop::barWidth * dpr_, span) / 2;
  return shortBars_[steps] = roundedCoverage(0, rows - span, Backdrop::barWidth * dpr_, rows, radius, rows, columns_);
}

const std::vector<float>& SpectrumBars::bottomEnd() {
  if (bottomEnd_.empty()) {
    bottomEnd_ = roundedCoverage(0, -1000, Backdrop::barWidth * dpr_, endRows_, radius_, endRows_, columns_);
  }
  return bottomEnd_;
}

void SpectrumBars::paint(QImage& layer, const std::vector<double>& levels, const HarnessTheme& theme, int first,
                         int last) {
  if (layer.isNull()) return;
  first = std::max(first, 0);
  last = std::min(last, layer.width() - 1);
  if (first > last) return;
  if (first == 0 && last == layer.width() - 1) {
    layer.fill(Qt::transparent);
  } else {
    const auto words = static_cast<std::size_t>(last + 1 - first);
    for (int y = 0; y < layer.height(); ++y) {
      std::fill_n(reinterpret_cast<std::uint32_t*>(layer.scanLine(y)) + first, words, 0u);
    }
  }
  prepare(layer);
  const int rows = layer.height();
  const int width = last + 1;
  const double height = rows / dpr_;  // the strip's height in points
  const auto stride = static_cast<std::size_t>(layer.bytesPerLine() / 4);
  auto* bits = reinterpret_cast<std::uint32_t*>(layer.bits());
  const Rgb& start = theme.accentStart;
  const Rgb& end = theme.accentEnd;

  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double v = levels[i];
    const double h = Backdrop::barHeight(v, height);
    const double opacity = Backdrop::barOpacity(v);
    if (!(h > 0) || !(opacity > 0)) continue;
    // Device pixels: the bar stands on the strip's bottom row, on whole columns.
    const int left = static_cast<int>(std::lround(Backdrop::barX(static_cast<int>(i)) * dpr_));
    if (left >= width) break;
    if (left + columns_ <= first) continue;
    const double span = std::min(h, height) * dpr_;
    const double top = rows - std::round(span * kSteps) / kSteps;
    const int firstRow = std::max(0, static_cast<int>(std::floor(top)));
    const int topStep = static_cast<int>(std::lround((top - std::floor(top)) * kSteps)) % kSteps;
    // A capsule's ends are round only where the bar is taller than wide;
    // a shorter one is a rounded box of its own, its coverage worked out whole.
    const bool capsule = span >= 2 * radius_ && firstRow + endRows_ <= rows - endRows_;
    const std::vector<float>* whole = capsule ? nullptr : &shortBar(static_cast<int>(std::lround((rows - top) * kSteps)));
    const std::vector<float>& topCap = capsule ? topEnd(topStep) : *whole;
    const std::vector<float>& bottomCap = capsule ? bottomEnd() : *whole;
    for (int y = firstRow; y < rows; ++y) {
      const float* cover = nullptr;
      if (whole) {
        cover = &(*whole)[static_cast<std::size_t>((y - firstRow) * columns_)];
      } else if (y < firstRow + endRows_) {
        cover = &topCap[static_cast<std::size_t>((y - firstRow) * columns_)];
      } else if (y >= rows - endRows_) {
        cover = &bottomCap[static_cast<std::size_t>((y - (rows - endRows_)) * columns_)];
      }
      // The accent from the bar's top to its bottom, at the row's middle.
      const double t = std::clamp((y + 0.5 - top) / span, 0.0, 1.0);
      const double red = start.red + (end.red - start.red) * t;
      const double green = start.green + (end.green - start.green) * t;
      const double blue = start.blue + (end.blue - start.blue) * t;
      const double alpha = opacity * fade_[static_cast<std::size_t>(y)];
      std::uint32_t* line = bits + static_cast<std::size_t>(y) * stride;
      const std::uint32_t full = premultiplied(red, green, blue, alpha);
      for (int c = std::max(0, first - left); c < columns_ && left + c < width; ++c) {
        const double k = cover ? cover[c] : std::clamp(Backdrop::barWidth * dpr_ - c, 0.0, 1.0);
        if (k <= 0) continue;
        line[left + c] = k >= 1 ? full : premultiplied(red, green, blue, alpha * k);
      }
    }
  }
}

}  // namespace murla
