/*
 * Makes fonts and colours, blurs images, and draws pictures and transport glyphs through a
 * QPainter. A blur sends the image's rows and then its columns through boxPass, three times over.
 * drawInBands copies the visible part of a picture in strips, while paintSymbol renders a glyph
 * into a small image once and draws that image from then on. The glyph cache is the one state kept
 * between calls; it has no lock, so paintSymbol belongs on a single thread.
 */
#include "captions/paint_util.h"

#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace murla::paint {

namespace {

// The transport glyphs in a 16-unit square, drawn as paths rather than read
// from pictures: a caption panel that shows them then needs no SVG library.
QPainterPath symbolPath(Symbol symbol) {
  QPainterPath path;
  const auto triangle = [&path](QPointF a, QPointF b, QPointF c) {
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
  };
  // The outlines run from y 2.5 to 13.5. The scale in paintSymbol counts on that height, so a new
  // glyph has to keep it.
  switch (symbol) {
    case Symbol::backwardEnd:
      path.addRect(2.7, 2.5, 2, 11);
      triangle({13.3, 2.5}, {4.7, 8}, {13.3, 13.5});
      break;
    case Symbol::forwardEnd:
      triangle({2.7, 2.5}, {11.3, 8}, {2.7, 13.5});
      path.addRect(11.3, 2.5, 2, 11);
      break;
    case Symbol::play: triangle({4, 2.5}, {13, 8}, {4, 13.5}); break;
    case Symbol::pause:
      path.addRoundedRect(3.5, 2.5, 3, 11, 0.75, 0.75);
      path.addRoundedRect(9.5, 2.5, 3, 11, 0.75, 0.75);
      break;
  }
  // Every part filled whole, whichever way its outline runs.
  path.setFillRule(Qt::WindingFill);
  return path;
}

}  // namespace

QFont font(const QString& family, double px, QFont::Weight weight) {
  QFont f;
  if (!family.isEmpty()) f.setFamily(family);
  // A font needs a pixel size above zero, so a px of 0.3, which rounds to 0, becomes 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
  f.setWeight(weight);
  f.setKerning(true);
  return f;
}

// The colour's own alpha is scaled, not replaced: an Rgb with alpha 0.5 asked for at 0.5 comes out
// at 0.25.
QColor color(const Rgb& rgb, double alpha) { return QColor::fromRgbF(rgb.red, rgb.green, rgb.blue, rgb.alpha * alpha); }

QColor grey(double level, double alpha) { return QColor::fromRgbF(level, level, level, alpha); }

QColor white(double alpha) { return QColor::fromRgbF(1, 1, 1, alpha); }

namespace {

// One box pass over `count` pixels spaced `stride` apart, channel by channel.
void boxPass(std::uint32_t* line, int count, int stride, int r, std::vector<std::uint32_t>& scratch) {
  if (count <= 0 || r <= 0) return;
  // Results overwrite the line while later windows still need the old pixels, so the pass reads
  // from a copy. The caller lends the buffer to spare an allocation per line.
  scratch.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) scratch[static_cast<std::size_t>(i)] = line[i * stride];
  const int window = 2 * r + 1;
  std::uint32_t sum[4] = {0, 0, 0, 0};
  auto channel = [](std::uint32_t px, int c) { return (px >> (8 * c)) & 0xFFu; };
  // Pixels past either end count as transparent but still weigh in the average, so a shape
  // touching the border fades there.
  auto at = [&](int i) -> std::uint32_t { return i < 0 || i >= count ? 0u : scratch[static_cast<std::size_t>(i)]; };
  for (int i = -r; i <= r; ++i) {
    for (int c = 0; c < 4; ++c) sum[c] += channel(at(i), c);
  }
  for (int i = 0; i < count; ++i) {
    std::uint32_t out = 0;
    // Adding half the window rounds to nearest: with r = 1, a sum of 5 gives (5 + 1) / 3 = 2. A
    // sum is at most 255 times the window, so the result fits its byte and cannot spill into the
    // next channel.
    for (int c = 0; c < 4; ++c) out |= ((sum[c] + window / 2) / static_cast<std::uint32_t>(window)) << (8 * c);
    line[i * stride] = out;
    // Sliding the window by one pixel costs one subtraction and one addition, whatever r is.
    const std::uint32_t leaving = at(i - r);
    const std::uint32_t entering = at(i + r + 1);
    for (int c = 0; c < 4; ++c) sum[c] = sum[c] - channel(leaving, c) + channel(entering, c);
  }
}

}  // namespace

void blur(QImage& image, double radius) {
  if (image.isNull()) return;
  // Averaging is right only on premultiplied colour; otherwise the hidden colour of transparent
  // pixels would bleed into the edges.
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  // Three box passes of radius r give a gaussian of about r; the blur
  // radius is read as twice the standard deviation.
  const int r = std::max(1, static_cast<int>(std::lround(radius / 2)));
  const int w = image.width();
  const int h = image.height();
  const int stride = static_cast<int>(image.bytesPerLine() / 4);
  // bits() detaches the image from copies that share its pixels, so those keep their look. The
  // pointer is taken after the conversion, which replaces the buffer.
  auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
  std::vector<std::uint32_t> scratch;
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) boxPass(bits + y * stride, w, 1, r, scratch);
    for (int x = 0; x < w; ++x) boxPass(bits + x, h, stride, r, scratch);
  }
}

void drawInBands(QPainter& painter, QPointF at, const QImage& image, const QRectF& reach) {
  const qreal dpr = image.devicePixelRatio();
  const QRectF part = reach & QRectF(at, image.deviceIndependentSize());
  if (part.isEmpty()) return;
  // Edges round outwards to whole image pixels, so a partly covered pixel is drawn in full. At
  // ratio 2, a part from 2.3 to 5.1 right of `at` takes columns 4 to 11.
  const int left = std::max(0, static_cast<int>(std::floor((part.left() - at.x()) * dpr)));
  const int right = std::min(image.width(), static_cast<int>(std::ceil((part.right() - at.x()) * dpr)));
  const int top = std::max(0, static_cast<int>(std::floor((part.top() - at.y()) * dpr)));
  const int bottom = std::min(image.height(), static_cast<int>(std::ceil((part.bottom() - at.y()) * dpr)));
  for (int y = top; y < bottom; y += kBandRows) {
    const int rows = std::min(kBandRows, bottom - y);
    // The target is worked out from the rounded pixel indices, which keeps the picture's scale and
    // lets bands meet without a gap.
    painter.drawImage(QRectF(at.x() + left / dpr, at.y() + y / dpr, (right - left) / dpr, rows / dpr), image,
                      QRectF(left, y, right - left, rows));
  }
}

void paintSymbol(QPainter& painter, Symbol symbol, QPointF c, double size, const QColor& color) {
  // The glyphs are 11 units tall in a 16-unit square; a glyph of text is
  // about 0.8 of its font size tall.
  const double side = size * 0.8 * 16.0 / 11.0;
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const int pixels = static_cast<int>(std::ceil(side * dpr));
  static QHash<QString, QImage> cache;
  // The pixel count already reflects the device ratio, and the colour includes its alpha. Entries
  // are not evicted, so each new combination stays in memory.
  const QString key = QStringLiteral("%1/%2/%3").arg(static_cast<int>(symbol)).arg(pixels).arg(color.rgba());
  auto found = cache.constFind(key);
  if (found == cache.constEnd()) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels.
    image.fill(Qt::transparent);
    QPainter ip(&image);
    ip.setRenderHint(QPainter::Antialiasing);
    ip.scale(pixels / 16.0, pixels / 16.0);
    ip.fillPath(symbolPath(symbol), color);
    ip.end();
    image.setDevicePixelRatio(dpr);
    found = cache.insert(key, image);
  }
  painter.drawImage(QRectF(c.x() - side / 2, c.y() - side / 2, side, side), *found);
}

}  // namespace murla::paint
