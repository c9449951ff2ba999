#include "integrations/brand_kit.h"

#include "core/brand_palette.h"
#include "platform/focus_ring.h"
#include "platform/svg_image.h"
#include "platform/window_placement.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <QHash>

#include <algorithm>
#include <cmath>
#include <vector>

// Resources compiled into a static library are registered by hand.
static void initSheetIcons() { Q_INIT_RESOURCE(sheet_icons); }

namespace murla::integrations {

namespace {

// On a widget made a link by makeLink().
constexpr char kLinkProperty[] = "murlaLink";

// A soft glow around `shape`: a few widening, fading outlines of it.
void paintGlow(QPainter& p, const QPainterPath& shape, const QColor& color, double opacity, double radius) {
  p.save();
  p.setBrush(Qt::NoBrush);
  const int rings = 6;
  for (int i = rings; i >= 1; --i) {
    QColor c = color;
    c.setAlphaF(opacity * 0.5 / rings * (1.0 - static_cast<double>(i - 1) / rings));
    p.setPen(QPen(c, radius * i / rings * 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(shape);
  }
  p.restore();
}

QString monoFamily() {
  const QStringList families = QFontDatabase::families();
  for (const char* family : {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"})
    if (families.contains(QString::fromLatin1(family))) return QString::fromLatin1(family);
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

void paintText(QPainter& p, const QRectF& rect, const QString& text, const QFont& font, const QColor& color) {
  p.setFont(font);
  p.setPen(color);
  p.drawText(rect, Qt::AlignCenter, text);
}

}  // namespace

QColor grey(double level, double alpha) { return QColor::fromRgbF(level, level, level, alpha); }

QColor toColor(const Rgb& rgb, double alpha) {
  return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green), static_cast<float>(rgb.blue),
                          static_cast<float>(rgb.alpha * alpha));
}

QLinearGradient gradientOver(const LinearGradient& gradient, const QRectF& rect) {
  QLinearGradient out = gradient.direction == LinearGradient::Direction::LeadingToTrailing
                            ? QLinearGradient(rect.topLeft(), rect.topRight())
                            : QLinearGradient(rect.topLeft(), rect.bottomLeft());
  const std::size_t n = gradient.colors.size();
  for (std::size_t i = 0; i < n; ++i)
    out.setColorAt(n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1), toColor(gradient.colors[i]));
  return out;
}

QFont sheetFont(int pixels, QFont::Weight weight) {
  QFont font(QApplication::font().family());
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

QFont monoFont(int pixels, QFont::Weight weight) {
  QFont font(monoFamily());
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

namespace {

void styleLabel(QLabel* label, const QString& text, const QFont& font, const QColor& color, bool wrap) {
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  label->setWordWrap(wrap);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  label->setPalette(palette);
}

}  // namespace

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wrap) {
  auto* label = new QLabel;
  styleLabel(label, text, font, color, wrap);
  return label;
}

namespace {

// A command is never wrapped within itself ("tts on --" / "source <name>"):
// its spaces become no-break spaces and a word joiner stands between its
// other characters, so a line breaks only before or after it.
QString keptWhole(const QString& code) {
  QString whole;
  for (qsizetype i = 0; i < code.size(); ++i) {
    const QChar c = code[i];
    if (i > 0 && c != QLatin1Char(' ') && code[i - 1] != QLatin1Char(' ') && !c.isLowSurrogate())
      whole += QChar(0x2060);
    whole += c == QLatin1Char(' ') ? QChar(0x00A0) : c;
  }
  return whole;
}

}  // namespace

QLabel* makeCodeLabel(const std::string& literal, int pixels, const QColor& color) {
  // Back-quoted runs become inline code, kept on one line; everything else
  // stays plain text.
  QString html;
  bool code = false;
  for (const QString& part : qs(literal).split(QLatin1Char('`'))) {
    if (code)
      html += QStringLiteral("<span style=\"font-family:'%1'\">%2</span>").arg(monoFamily(), keptWhole(part).toHtmlEscaped());
    else
      html += part.toHtmlEscaped();
    code = !code;
  }
  QLabel* label = makeLabel(QString(), sheetFont(pixels), color);
  label->setTextFormat(Qt::RichText);
  label->setText(html);
  return label;
}

QLabel* makeSelectable(const QString& text, const QFont& font, const QColor& color) {
  auto* label = new QLabel;
  label->setContentsMargins(4, 2, 4, 2);
  styleLabel(label, text, font, color, false);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A Tab stop too (the label itself would take the focus only from a
  // click): the keyboard reaches the commands to select and copy them.
  label->setFocusPolicy(Qt::StrongFocus);
  label->setCursor(Qt::IBeamCursor);
  return label;
}

void paintIcon(QPainter& p, const QString& name, const QRectF& box, const QColor& color) {
  // Rendered once per name, pixel size and colour, then kept.
  static const bool registered = (initSheetIcons(), true);
  (void)registered;
  static QHash<QString, QImage> rendered;
  const double scale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QSize pixels(static_cast<int>(std::ceil(box.width() * scale)), static_cast<int>(std::ceil(box.height() * scale)));
  const QString key = name + QLatin1Char('@') + QString::number(pixels.width()) + QLatin1Char('x') +
                      QString::number(pixels.height()) + QLatin1Char('#') + QString::number(color.isValid() ? color.rgba() : 0u);
  QImage& image = rendered[key];
  if (image.isNull()) {
    image = platform::svgImage(QStringLiteral(":/murla/sheet-icons/") + name, pixels);
    if (image.isNull()) {
      image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
    }
    if (color.isValid()) {
      QPainter painter(&image);
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), color);
    }
    image.setDevicePixelRatio(scale);
  }
  p.drawImage(box, image);
}

void paintGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& color) {
  switch (glyph) {
    case Glyph::waveform: return paintIcon(p, QStringLiteral("waveform.svg"), box, color);
    case Glyph::phone: return paintIcon(p, QStringLiteral("iphone.svg"), box, color);
    case Glyph::key: return paintIcon(p, QStringLiteral("key.svg"), box, color);
    case Glyph::terminal: return paintIcon(p, QStringLiteral("terminal.svg"), box, color);
  }
}

// ------------------------------------------------------------ BrandHeader

BrandHeader::BrandHeader(Glyph glyph, QWidget* parent) : QWidget(parent), glyph_(glyph) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize BrandHeader::sizeHint() const { return {200, 36}; }

void BrandHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(4, (height() - 28) / 2.0, 28, 28);
  QPainterPath disc;
  disc.addEllipse(circle);
  paintGlow(p, disc, toColor(murlaBrandGlowColor()), 0.55, 9);
  p.fillPath(disc, gradientOver(murlaAccentGradient(), circle));
  paintGlyph(p, glyph_, circle.adjusted(7.5, 7.5, -7.5, -7.5), toColor(murlaInkOnAccent()));

  const QFont font = sheetFont(14, QFont::DemiBold);
  QPainterPath word;
  const QFontMetricsF metrics(font);
  const double x = circle.right() + 10;
  const double baseline = height() / 2.0 + (metrics.ascent() - metrics.descent()) / 2.0;
  word.addText(QPointF(x, baseline), font, QStringLiteral("Murla"));
  p.fillPath(word, gradientOver(murlaAccentGradient(), word.boundingRect()));
}

// ------------------------------------------------------------ GradientText

GradientText::GradientText(QString text, QFont font, double tracking, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(std::move(font)), tracking_(tracking) {
  font_.setLetterSpacing(QFont::AbsoluteSpacing, tracking_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void GradientText::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

QSize GradientText::sizeHint() const {
  const QFontMetricsF metrics(font_);
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 2,
               static_cast<int>(std::ceil(metrics.height())));
}

void GradientText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetricsF metrics(font_);
  const double width = metrics.horizontalAdvance(text_);
  const double x = (this->width() - width) / 2.0;
  QPainterPath path;
  path.addText(QPointF(x, (height() + metrics.ascent() - metrics.descent()) / 2.0), font_, text_);
  p.fillPath(path, gradientOver(murlaAccentGradient(), path.boundingRect()));
}

// ------------------------------------------------------------ buttons

SheetButton::SheetButton(const QString& title, const QFont& font, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFont(font);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  platform::setFocusMark(this, {platform::FocusMark::Shape::own});
}

void SheetButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy_) setDown(false);
  update();
}

bool SheetButton::hitButton(const QPoint& pos) const { return !busy_ && QAbstractButton::hitButton(pos); }

void SheetButton::keyPressEvent(QKeyEvent* event) {
  if (busy_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
    event->accept();  // taken, and nothing done
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

double SheetButton::fade() const { return isEnabled() && !busy_ ? 1.0 : 0.45; }

BrandedButton::BrandedButton(const QString& title, QWidget* parent)
    : SheetButton(title, sheetFont(13, QFont::DemiBold), parent) {}

QSize BrandedButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text()) + 28, metrics.height() + 16);
}

void BrandedButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  QPainterPath shape;
  shape.addRoundedRect(r, 8, 8);
  paintGlow(p, shape, toColor(murlaBrandGlowColor()), 0.45, 4);
  p.setOpacity(fade() * (isDown() ? 0.85 : 1.0));
  p.fillPath(shape, gradientOver(murlaAccentGradient(), r));
  paintText(p, r, text(), font(), toColor(murlaInkOnAccent()));
  if (platform::showsFocusMark(this)) {
    p.setOpacity(1.0);
    platform::paintFocusRing(p, r.adjusted(2, 2, -2, -2), 6, toColor(murlaInkOnAccent()));
  }
}

GhostButton::GhostButton(const QString& title, QWidget* parent, bool destructive)
    : SheetButton(title, sheetFont(13, QFont::Medium), parent), destructive_(destructive) {}

QSize GhostButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text()) + 24, metrics.height() + 14);
}

void GhostButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setOpacity(fade());
  p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.07), 1));
  p.setBrush(QColor::fromRgbF(1, 1, 1, isDown() ? 0.12 : 0.06));
  p.drawRoundedRect(r, 8, 8);
  paintText(p, r, text(), font(), destructive_ ? failureRed() : grey(0.85));
  if (platform::showsFocusMark(this)) {
    p.setOpacity(1.0);
    platform::paintFocusRing(p, QRectF(rect()), 8.5, toColor(murlaAccentColors().front()));
  }
}

// ------------------------------------------------------------ badges

SuccessBadge::SuccessBadge(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
  setFixedSize(sizeHint());
}

QSize SuccessBadge::sizeHint() const {
  const int margin = static_cast<int>(std::ceil(diameter_ * 0.35));
  return {diameter_ + 2 * margin, diameter_ + 2 * margin};
}

void SuccessBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double d = diameter_;
  const QRectF circle((width() - d) / 2.0, (height() - d) / 2.0, d, d);
  QPainterPath disc;
  disc.addEllipse(circle);
  paintGlow(p, disc, toColor(murlaBrandGlowColor()), 0.55, d * 0.35);
  p.fillPath(disc, gradientOver(murlaAccentGradient(), circle));
  const double inset = d * 0.27;
  paintIcon(p, QStringLiteral("checkmark.svg"), circle.adjusted(inset, inset, -inset, -inset), toColor(murlaInkOnAccent()));
}

CheckCircle::CheckCircle(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
  setFixedSize(sizeHint());
}

QSize CheckCircle::sizeHint() const { return {diameter_, diameter_}; }

void CheckCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn as shipped: the green disc and the white check.
  paintIcon(p, QStringLiteral("checkmark-circle.svg"), QRectF(rect()), QColor());
}

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setFixedSize(sizeHint());
  timer_->setInterval(80);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

QSize Spinner::sizeHint() const { return {16, 16}; }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  for (int i = 0; i < 12; ++i) {
    const double angle = (i * 30.0 - 90.0) * M_PI / 180.0;
    const double fade = static_cast<double>((i - step_ + 12) % 12) / 12.0;
    p.setPen(QPen(grey(0.85, 0.25 + 0.75 * fade), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(std::cos(angle) * 3.5, std::sin(angle) * 3.5),
               c + QPointF(std::cos(angle) * 7, std::sin(angle) * 7));
  }
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

// ------------------------------------------------------------ well and terminal block

namespace {
void paintWell(QPainter& p, const QRectF& r) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.06), 1));
  p.setBrush(QColor::fromRgbF(0, 0, 0, 0.4));
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}
}  // namespace

Well::Well(int inset, QWidget* parent) : QFrame(parent), content_(new QVBoxLayout(this)) {
  content_->setContentsMargins(inset, inset, inset, inset);
  content_->setSpacing(4);
}

void Well::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintWell(p, QRectF(rect()));
}

TerminalBlock::TerminalBlock(int minHeight, int maxHeight, QWidget* parent)
    : QPlainTextEdit(parent), minHeight_(minHeight), maxHeight_(maxHeight) {
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setFont(monoFont(11));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Focus (and a caret) only once the user clicks into the text: the
  // window's first focus goes to its buttons.
  setFocusPolicy(Qt::ClickFocus);
  document()->setDocumentMargin(10);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Text, grey(0.86));
  palette.setColor(QPalette::Base, Qt::transparent);
  setPalette(palette);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(minHeight_);
}

void TerminalBlock::setTextKeepingPosition(const QString& text) {
  if (text == toPlainText()) return;
  const int at = verticalScrollBar()->value();
  setPlainText(text);
  fitHeight();
  verticalScrollBar()->setValue(at);
}

void TerminalBlock::fitHeight() {
  const QFontMetricsF metrics(font());
  const double lines = document()->documentLayout() ? document()->size().height() : 1;
  const int wanted = static_cast<int>(std::ceil(lines * metrics.lineSpacing() + 2 * document()->documentMargin()));
  const int height = std::clamp(wanted, minHeight_, maxHeight_);
  if (height != this->height()) setFixedHeight(height);
}

void TerminalBlock::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  fitHeight();
}

void TerminalBlock::paintEvent(QPaintEvent* event) {
  {
    QPainter p(viewport());
    paintWell(p, QRectF(viewport()->rect()));
  }
  QPlainTextEdit::paintEvent(event);
}

// ------------------------------------------------------------ the window

SheetWindow::SheetWindow(Glyph glyph, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString());
  setFixedWidth(kWidth);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, grey(0.06));
  setPalette(palette);
  outer_ = new QVBoxLayout(this);
  // The body's scroll bar stands in the right margin, so the body is as wide
  // whether it scrolls or not.
  outer_->setContentsMargins(24, 24, 24 - kScrollLane, 24);
  outer_->setSpacing(18);
  outer_->setSizeConstraint(QLayout::SetNoConstraint);
  outer_->addWidget(new BrandHeader(glyph));
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A Tab stop of its own only while the body scrolls (its arrow and page
  // keys then bring what lies between the controls into view).
  scroll_->setFocusPolicy(Qt::NoFocus);
  QScrollBar* bar = scroll_->verticalScrollBar();
  bar->setStyleSheet(platform::scrollLaneStyle(kScrollLane));
  bar->setEnabled(false);
  QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar, scroll = scroll_](int min, int max) {
    bar->setEnabled(max > min);
    scroll->setFocusPolicy(max > min ? Qt::StrongFocus : Qt::NoFocus);
  });
  scroll_->viewport()->setAutoFillBackground(false);
  outer_->addWidget(scroll_, 1);
  // A control that takes the focus comes into view, however it took it (Tab
  // scrolls to it by itself; the window's opening focus and a new view's do
  // not).
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && body_ && body_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now);
  });
  // The buttons draw their own mark; the body, the commands and the fields
  // carry the window's, in the accent over the dark panel.
  platform::markFocusIn(this, toColor(murlaAccentColors().front()));
}

namespace {

// The body's buttons in the order Tab visits them.
std::vector<QAbstractButton*> focusableButtons(QWidget* body) {
  std::vector<QAbstractButton*> buttons;
  for (QWidget* w = body ? body->nextInFocusChain() : nullptr; w && w != body; w = w->nextInFocusChain()) {
    if (!body->isAncestorOf(w)) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(w); button && (button->focusPolicy() & Qt::TabFocus))
      buttons.push_back(button);
  }
  return buttons;
}

// The first control of `body` that Tab reaches, `skip` aside: the view
// starts where a reader does, so Tab then follows the reading order (the
// commands shown above the buttons come before them). A link leads out of
// the window and is not where a view starts: the focus lands on it only
// when the view has nothing else.
QWidget* firstControl(QWidget* body, const QWidget* skip) {
  QWidget* link = nullptr;
  for (QWidget* w = body ? body->nextInFocusChain() : nullptr; w && w != body; w = w->nextInFocusChain()) {
    if (!body->isAncestorOf(w) || w == skip || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || w->isHidden())
      continue;
    if (!w->property(kLinkProperty).toBool()) return w;
    if (!link) link = w;
  }
  return link;
}

bool pressable(QAbstractButton* button) {
  if (!button || !button->isEnabled() || !button->isVisible()) return false;
  const auto* ours = dynamic_cast<const SheetButton*>(button);
  return !ours || ours->pressable();
}

}  // namespace

QVBoxLayout* SheetWindow::resetBody(int spacing) {
  // The new body gets the focus where the user had put it in the old one.
  QWidget* focused = focusWidget();
  if (!body_ || !focused || !body_->isAncestorOf(focused) || focused == autoFocused_) {
    focusToSettle_ = FocusRole::first;
  } else if (focused == defaultButton_) {
    focusToSettle_ = FocusRole::defaultButton;
  } else if (focused == cancelButton_) {
    focusToSettle_ = FocusRole::cancelButton;
  } else {
    const auto buttons = focusableButtons(body_);
    const auto at = std::find(buttons.begin(), buttons.end(), focused);
    focusToSettle_ = at == buttons.end() ? FocusRole::first : FocusRole::button;
    focusedButton_ = static_cast<int>(at - buttons.begin());
  }
  // Taken out rather than replaced, which would delete it at once: this may
  // run from a click on one of its buttons.
  if (QWidget* old = scroll_->takeWidget()) {
    old->hide();
    old->deleteLater();
  }
  // Goes into the scroll area when it is fitted: a widget added to one on
  // screen would show its children only on a later turn of the event loop,
  // and a layout leaves hidden widgets out of its size.
  body_ = new QWidget(scroll_);
  auto* layout = new QVBoxLayout(body_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  defaultButton_ = nullptr;
  cancelButton_ = nullptr;
  return layout;
}

void SheetWindow::settleFocus() {
  if (!focusToSettle_ || !body_) return;
  const FocusRole role = *focusToSettle_;
  focusToSettle_.reset();
  // By itself the focus lands on a button that only cancels only where the
  // view has nothing else (an installation runs).
  const auto firstOwn = [this] {
    QWidget* own = firstControl(body_, cancelButton_ != defaultButton_ ? cancelButton_ : nullptr);
    return own ? own : cancelButton_.data();
  };
  QWidget* target = nullptr;
  bool ownChoice = false;  // not where the user had the focus
  switch (role) {
    case FocusRole::first:
      target = firstOwn();
      ownChoice = true;
      break;
    case FocusRole::defaultButton:
      // A step the default button started may have no default of its own.
      target = defaultButton_;
      ownChoice = !target;
      if (!target) target = firstOwn();
      break;
    case FocusRole::cancelButton: target = cancelButton_ ? cancelButton_.data() : firstOwn(); break;
    case FocusRole::button: {
      const auto buttons = focusableButtons(body_);
      if (!buttons.empty())
        target = buttons[static_cast<std::size_t>(std::clamp(focusedButton_, 0, int(buttons.size()) - 1))];
      break;
    }
  }
  autoFocused_ = ownChoice ? target : nullptr;
  // In a window that is not active yet this is where its focus will be.
  // With no control to focus, the window keeps the focus itself: Qt would
  // hand it to the first control when the window becomes active.
  if (target) {
    target->setFocus(Qt::OtherFocusReason);
  } else {
    setFocus(Qt::OtherFocusReason);
  }
}

int SheetWindow::contentHeight() {
  if (!body_) return 0;
  if (scroll_->widget() != body_) {
    scroll_->setWidget(body_);
    body_->setAutoFillBackground(false);  // the window's panel shows through
  }
  QLayout* layout = body_->layout();
  layout->activate();
  const QMargins margins = outer_->contentsMargins();
  const int bodyWidth = kWidth - margins.left() - margins.right() - kScrollLane;
  const int bodyHeight = layout->hasHeightForWidth() ? layout->totalHeightForWidth(bodyWidth)
                                                     : layout->totalSizeHint().height();
  if (bodyHeight <= 0) return 0;
  return aroundBody() + bodyHeight;
}

int SheetWindow::aroundBody() const {
  const QMargins margins = outer_->contentsMargins();
  return margins.top() + margins.bottom() + outer_->itemAt(0)->sizeHint().height() + outer_->spacing();
}

void SheetWindow::fit() {
  const int needed = contentHeight();
  settleFocus();
  if (needed <= 0) return;
  const int around = aroundBody();
  const int bodyHeight = needed - around;
  // As tall as the content where the screen has room, else the body scrolls
  // (never below a few lines of it).
  const int least = std::min(bodyHeight, kLeastBody);
  scroll_->setMinimumHeight(least);
  int height = needed;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    height = platform::placeInside(screen->availableGeometry(), QSize(kWidth, height), around + least,
                                   screen->devicePixelRatio())
                 .height();
  const bool resized = height != this->height();
  setFixedHeight(height);
  // Content that changes after the sheet shows (a check ends, a code comes)
  // changes its height: placed again on its new size, unless the user has
  // moved it.
  if (resized && placedByUs_) place();
}

void SheetWindow::place() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QPoint frameAt =
      platform::placeInside(screen->availableGeometry(), size(), height(), screen->devicePixelRatio()).topLeft();
  // On the screen, moving the widget would place its content where the
  // frame should go: the frame is placed instead. A sheet that grows from
  // its show event is not on the screen yet, and its window maps where the
  // widget stands: both are placed.
  const bool mapped = windowHandle() && windowHandle()->isVisible();
  if (!mapped) move(frameAt);
  if (isVisible() && windowHandle()) windowHandle()->setFramePosition(frameAt);
}

void SheetWindow::present() {
  fit();
  placedByUs_ = true;
  place();
  show();
  raise();
  activateWindow();
}

void SheetWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), gradientOver(murlaPanelBackground(), QRectF(rect())));
  QRadialGradient glow(QPointF(width() * 0.06, height() * -0.05), 320);
  glow.setColorAt(8.0 / 320.0, toColor(murlaBrandGlowColor(), 0.13));
  glow.setColorAt(1.0, toColor(murlaBrandGlowColor(), 0.0));
  p.fillRect(rect(), glow);
}

void SheetWindow::keyPressEvent(QKeyEvent* event) {
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    // The focused button, as a Linux user expects; the default one where no
    // button has the focus. A busy one takes the key and does nothing.
    auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
    QAbstractButton* target = focused && isAncestorOf(focused) ? focused : defaultButton_.data();
    if (target) {
      // A held Return presses once: its repeats would press what the
      // first one's view put the focus on (Cancel of an installation).
      if (pressable(target) && !event->isAutoRepeat()) target->click();
      return;
    }
  }
  if (plain && event->key() == Qt::Key_Escape && pressable(cancelButton_)) {
    cancelButton_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SheetWindow::mousePressEvent(QMouseEvent* event) {
  // Only presses that no control took reach the window: its background.
  if (event->button() == Qt::LeftButton && windowHandle()) {
    placedByUs_ = false;
    windowHandle()->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(event);
}

void SheetWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    if (onClosed) onClosed();
  }
  event->accept();
}

// ------------------------------------------------------------ helpers

QWidget* makeRow(std::initializer_list<QWidget*> items, int spacing) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* item : items) {
    if (item)
      layout->addWidget(item, 0, Qt::AlignVCenter);
    else
      layout->addStretch(1);
  }
  return row;
}

QColor failureRed() { return QColor::fromRgbF(1.0, 0.45, 0.45); }

QLabel* flowTitle(const QString& text) { return makeLabel(text, sheetFont(17, QFont::DemiBold), Qt::white); }

QLabel* flowText(const QString& text) { return makeLabel(text, sheetFont(13), grey(0.66)); }

QWidget* makeConfirmation(const QString& title, const QString& note) {
  auto* texts = new QWidget;
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(flowTitle(title));
  column->addWidget(makeLabel(note, sheetFont(12), grey(0.66)));
  // The texts take the row's width, so they wrap only when they must.
  texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return makeRow({new CheckCircle(22), texts}, 10);
}

void copyToClipboard(const std::string& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(text), QClipboard::Clipboard);
}

void openUrl(const std::string& url) {
  const QUrl parsed(qs(url), QUrl::StrictMode);
  if (parsed.isValid() && !parsed.scheme().isEmpty()) QDesktopServices::openUrl(parsed);
}

namespace {

// What turns a widget into a link: its clicks and activation keys.
class LinkActivation final : public QObject {
 public:
  LinkActivation(QWidget* link, std::function<void()> open) : QObject(link), open_(std::move(open)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto* link = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::MouseButtonRelease) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton || !link->rect().contains(mouse->position().toPoint())) return false;
      open_();
      return true;
    }
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
      const int k = key->key();
      if (!plain || (k != Qt::Key_Return && k != Qt::Key_Enter && k != Qt::Key_Space && k != Qt::Key_Select))
        return false;
      if (!key->isAutoRepeat()) open_();
      return true;  // taken: the window's default button is not pressed
    }
    return false;
  }

 private:
  std::function<void()> open_;
};

}  // namespace

void makeLink(QWidget* widget, std::function<void()> open) {
  widget->setProperty(kLinkProperty, true);
  widget->setCursor(Qt::PointingHandCursor);
  widget->setFocusPolicy(Qt::StrongFocus);
  widget->installEventFilter(new LinkActivation(widget, std::move(open)));
}

}  // namespace murla::integrations
