#include "captions/karaoke_flow.h"

#include "captions/paint_util.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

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
  const QFontMetricsF regular(regularFont());
  const QFontMetricsF bold(activeFont());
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

QImage KaraokeFlow::render(QSizeF size, qreal dpr, const PaintState& s, const HarnessTheme& theme) {
  ensureLayout();
  QImage img((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  if (img.isNull()) return img;

  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont regular = regularFont();
  const QFont bold = activeFont();
  const double ascent = QFontMetricsF(regular).ascent();
  const double boldAscent = QFontMetricsF(bold).ascent();
  const QColor messageColor = paint::color(Style::messageColor());
  const QColor pastColor = s.message ? messageColor : paint::grey(Style::kPastGrey);
  const QColor futureColor = s.message ? messageColor : paint::grey(Style::kFutureGrey);
  // The glow reaches this far beyond a word, so words just outside still count.
  const double reach = Style::kGlowOutset + paint::kBlurPadding;
  const double top = s.offset - reach;
  const double bottom = s.offset + size.height() + reach;
  const double frameHeight = s.frameHeight > 0 ? std::min(s.frameHeight, size.height()) : size.height();
  const QRectF frame(0, 0, size.width(), frameHeight);

  p.setClipRect(frame);
  p.setFont(regular);
  for (std::size_t i = 0; i < layout_.words.size(); ++i) {
    const PlacedWord& w = layout_.words[i];
    if (w.y + w.height < top) continue;
    if (w.y > bottom) break;  // lines only go down
    if (s.active && *s.active == i) continue;  // drawn last, on top
    const auto role = KaraokeMath::role(words_[i], s.activeRange, s.pastEnd);
    p.setPen(role == KaraokeMath::WordRole::past ? pastColor : futureColor);
    const double x = w.x + (w.width - Style::kWordSpacing - regularWidths_[i]) / 2;
    p.drawText(QPointF(x, w.y - s.offset + ascent), wordTexts_[i]);
  }

  if (s.active && *s.active < layout_.words.size()) {
    const std::size_t i = *s.active;
    const PlacedWord& w = layout_.words[i];
    const double textW = boldWidths_[i];
    QRectF rect(w.x + (w.width - Style::kWordSpacing - textW) / 2, w.y - s.offset, textW, w.height);
    const double e = std::clamp(s.emphasis, 0.0, 1.0);
    p.save();
    const double scale = 1 + (Style::kActiveScale - 1) * e;
    rect.translate(insideShift(rect, scale, size.width()), 0);
    p.translate(rect.center());
    p.scale(scale, scale);
    p.translate(-rect.center());
    const QImage& glow = glowFor(rect.size(), dpr, theme);
    const double pad = paint::kBlurPadding + Style::kGlowOutset;
    p.setOpacity(e);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF glowSize(rect.width() + 2 * pad, rect.height() + 2 * pad);
    // The soft glow is not cut at the frame's edge; the words are.
    p.setClipping(false);
    p.drawImage(QRectF(QPointF(rect.x() - pad, rect.y() - pad), glowSize), glow);
    p.setClipping(true);
    p.setOpacity(1);
    QLinearGradient g(rect.topLeft(), rect.topRight());
    g.setColorAt(0, paint::color(theme.accentStart));
    g.setColorAt(1, paint::color(theme.accentEnd));
    p.setFont(bold);
    p.setPen(QPen(QBrush(g), 1));
    p.drawText(QPointF(rect.x(), rect.y() + boldAscent), wordTexts_[i]);
    p.restore();
  }

  if (s.fade) {
    p.setClipping(false);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const QRectF band(0, frameHeight - Style::kFadeBand, size.width(), Style::kFadeBand);
    QLinearGradient g(band.topLeft(), band.bottomLeft());
    g.setColorAt(0, QColor(0, 0, 0, 255));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(band, g);
    p.fillRect(QRectF(0, frameHeight, size.width(), size.height() - frameHeight), QColor(0, 0, 0, 0));
  }
  return img;
}

}  // namespace murla
