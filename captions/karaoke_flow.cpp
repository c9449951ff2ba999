#include "captions/karaoke_flow.h"

#include "captions/paint_util.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <utility>

namespace murla {

using Style = KaraokeFlowStyle;

bool KaraokeFlow::setText(const std::string& text, double fontSize, const QString& family) {
  if (text == text_ && fontSize == fontSize_ && family == family_) return false;
  if (text != text_) {
    text_ = text;
    words_ = KaraokeMath::tokenize(text_);
    wordTexts_.clear();
    wordTexts_.reserve(words_.size());
    for (const auto& w : words_) wordTexts_.push_back(QString::fromStdString(w.text));
  }
  fontSize_ = fontSize;
  family_ = family;
  stale_ = true;
  return true;
}

bool KaraokeFlow::setWidth(double width) {
  if (width == width_) return false;
  width_ = width;
  stale_ = true;
  return true;
}

QFont KaraokeFlow::regularFont() const { return paint::font(family_, fontSize_, QFont::Medium); }

QFont KaraokeFlow::activeFont() const { return paint::font(family_, fontSize_, QFont::Bold); }

double KaraokeFlow::lineHeight(double fontSize, const QString& family) {
  return std::max(QFontMetricsF(paint::font(family, fontSize, QFont::Medium)).height(),
                  QFontMetricsF(paint::font(family, fontSize, QFont::Bold)).height());
}

void KaraokeFlow::ensureLayout() {
  if (!stale_) return;
  stale_ = false;
  ++layoutPasses_;
  regular_ = regularFont();
  bold_ = activeFont();
  const QFontMetricsF regular(regular_);
  const QFontMetricsF bold(bold_);
  regularAscent_ = regular.ascent();
  boldAscent_ = bold.ascent();
  const double height = lineHeight(fontSize_, family_);
  std::vector<WordBox> boxes;
  boxes.reserve(wordTexts_.size());
  regularWidths_.clear();
  boldWidths_.clear();
  for (const QString& t : wordTexts_) {
    regularWidths_.push_back(regular.horizontalAdvance(t));
    boldWidths_.push_back(bold.horizontalAdvance(t));
    const double w = std::max(regularWidths_.back(), boldWidths_.back());
    boxes.push_back(WordBox{w + Style::kWordSpacing, height});
  }
  layout_ = layoutFlow(boxes, std::max(width_, 0.0), Style::kLineSpacing);
}

std::optional<std::size_t> KaraokeFlow::activeIndex(const std::optional<TextRange>& active) const {
  if (!active || active->empty() || words_.empty()) return std::nullopt;
  // Words are in text order and do not overlap: the last one starting before
  // the range ends is the last candidate.
  auto it = std::lower_bound(words_.begin(), words_.end(), active->upper,
                             [](const KaraokeWord& w, std::size_t upper) { return w.range.lower < upper; });
  if (it == words_.begin()) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(std::distance(words_.begin(), it)) - 1;
  if (KaraokeMath::role(words_[i], active, std::nullopt) != KaraokeMath::WordRole::active) return std::nullopt;
  return i;
}

FlowFrame KaraokeFlow::frame(double visibleHeight, std::optional<std::size_t> active) const {
  std::optional<double> top;
  if (active && *active < layout_.words.size()) top = layout_.words[*active].y;
  return flowFrameInLines(layout_, top, fontSize_, visibleHeight);
}

FlowFrame KaraokeFlow::frameFromLine(double visibleHeight, std::ptrdiff_t first) const {
  return flowFrameFromLine(layout_, first, fontSize_, visibleHeight);
}

QRectF KaraokeFlow::wordRect(std::size_t i, double offset) const {
  if (i >= layout_.words.size()) return {};
  const PlacedWord& p = layout_.words[i];
  return QRectF(p.x, p.y - offset, p.width - Style::kWordSpacing, p.height);
}

const QImage& KaraokeFlow::glowFor(QSizeF wordSize, qreal dpr, const HarnessTheme& theme) {
  if (!glow_.isNull() && wordSize == glowWordSize_ && dpr == glowDpr_ && theme.glowColor == glowColor_) return glow_;
  glowWordSize_ = wordSize;
  glowDpr_ = dpr;
  glowColor_ = theme.glowColor;
  // A soft glow loses nothing at half resolution, and blurs four times faster.
  const qreal scale = dpr / 2;
  const double pad = paint::kBlurPadding;
  const QSizeF rectSize(wordSize.width() + 2 * Style::kGlowOutset, wordSize.height() + 2 * Style::kGlowOutset);
  const QSizeF imageSize(rectSize.width() + 2 * pad, rectSize.height() + 2 * pad);
  QImage img((imageSize * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    const QRectF r(pad, pad, rectSize.width(), rectSize.height());
    QRadialGradient g(r.center(), Style::kGlowEndRadius, r.center(), Style::kGlowStartRadius);
    g.setColorAt(0, paint::color(theme.glowColor, Style::kGlowInnerOpacity));
    g.setColorAt(0.5, paint::color(theme.glowColor, Style::kGlowMiddleOpacity));
    g.setColorAt(1, paint::color(theme.glowColor, 0));
    QPainterPath path;
    path.addRoundedRect(r, Style::kGlowCornerRadius, Style::kGlowCornerRadius);
    p.fillPath(path, g);
  }
  paint::blur(img, Style::kGlowBlurRadius * scale);
  glow_ = std::move(img);
  return glow_;
}

double KaraokeFlow::insideShift(const QRectF& word, double scale, double width) {
  // The enlarged word grows from its centre: at a line's start or end it
  // would reach past the text area and lose its first or last letters.
  const double grow = word.width() * (scale - 1) / 2;
  const double left = word.left() - grow;
  const double right = word.right() + grow;
  if (left < 0) return -left;
  if (right > width) return std::max(width - right, -left);
  return 0;
}

namespace {
// The entrance's steps: each size of the letters is rasterised once and kept
// (the steps are a fifth of a pixel apart at the usual sizes).
constexpr double kEmphasisSteps = 4;
}  // namespace

double KaraokeFlow::emphasisStep(double emphasis) {
  if (!(emphasis > 0)) return 0;
  return std::round(std::min(emphasis, 1.0) * kEmphasisSteps) / kEmphasisSteps;
}

double KaraokeFlow::emphasisScale(double emphasis) {
  return 1 + (Style::kActiveScale - 1) * emphasisStep(emphasis);
}

QRectF KaraokeFlow::activeRect(std::size_t i, const PaintState& s, double scale) const {
  const PlacedWord& w = layout_.words[i];
  const double textW = boldWidths_[i];
  QRectF rect(w.x + (w.width - Style::kWordSpacing - textW) / 2, w.y - s.offset, textW, w.height);
  rect.translate(insideShift(rect, scale, std::max(width_, 0.0)), 0);
  return rect.translated(s.origin);
}

QRectF KaraokeFlow::activeReach(std::size_t i, const PaintState& s) const {
  // The glow's image, drawn enlarged about the word's centre; the word moves
  // and grows steadily with the entrance, so its two ends bound every step.
  const double pad = paint::kBlurPadding + Style::kGlowOutset;
  QRectF reach;
  for (const double scale : {1.0, Style::kActiveScale}) {
    const QRectF rect = activeRect(i, s, scale);
    const QRectF glow = rect.adjusted(-pad, -pad, pad, pad);
    const QPointF c = rect.center();
    reach |= QRectF(c + (glow.topLeft() - c) * scale, c + (glow.bottomRight() - c) * scale);
  }
  // A pixel more for the smoothing of the scaled image.
  return reach.adjusted(-1, -1, 1, 1);
}

QRectF KaraokeFlow::inkRect(std::size_t i, const PaintState& s) const {
  // Side bearings and marks may stand a little outside a word's slot.
  const double room = fontSize_ / 4 + 2;
  return wordRect(i, s.offset).translated(s.origin).adjusted(-room, -room, room, room);
}

std::optional<QRegion> KaraokeFlow::changes(const PaintState& a, const PaintState& b) const {
  if (stale_ || a.offset != b.offset || a.fade != b.fade || a.message != b.message ||
      a.frameHeight != b.frameHeight || a.origin != b.origin) {
    return std::nullopt;
  }
  QRegion out;
  const std::size_t n = layout_.words.size();
  auto spoken = [&](const std::optional<std::size_t>& i) { return i && *i < n ? i : std::nullopt; };
  const auto activeA = spoken(a.active);
  const auto activeB = spoken(b.active);
  // The entrance is drawn in steps: a frame between two of them changes nothing.
  if (activeA != activeB || (activeA && emphasisStep(a.emphasis) != emphasisStep(b.emphasis))) {
    if (activeA) out += activeReach(*activeA, a).toAlignedRect();
    if (activeB) out += activeReach(*activeB, b).toAlignedRect();
  }
  if (a.activeRange == b.activeRange && a.pastEnd == b.pastEnd) return out;
  // The words whose colour changed; only those near the window can show.
  const double reach = Style::kGlowOutset + paint::kBlurPadding;
  const double top = a.offset - a.origin.y() - reach;
  const double bottom = a.offset + a.frameHeight + reach + fontSize_;
  for (std::size_t i = 0; i < n; ++i) {
    const PlacedWord& w = layout_.words[i];
    if (w.y + w.height < top) continue;
    if (w.y > bottom && a.frameHeight > 0) break;
    if (KaraokeMath::role(words_[i], a.activeRange, a.pastEnd) != KaraokeMath::role(words_[i], b.activeRange, b.pastEnd)) {
      out += inkRect(i, a).toAlignedRect();
    }
  }
  return out;
}

void KaraokeFlow::releaseLayer() {
  layer_ = QImage();
  layerStore_ = QImage();
  layerKey_.reset();
}

std::size_t KaraokeFlow::keptBytes() const {
  return static_cast<std::size_t>(layerStore_.sizeInBytes() + wordImage_.sizeInBytes() + glow_.sizeInBytes());
}

QSize KaraokeFlow::layerPixels(qreal dpr) {
  ensureLayout();
  return (QSizeF(std::max(width_, 0.0), layout_.contentHeight + 1) * dpr).toSize();
}

void KaraokeFlow::adoptLayer(QImage layer) {
  if (!layerStore_.isNull() || layer.format() != QImage::Format_ARGB32_Premultiplied) return;
  const QSize needed = layerPixels(layer.devicePixelRatio());
  if (layer.width() < needed.width() || layer.height() < needed.height()) return;
  layer_ = QImage();
  layerStore_ = std::move(layer);
  layerKey_.reset();
}

QRectF KaraokeFlow::layerInkRect(std::size_t i, double shift) const {
  PaintState atTop;
  atTop.offset = shift;
  return inkRect(i, atTop);
}

double KaraokeFlow::layerShift(double offset, qreal dpr) {
  // The part of a device pixel by which the scroll moves the text past a
  // whole one; what is left is a whole number of device pixels.
  const double device = offset * dpr;
  return std::clamp(device - std::floor(device + 1e-6), 0.0, 1.0) / dpr;
}

void KaraokeFlow::drawWords(QPainter& p, const QRegion& region, QPointF at, double offset, const PaintState& s) const {
  const QColor messageColor = paint::color(Style::messageColor());
  const QColor pastColor = s.message ? messageColor : paint::grey(Style::kPastGrey);
  const QColor futureColor = s.message ? messageColor : paint::grey(Style::kFutureGrey);
  const QRect bounds = region.boundingRect();
  // Only the lines that reach the region (their ink with room around it).
  const double room = fontSize_ / 4 + 2;
  const double top = bounds.top() - at.y() + offset - room;
  const double bottom = bounds.bottom() + 1 - at.y() + offset + room;
  p.setFont(regular_);
  for (std::size_t i = 0; i < layout_.words.size(); ++i) {
    const PlacedWord& w = layout_.words[i];
    if (w.y + w.height < top) continue;
    if (w.y > bottom) break;  // lines only go down
    if (s.active && *s.active == i) continue;  // drawn over the layer, with its glow
    if (!region.intersects(wordRect(i, offset).translated(at).adjusted(-room, -room, room, room).toAlignedRect())) continue;
    const auto role = KaraokeMath::role(words_[i], s.activeRange, s.pastEnd);
    p.setPen(role == KaraokeMath::WordRole::past ? pastColor : futureColor);
    const double x = at.x() + w.x + (w.width - Style::kWordSpacing - regularWidths_[i]) / 2;
    p.drawText(QPointF(x, at.y() + w.y - offset + regularAscent_), wordTexts_[i]);
  }
}

void KaraokeFlow::updateLayer(qreal dpr, const PaintState& s) {
  // The whole text, every line, in the colours of the words' roles; the
  // spoken word is left out (the image draws it enlarged, over its glow).
  // The words are raised by the scroll's part of a device pixel, so that
  // the layer copied whole device pixels higher shows each of them where
  // drawing it at the scroll's offset would put it.
  const double shift = layerShift(s.offset, dpr);
  const QSize pixels = layerPixels(dpr);
  const LayerKey key{layoutPasses_, dpr, shift, s.message, s.active, s.activeRange, s.pastEnd};
  const QRect all(0, 0, static_cast<int>(std::ceil(std::max(width_, 0.0))) + 1,
                  static_cast<int>(std::ceil(layout_.contentHeight)) + 2);
  QRegion dirty;
  if (layer_.size() != pixels || layer_.devicePixelRatio() != dpr) {
    layer_ = QImage();
    if (layerStore_.devicePixelRatio() != dpr || layerStore_.width() < pixels.width() ||
        layerStore_.height() < pixels.height()) {
      layerStore_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      layerStore_.setDevicePixelRatio(dpr);
      ++imagesMade_;
    }
    if (!layerStore_.isNull() && !pixels.isEmpty()) {
      layer_ = QImage(layerStore_.bits(), pixels.width(), pixels.height(), layerStore_.bytesPerLine(),
                      QImage::Format_ARGB32_Premultiplied);
      layer_.setDevicePixelRatio(dpr);
    }
    layerKey_.reset();
  }
  if (layer_.isNull()) return;
  if (!layerKey_ || layerKey_->layout != key.layout || layerKey_->dpr != dpr || layerKey_->shift != shift ||
      layerKey_->message != key.message) {
    dirty = all;
    ++layerPaints_;
  } else if (!(*layerKey_ == key)) {
    // A step of the speech changes a word or two: only they are drawn again.
    const LayerKey& was = *layerKey_;
    for (std::size_t i = 0; i < words_.size() && i < layout_.words.size(); ++i) {
      const bool shown = !(was.active && *was.active == i);
      const bool shows = !(key.active && *key.active == i);
      if (shown != shows ||
          KaraokeMath::role(words_[i], was.activeRange, was.pastEnd) != KaraokeMath::role(words_[i], key.activeRange, key.pastEnd)) {
        dirty += layerInkRect(i, shift).toAlignedRect();
      }
    }
  }
  layerKey_ = key;
  if (dirty.isEmpty()) return;
  QPainter p(&layer_);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  const int bandRows = std::max(1, static_cast<int>(paint::kBandRows / std::ceil(dpr)));
  for (const QRect& r : dirty) {
    for (int y = r.top(); y <= r.bottom(); y += bandRows) {
      p.fillRect(QRect(r.left(), y, r.width(), std::min(bandRows, r.bottom() + 1 - y)), Qt::transparent);
    }
  }
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setClipRegion(dirty);
  drawWords(p, dirty, QPointF(0, 0), shift, s);
}

void KaraokeFlow::paint(QImage& img, QSizeF size, qreal dpr, const PaintState& s, const HarnessTheme& theme,
                        const std::optional<QRegion>& changed) {
  ensureLayout();
  updateLayer(dpr, s);
  const QSize pixels = (size * dpr).toSize();
  const QRect all(QPoint(0, 0), size.toSize().expandedTo(QSize(0, 0)) + QSize(1, 1));
  QRegion dirty = changed ? *changed & all : QRegion(all);
  if (img.size() != pixels || img.devicePixelRatio() != dpr || img.format() != QImage::Format_ARGB32_Premultiplied) {
    img = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    dirty = all;
    ++imagesMade_;
  }
  if (img.isNull() || dirty.isEmpty()) return;
  if (dirty == QRegion(all)) ++wholePaints_;

  QPainter p(&img);
  // What changed is cleared and drawn again; whatever reaches into it is
  // drawn, clipped to it. Tall fills and blends go in bands of rows, which
  // the raster engine does at once rather than handing them to its threads.
  const int bandRows = std::max(1, static_cast<int>(paint::kBandRows / std::ceil(dpr)));
  const auto inBands = [&](const QRectF& area, const auto& draw) {
    const QRect r = area.toAlignedRect() & all;
    for (int y = r.top(); y <= r.bottom(); y += bandRows) {
      draw(QRect(r.left(), y, r.width(), std::min(bandRows, r.bottom() + 1 - y)));
    }
  };
  p.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& r : dirty) inBands(r, [&](const QRect& band) { p.fillRect(band, Qt::transparent); });
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QPointF origin = s.origin;
  const double below = size.height() - origin.y();
  const double frameHeight = s.frameHeight > 0 ? std::min(s.frameHeight, below) : below;
  const QRectF frame(origin.x(), origin.y(), std::max(width_, 0.0), frameHeight);

  // The words are cut at the frame's edge, and drawn only where something changed.
  const auto clipToWords = [&] {
    p.setClipRect(frame);
    p.setClipRegion(dirty, Qt::IntersectClip);
  };
  clipToWords();
  // The text's layer, copied the rest of the scroll higher: a whole number
  // of device pixels.
  const double whole = std::round((s.offset - layerShift(s.offset, dpr)) * dpr) / dpr;
  paint::drawInBands(p, QPointF(origin.x(), origin.y() - whole), layer_, QRectF(dirty.boundingRect()) & frame);

  if (s.active && *s.active < layout_.words.size() && dirty.intersects(activeReach(*s.active, s).toAlignedRect())) {
    const std::size_t i = *s.active;
    const double e = emphasisStep(s.emphasis);
    const double scale = emphasisScale(e);
    const QRectF rect = activeRect(i, s, scale);
    QTransform enlarged;
    enlarged.translate(rect.center().x(), rect.center().y());
    enlarged.scale(scale, scale);
    enlarged.translate(-rect.center().x(), -rect.center().y());
    const QImage& glow = glowFor(rect.size(), dpr, theme);
    const double pad = paint::kBlurPadding + Style::kGlowOutset;
    const QSizeF glowSize(rect.width() + 2 * pad, rect.height() + 2 * pad);
    // The soft glow is not cut at the frame's edge; the words are.
    const QRectF glowRect(QPointF(rect.x() - pad, rect.y() - pad), glowSize);
    p.setOpacity(e);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Band by band, each from the rows of the glow's image that reach it
    // (and two more on either side, which the smoothing reads), mapped as
    // the whole image is: the same pixels as one draw of it. The image is
    // clear along its edges, so they need no antialiasing (which would cut
    // every row into several spans and hand them to the drawing threads).
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRectF target = enlarged.mapRect(glowRect);
    const double rowsPerPoint = glow.height() / target.height();
    inBands(target, [&](const QRect& band) {
      const double from = std::max(0.0, std::floor((band.top() - target.top()) * rowsPerPoint) - 2);
      const double to = std::min<double>(glow.height(), std::ceil((band.bottom() + 1 - target.top()) * rowsPerPoint) + 2);
      if (to <= from) return;
      const QRectF source(0, from, glow.width(), to - from);
      const QRectF part(glowRect.x(), glowRect.y() + from * glowRect.height() / glow.height(), glowRect.width(),
                        (to - from) * glowRect.height() / glow.height());
      p.setClipRegion(dirty & band);
      p.setTransform(enlarged);
      p.drawImage(part, glow, source);
      p.resetTransform();
    });
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(1);
    // The word in the accent gradient: its letters drawn in one colour into
    // an image of their own (kept from word to word), the gradient kept
    // where they are, and the image laid on. Drawn with a gradient pen, every
    // letter would be blended span by span and handed to the drawing threads.
    // The image stands on whole device pixels, so the letters fall on the
    // same fractions of a pixel as drawn in place.
    const double room = fontSize_ / 4 + 2;
    const QRectF ink = enlarged.mapRect(rect).adjusted(-room, -room, room, room);
    const QRect box = QRectF(ink.topLeft() * dpr, ink.size() * dpr).toAlignedRect();
    const QPointF corner = QPointF(box.topLeft()) / dpr;
    const auto fraction = [](double v) { return v - std::floor(v); };
    const WordKey wordKey{layoutPasses_, i, scale, dpr, fraction(rect.x() * dpr), fraction(rect.y() * dpr),
                          theme.accentStart, theme.accentEnd};
    // The same word at the same size on the same fractions of a pixel: the
    // image made for it before is laid on again.
    const bool made = wordKey_ == wordKey && wordImage_.size() == box.size();
    if (!made && (wordImage_.size() != box.size() || wordImage_.devicePixelRatio() != dpr)) {
      wordImage_ = QImage(box.size(), QImage::Format_ARGB32_Premultiplied);
      wordImage_.setDevicePixelRatio(dpr);
    }
    wordKey_ = wordKey;
    if (made) {
      clipToWords();
      p.drawImage(corner, wordImage_);
    } else if (!wordImage_.isNull()) {
      wordImage_.fill(Qt::transparent);
      QPainter wp(&wordImage_);
      wp.setRenderHint(QPainter::Antialiasing);
      wp.setRenderHint(QPainter::TextAntialiasing);
      const QTransform placed = enlarged * QTransform::fromTranslate(-corner.x(), -corner.y());
      wp.setTransform(placed);
      wp.setFont(bold_);
      wp.setPen(Qt::white);
      wp.drawText(QPointF(rect.x(), rect.y() + boldAscent_), wordTexts_[i]);
      QLinearGradient g(rect.topLeft(), rect.topRight());
      g.setColorAt(0, paint::color(theme.accentStart));
      g.setColorAt(1, paint::color(theme.accentEnd));
      wp.setCompositionMode(QPainter::CompositionMode_SourceIn);
      wp.fillRect(placed.inverted().mapRect(QRectF(QPointF(0, 0), QSizeF(box.size()) / dpr)), g);
      wp.end();
      clipToWords();
      p.drawImage(corner, wordImage_);
    }
  }

  // Above the text there is only the glow, spread into the room the image
  // gives it there: it fades out towards the image's top instead of ending
  // in a straight edge.
  if (origin.y() > 0) {
    p.setClipRegion(dirty);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const QRectF room(0, 0, size.width(), origin.y());
    QLinearGradient g(room.topLeft(), room.bottomLeft());
    g.setColorAt(0, QColor(0, 0, 0, 0));
    g.setColorAt(1, QColor(0, 0, 0, 255));
    p.fillRect(room, g);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }

  if (s.fade) {
    p.setClipRegion(dirty);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const double frameBottom = origin.y() + frameHeight;
    const QRectF band(0, frameBottom - Style::kFadeBand, size.width(), Style::kFadeBand);
    QLinearGradient g(band.topLeft(), band.bottomLeft());
    g.setColorAt(0, QColor(0, 0, 0, 255));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(band, g);
    inBands(QRectF(0, frameBottom, size.width(), size.height() - frameBottom),
            [&](const QRect& rows) { p.fillRect(rows, QColor(0, 0, 0, 0)); });
  }
}

}  // namespace murla
