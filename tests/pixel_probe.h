#pragma once
// Pixel probes shared by the tests that judge rendered windows.

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <functional>

namespace murla::test_support {

// How many pixels of `image` inside `area` satisfy `test`.
inline int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
  const QRect r = area.intersected(image.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  return n;
}

// The accent gradient's hues: red full, green between its two ends, blue low.
inline bool accentLike(QColor c) { return c.red() > 215 && c.green() > 90 && c.green() < 205 && c.blue() < 140; }
// The sheets' dark panel.
inline bool darkPanel(QColor c) { return c.red() < 60 && c.green() < 50 && c.blue() < 45; }

// The relative luminance of an sRGB colour (WCAG 2), 0 to 1.
inline double luminance(QColor c) {
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// The contrast ratio of two opaque colours (WCAG 2), 1 to 21.
inline double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `logical` (in points) in the pixels of a picture `scale` pixels a point.
inline QRect inPixels(const QRect& logical, double scale) {
  return QRect(QPoint(int(std::floor(logical.x() * scale)), int(std::floor(logical.y() * scale))),
               QSize(int(std::ceil(logical.width() * scale)), int(std::ceil(logical.height() * scale))));
}

// How many pixels of `area` two renderings of one size differ in by a
// contrast of `ratio` or more.
inline int pixelsChangedBy(const QImage& before, const QImage& after, const QRect& area, double ratio) {
  const QRect r = area.intersected(before.rect()).intersected(after.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      n += contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= ratio ? 1 : 0;
  return n;
}

}  // namespace murla::test_support
