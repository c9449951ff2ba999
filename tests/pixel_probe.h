#pragma once
// Pixel probes shared by the tests that judge rendered windows.

#include <QColor>
#include <QImage>
#include <QRect>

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

}  // namespace murla::test_support
