/*
 * Turns dictation states into a small pill window and paints it. update() picks a phase and sets
 * it on the shared model; the model's change callback then restarts the pill's animation timers
 * and asks for a repaint, and paintEvent() reads phase, theme and hint from the model again. The
 * outer window handles position, fading and the error timeout, the inner view handles drawing and
 * clicks. One animation serves both fade directions, with fadingOut_ telling them apart. The
 * window is placed before it is faded in, so it does not appear at its old spot.
 */
#include "dictation/dictation_overlay.h"

#include "core/notification_center.h"
#include "core/text.h"
#include "platform/atspi_caret.h"
#include "platform/dispatch.h"
#include "platform/svg_image.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>

// Resources compiled into a static library are registered by hand.
static void initDictationIcons() { Q_INIT_RESOURCE(dictation_icons); }

namespace murla::dictation {

namespace {

QColor colorOf(const Rgb& c, double opacity = 1.0) { return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha * opacity); }

QLinearGradient gradientOf(const LinearGradient& g, const QRectF& r) {
  QLinearGradient out = g.direction == LinearGradient::Direction::TopToBottom ? QLinearGradient(r.topLeft(), r.bottomLeft())
                                                                             : QLinearGradient(r.topLeft(), r.topRight());
  // Stops are spread evenly, so three colours land at 0, 0.5 and 1. A single colour goes to 0
  // directly, because the division would be 0 by 0.
  for (std::size_t i = 0; i < g.colors.size(); ++i)
    out.setColorAt(g.colors.size() == 1 ? 0.0 : double(i) / double(g.colors.size() - 1), colorOf(g.colors[i]));
  return out;
}

// A bundled glyph tinted with `color`.
QImage glyph(const std::string& name, int size, const QColor& color) {
  // The static makes the registration run once, at the first glyph. It goes through a function at
  // global scope because Q_INIT_RESOURCE cannot be used inside a namespace.
  static const bool ready = (initDictationIcons(), true);
  (void)ready;
  QImage image = platform::svgImage(QString(":/murla/icons/pill-%1.svg").arg(QString::fromStdString(name)), QSize(size, size));
  // An icon that cannot be loaded becomes a transparent image of the same size: the painter below
  // still has something valid to draw on, and the circle just stays empty.
  if (image.isNull()) {
    image = QImage(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
  }
  QPainter p(&image);
  // SourceIn keeps the fill only where the image already has alpha, so the icon gives the shape
  // and its own colours are lost.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color);
  return image;
}

// Sized in pixels, not points, because the text has to fit rectangles that are laid out in fixed
// pixels.
QFont pillFont(int px, QFont::Weight weight, bool mono = false) {
  QFont f(mono ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

}  // namespace

DictationPillView::DictationPillView(DictationPillModel& model, QWidget* parent)
    : QWidget(parent), model_(model), barTimer_(new QTimer(this)), dotTimer_(new QTimer(this)) {
  MURLA_ASSERT_MAIN_THREAD();
  setAttribute(Qt::WA_TranslucentBackground);
  barTimer_->setInterval(160);
  dotTimer_->setInterval(320);
  QObject::connect(barTimer_, &QTimer::timeout, this, [this] {
    // Each height falls between 0.32 and 1; on the 12-pixel line used in paintEvent() that is 3.84
    // to 12 pixels.
    for (double& h : heights_) h = 0.32 + 0.68 * QRandomGenerator::global()->generateDouble();
    QWidget::update();
  });
  QObject::connect(dotTimer_, &QTimer::timeout, this, [this] {
    dot_ = (dot_ + 1) % 3;
    QWidget::update();
  });
  // The callback holds a plain `this`, so the model must not report a change once the view is
  // gone.
  model_.onChange = [this] { phaseChanged(); };
}

void DictationPillView::phaseChanged() {
  const PillPhase::Kind kind = model_.phase().kind;
  // A change within the same kind, such as one error replacing another, leaves the timers alone
  // and only repaints.
  if (kind != shownKind_) {
    // Entering a phase starts its animation from the beginning.
    barTimer_->stop();
    dotTimer_->stop();
    heights_ = kInitialHeights;
    dot_ = 0;
    // Both timers were stopped above, so at most one runs; idle and error start neither.
    if (kind == PillPhase::Kind::recording) barTimer_->start();
    if (kind == PillPhase::Kind::transcribing) dotTimer_->start();
    shownKind_ = kind;
  }
  QWidget::update();
}

namespace {

// A dark glass, a glow of the agent's colour, a light rim and a fine dark
// edge.
void paintGlass(QPainter& p, const QRectF& r, const HarnessTheme& theme) {
  QPainterPath shape;
  shape.addRoundedRect(r, OverlayGeometry::kRadius, OverlayGeometry::kRadius);
  QLinearGradient dark(r.topLeft(), r.bottomLeft());
  dark.setColorAt(0, QColor::fromRgbF(0.08, 0.08, 0.09, 0.86));
  dark.setColorAt(1, QColor::fromRgbF(0.05, 0.05, 0.06, 0.92));
  p.fillPath(shape, dark);
  QLinearGradient glow(r.topLeft(), r.topRight());
  glow.setColorAt(0, colorOf(theme.glowColor, 0.2));
  glow.setColorAt(1, QColor(0, 0, 0, 0));
  p.fillPath(shape, glow);
  QLinearGradient rim(r.topLeft(), r.bottomLeft());
  rim.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.22));
  rim.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0.04));
  rim.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.10));
  p.strokePath(shape, QPen(QBrush(rim), 1));
  QPainterPath inner;
  // The rim's 1-pixel pen reaches 0.5 inside the outline. This 0.5-pixel line, centred at 0.75,
  // covers 0.5 to 1.0 and so lies against the rim without overlapping it.
  inner.addRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), OverlayGeometry::kRadius - 1,
                       OverlayGeometry::kRadius - 1);
  p.strokePath(inner, QPen(QColor::fromRgbF(0, 0, 0, 0.35), 0.5));
}

// The icon in its circle at the left, centred on a pill `height` high; the
// circle drawn.
QRectF paintIcon(QPainter& p, double height, const std::string& icon, const HarnessTheme& theme) {
  const QRectF circle(10, (height - 30) / 2.0, 30, 30);
  p.setPen(Qt::NoPen);
  p.setBrush(colorOf(theme.glowColor, 0.25));
  // The halo is 3 pixels wider on each side and is drawn first, so the circle covers its middle
  // and a ring remains.
  p.drawEllipse(circle.adjusted(-3, -3, 3, 3));
  p.setBrush(gradientOf(theme.accentGradient(), circle));
  p.drawEllipse(circle);
  p.drawImage(QPointF(circle.center().x() - 7, circle.center().y() - 7), glyph(icon, 14, colorOf(theme.inkOnAccent)));
  return circle;
}

// The key badge ending at `right`; where the text column must end.
double paintBadge(QPainter& p, double right, double height, const QString& hint) {
  const QFont badgeFont = pillFont(10, QFont::DemiBold, true);
  // The badge grows with its text, 7 pixels of padding on each side: a hint 40 pixels wide makes a
  // badge of 54, and the text column ends 4 pixels before it.
  const double w = QFontMetricsF(badgeFont).horizontalAdvance(hint) + 14;
  const QRectF badge(right - w, (height - 18) / 2.0, w, 18);
  p.setBrush(QColor::fromRgbF(1, 1, 1, 0.07));
  p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.06), 1));
  p.drawRoundedRect(badge, 5, 5);
  p.setFont(badgeFont);
  p.setPen(QColor::fromRgbF(0.74, 0.74, 0.74));
  p.drawText(badge, Qt::AlignCenter, hint);
  return badge.left() - 4;
}

// Recording: four bars of the given heights (fractions of the line).
void paintBars(QPainter& p, const QRectF& line, const std::array<double, 4>& heights, const HarnessTheme& theme) {
  p.setPen(Qt::NoPen);
  // The gradient is fitted to the whole line, not to each bar, so a bar shows the part of it that
  // it covers.
  p.setBrush(gradientOf(theme.accentGradientVertical(), line));
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const double h = std::max(DictationPillView::kMinBar, line.height() * heights[i]);
    const QRectF bar(line.left() + double(i) * 6, line.center().y() - h / 2, 3, h);
    p.drawRoundedRect(bar, 1.5, 1.5);
  }
}

// Transcribing: three dots, the `lit` one full size and opaque.
void paintDots(QPainter& p, const QRectF& line, int lit, const HarnessTheme& theme) {
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 3; ++i) {
    const double scale = i == lit ? 1.0 : 0.85;
    const double d = 5 * scale;
    // Each dot has a 5-pixel slot, 9 pixels from the next. An unlit dot is 4.25 wide and shifted
    // by 0.375, so it shrinks around its centre instead of towards the left.
    const QRectF dotRect(line.left() + i * 9 + (5 - d) / 2, line.center().y() - d / 2, d, d);
    p.setOpacity(i == lit ? 1.0 : 0.32);
    p.setBrush(gradientOf(theme.accentGradientVertical(), dotRect));
    p.drawEllipse(dotRect);
  }
  // The painter belongs to the caller, so the opacity must not leak into what is drawn next.
  p.setOpacity(1.0);
}

}  // namespace

void DictationPillView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const HarnessTheme& theme = model_.theme();
  // Inset by half a pixel because the rim's pen is centred on the outline; without it half of the
  // stroke would fall outside the widget and be cut off.
  paintGlass(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), theme);
  const PillContent content = pillContent(model_.phase());
  const QRectF circle = paintIcon(p, height(), content.icon, theme);
  double right = width() - 10;
  if (content.showsBadge) right = paintBadge(p, right, height(), QString::fromStdString(model_.hotkeyHint()));

  // The text column: the title, then a line that shows the phase.
  const double left = circle.right() + 11;
  // A long badge can leave no room at all; the width then stops at 0 instead of turning negative.
  const double textWidth = std::max(0.0, right - left);
  const QFont titleFont = pillFont(13, QFont::DemiBold);
  p.setFont(titleFont);
  p.setPen(QColor::fromRgbF(0.97, 0.97, 0.97));
  const QString title =
      QFontMetricsF(titleFont).elidedText(QString::fromStdString(content.title), Qt::ElideRight, textWidth);
  p.drawText(QRectF(left, 8, textWidth, 17), Qt::AlignLeft | Qt::AlignVCenter, title);
  const QRectF second(left, 27, 44, 12);
  switch (model_.phase().kind) {
    case PillPhase::Kind::recording: paintBars(p, second, heights_, theme); break;
    case PillPhase::Kind::transcribing: paintDots(p, second, dot_, theme); break;
    case PillPhase::Kind::error: {
      const QFont hintFont = pillFont(10, QFont::Medium);
      p.setFont(hintFont);
      p.setPen(QColor::fromRgbF(0.62, 0.62, 0.62));
      p.drawText(QRectF(left, 26, textWidth, 14), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetricsF(hintFont).elidedText(QString::fromStdString(model_.phase().hint), Qt::ElideRight,
                                                    textWidth));
      break;
    }
    case PillPhase::Kind::idle: break;  // an empty line keeps the title in place
  }
}

void DictationPillView::mousePressEvent(QMouseEvent* event) {
  // Accepted in every phase, so the press does not travel on to the parent widget.
  event->accept();
  if (model_.phase().kind == PillPhase::Kind::error && onTapError) onTapError();
}

// ---------------------------------------------------------------------------

DictationOverlay::DictationOverlay(ports::DefaultsStore& store)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      store_(store),
      view_(new DictationPillView(model_, this)),
      fade_(new QPropertyAnimation(this, "windowOpacity", this)),
      errorTimer_(new QTimer(this)) {
  // The initialisers depend on the members' declaration order: the view's constructor sets a
  // callback in model_, so model_ must stay declared before view_.
  MURLA_ASSERT_MAIN_THREAD();
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(OverlayGeometry::kWidth, OverlayGeometry::kHeight);
  view_->setGeometry(rect());
  view_->onTapError = [this] { errorTapped(); };
  errorTimer_->setSingleShot(true);
  errorTimer_->setInterval(kErrorPillMs);
  QObject::connect(errorTimer_, &QTimer::timeout, this, [this] {
    model_.setPhase(PillPhase::idle());
    fadeOut();
  });
  QObject::connect(fade_, &QPropertyAnimation::finished, this, [this] {
    // A completed fade-in ends here too, and only a fade-out may hide the window. Stopping the
    // animation early does not emit finished.
    if (!fadingOut_) return;
    fadingOut_ = false;
    hide();
    setWindowOpacity(1.0);
  });
}

DictationOverlay::~DictationOverlay() = default;

void DictationOverlay::cancelErrorTimer() { errorTimer_->stop(); }

// This overload hides QWidget::update() within the class, so a plain repaint has to be requested
// with the qualified name.
void DictationOverlay::update(const ports::DictationState& state) {
  MURLA_ASSERT_MAIN_THREAD();
  // Read again at each state, so a changed setting applies from the next one without any
  // notification.
  const OverlayPosition position = overlayPosition(store_);
  const bool hidden = position == OverlayPosition::hidden;
  // Otherwise the timer of an earlier error could run out during a new recording, set the pill to
  // idle and fade it away.
  if (state.kind != ports::DictationState::Kind::error) cancelErrorTimer();
  switch (state.kind) {
    case ports::DictationState::Kind::idle:
      if (!hidden) model_.setPhase(PillPhase::idle());
      // Runs with the hidden setting too, since an error pill may still be on screen.
      fadeOut();
      break;
    case ports::DictationState::Kind::recording:
      if (hidden) break;
      place();
      model_.setPhase(PillPhase::recording());
      fadeIn();
      break;
    case ports::DictationState::Kind::transcribing:
      if (hidden) break;
      // No place() here: the pill stays where the recording put it instead of following the
      // pointer.
      model_.setPhase(PillPhase::transcribing());
      fadeIn();
      break;
    case ports::DictationState::Kind::error: {
      // An error shows wherever the user put the pill, also when hidden.
      cancelErrorTimer();
      const FriendlyError words = friendlyDictationError(state.message);
      model_.setPhase(PillPhase::error(text::withoutCodeMarks(words.message), text::withoutCodeMarks(words.hint)));
      place();
      fadeIn();
      errorTimer_->start();
      break;
    }
  }
}

void DictationOverlay::setHotkeyHint(const std::string& label) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setHotkeyHint(label);
}

void DictationOverlay::setTheme(const std::string& source) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setTheme(HarnessTheme::current(source));
}

void DictationOverlay::place() {
  // The hidden setting matters here only for errors; it takes the path by the pointer, and the
  // caret's answer is then ignored.
  const OverlayPosition position = overlayPosition(store_);
  QScreen* primary = QGuiApplication::primaryScreen();
  if (position == OverlayPosition::bottomLeft || position == OverlayPosition::bottomRight) {
    if (!primary) return;
    const QRect a = primary->availableGeometry();
    // When no corner origin comes back, the window keeps its position.
    if (auto origin = OverlayGeometry::corner(position, {a.x(), a.y(), a.width(), a.height()}))
      move(origin->first, origin->second);
    return;
  }
  // Near the pointer at once, then under the text caret once the focused
  // program has told where it is.
  moveNear(QCursor::pos());
  // The answer may come after the overlay is destroyed; the guarded pointer is null by then, where
  // a captured `this` would dangle.
  QPointer<DictationOverlay> self(this);
  platform::AtspiCaret::shared().query(kCaretPatience, [self](std::optional<platform::ScreenRect> caret) {
    // The pill may have been hidden, or the setting changed, while the query ran; a late answer
    // must not move it then.
    if (!self || !caret || !self->isVisible() || overlayPosition(self->store_) != OverlayPosition::nearCursor) return;
    // The anchor is the middle of the caret's lower edge: a caret at (100, 200), 2 wide and 20
    // high, gives (101, 220).
    self->moveNear(QPoint(caret->x + caret->width / 2, caret->y + caret->height));
  });
}

void DictationOverlay::moveNear(const QPoint& anchor) {
  std::vector<PixelRect> screens, available;
  // Both lists get one entry per screen in the same order, so an index means the same screen in
  // each.
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry(), a = s->availableGeometry();
    screens.push_back({g.x(), g.y(), g.width(), g.height()});
    available.push_back({a.x(), a.y(), a.width(), a.height()});
  }
  const auto [x, y] = OverlayGeometry::nearAnchor(anchor.x(), anchor.y(), screens, available);
  move(x, y);
}

void DictationOverlay::fadeIn() {
  // Already shown or still fading in: restarting would only make the pill flicker.
  if (isVisible() && !fadingOut_) return;
  if (fadingOut_) {
    // A fade-out still running gives way to the new state.
    fade_->stop();
    // Must be cleared before the new fade ends, or the finished handler would hide the window.
    fadingOut_ = false;
  } else {
    // Made transparent before show(), so the first frame does not flash at full strength.
    setWindowOpacity(0.0);
    show();
  }
  fade_->setDuration(150);
  // Starts from the present opacity: a fade-out interrupted at 0.4 rises from 0.4 to 1 without a
  // jump.
  fade_->setStartValue(windowOpacity());
  fade_->setEndValue(1.0);
  fade_->start();
}

void DictationOverlay::fadeOut() {
  // A second call during a fade-out is ignored, so repeated idle states do not start it over.
  if (!isVisible() || fadingOut_) return;
  fadingOut_ = true;
  fade_->stop();
  fade_->setDuration(200);
  fade_->setStartValue(windowOpacity());
  fade_->setEndValue(0.0);
  fade_->start();
}

void DictationOverlay::errorTapped() {
  cancelErrorTimer();
  model_.setPhase(PillPhase::idle());
  fadeOut();
  // Called last, when the pill is already idle and fading; a handler that calls update() with a
  // new state is therefore not overwritten afterwards.
  if (onTapError)
    onTapError();
  else
    NotificationCenter::shared().post(kOpenDictationSettings);
}

}  // namespace murla::dictation
