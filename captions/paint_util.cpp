#include "captions/paint_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace murla::paint {

QFont font(const QString& family, double px, QFont::Weight weight) {
  QFont f;
  if (!family.isEmpty()) f.setFamily(family);
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
  f.setWeight(weight);
  f.setKerning(true);
  return f;
}

QColor color(const Rgb& rgb, double alpha) { return QColor::fromRgbF(rgb.red, rgb.green, rgb.blue, rgb.alpha * alpha); }

QColor grey(double level, double alpha) { return QColor::fromRgbF(level, level, level, alpha); }

QColor white(double alpha) { return QColor::fromRgbF(1, 1, 1, alpha); }

namespace {

// One box pass over `count` pixels spaced `stride` apart, channel by channel.
void boxPass(std::uint32_t* line, int count, int stride, int r, std::vector<std::uint32_t>& scratch) {
  if (count <= 0 || r <= 0) return;
  scratch.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) scratch[static_cast<std::size_t>(i)] = line[i * stride];
  const int window = 2 * r + 1;
  std::uint32_t sum[4] = {0, 0, 0, 0};
  auto channel = [](std::uint32_t px, int c) { return (px >> (8 * c)) & 0xFFu; };
  auto at = [&](int i) -> std::uint32_t { return i < 0 || i >= count ? 0u : scratch[static_cast<std::size_t>(i)]; };
  for (int i = -r; i <= r; ++i) {
    for (int c = 0; c < 4; ++c) sum[c] += channel(at(i), c);
  }
  for (int i = 0; i < count; ++i) {
    std::uint32_t out = 0;
    for (int c = 0; c < 4; ++c) out |= ((sum[c] + window / 2) / static_cast<std::uint32_t>(window)) << (8 * c);
    line[i * stride] = out;
    const std::uint32_t leaving = at(i - r);
    const std::uint32_t entering = at(i + r + 1);
    for (int c = 0; c < 4; ++c) sum[c] = sum[c] - channel(leaving, c) + channel(entering, c);
  }
}

}  // namespace

void blur(QImage& image, double radius) {
  if (image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  // Three box passes of radius r give a gaussian of about r; the blur
  // radius is read as twice the standard deviation.
  const int r = std::max(1, static_cast<int>(std::lround(radius / 2)));
  const int w = image.width();
  const int h = image.height();
  const int stride = static_cast<int>(image.bytesPerLine() / 4);
  auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
  std::vector<std::uint32_t> scratch;
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) boxPass(bits + y * stride, w, 1, r, scratch);
    for (int x = 0; x < w; ++x) boxPass(bits + x, h, stride, r, scratch);
  }
}

QPainterPath symbolPath(Symbol symbol, QPointF c, double size) {
  // Glyph proportions: about 0.8 of the font size tall.
  const double h = size * 0.8;
  QPainterPath path;
  switch (symbol) {
    case Symbol::play: {
      const double w = h * 0.86;
      QPolygonF tri;
      tri << QPointF(c.x() - w / 2, c.y() - h / 2) << QPointF(c.x() + w / 2, c.y()) << QPointF(c.x() - w / 2, c.y() + h / 2);
      path.addPolygon(tri);
      path.closeSubpath();
      break;
    }
    case Symbol::pause: {
      const double bar = h * 0.3;
      const double gap = h * 0.28;
      path.addRoundedRect(QRectF(c.x() - gap / 2 - bar, c.y() - h / 2, bar, h), bar * 0.2, bar * 0.2);
      path.addRoundedRect(QRectF(c.x() + gap / 2, c.y() - h / 2, bar, h), bar * 0.2, bar * 0.2);
      break;
    }
    case Symbol::backwardEnd:
    case Symbol::forwardEnd: {
      const double bar = h * 0.18;
      const double tw = h * 0.78;
      const double total = bar + tw;
      const double left = c.x() - total / 2;
      QPolygonF tri;
      if (symbol == Symbol::backwardEnd) {
        path.addRect(QRectF(left, c.y() - h / 2, bar, h));
        tri << QPointF(left + total, c.y() - h / 2) << QPointF(left + bar, c.y()) << QPointF(left + total, c.y() + h / 2);
      } else {
        tri << QPointF(left, c.y() - h / 2) << QPointF(left + tw, c.y()) << QPointF(left, c.y() + h / 2);
        path.addRect(QRectF(left + tw, c.y() - h / 2, bar, h));
      }
      path.addPolygon(tri);
      path.closeSubpath();
      break;
    }
  }
  return path;
}

}  // namespace murla::paint
