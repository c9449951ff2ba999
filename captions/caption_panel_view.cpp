#include "captions/caption_panel_view.h"

#include "captions/model/caption_frame.h"
#include "captions/model/backdrop_style.h"
#include "captions/paint_util.h"
#include "narration/text/text_cleaner.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QToolTip>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace murla {

using S = CaptionPanelStyle;
using B = SpectrumBackdropStyle;
using F = KaraokeFlowStyle;

namespace {

// Animations step thirty times a second: smooth to the eye, and half the
// repaints (each a round trip to the X server) of stepping with every
// refresh of the screen.
constexpr int kFrameMs = 33;
// What the text's layer made ahead is sized for: the longest chunk
// narration hands over, laid out as prose of short words, and lines to
// spare for text whose longer words wrap sooner.
constexpr const char* kSampleWords = "the reply is read aloud and each word lights up as it is spoken ";
constexpr int kSpareLines = 3;
constexpr int kSpinnerStepMs = 83;  // twelve steps a second
constexpr int kSpinnerSpokes = 8;
constexpr double kResizeGrip = 6;

// The ease-out curve: cubic Bézier (0, 0) (0.58, 1) from 0 to 1.
double easeOut(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  auto bez = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 30; ++i) {
    s = (lo + hi) / 2;
    (bez(0, 0.58, s) < t ? lo : hi) = s;
  }
  return bez(1, 1, s);
}

QRectF qrect(const CaptionRect& r) { return QRectF(r.x, r.y, r.width, r.height); }

QLinearGradient horizontal(const QRectF& r, const HarnessTheme& t) {
  QLinearGradient g(r.topLeft(), r.topRight());
  g.setColorAt(0, paint::color(t.accentStart));
  g.setColorAt(1, paint::color(t.accentEnd));
  return g;
}

QPainterPath capsule(const QRectF& r) {
  QPainterPath path;
  const double radius = std::min(r.width(), r.height()) / 2;
  path.addRoundedRect(r, radius, radius);
  return path;
}

QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

TextSize measure(const QFont& font, const std::string& text) {
  const QFontMetricsF fm(font);
  return TextSize{fm.horizontalAdvance(QString::fromStdString(text)), fm.height()};
}

}  // namespace

double CaptionPanelView::Animation::value(double now) const {
  if (!running || seconds <= 0) return to;
  const double t = (now - startedAt) / seconds;
  return from + (to - from) * easeOut(t);
}

CaptionPanelView::CaptionPanelView(CaptionPanelModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      drawnPaused_(model.isPaused()),
      drawnSpeed_(model.speed()),
      drawnTheme_(model.theme()) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setMouseTracking(false);
  textFamily_ = QApplication::font().family();
  monoFamily_ = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  clock_.start();
  emphasis_.to = 1;
  frameTimer_.setInterval(kFrameMs);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { frame(); });
  flushTimer_.setSingleShot(true);
  flushTimer_.setInterval(0);
  QObject::connect(&flushTimer_, &QTimer::timeout, this, [this] { flushPending(); });
  spinnerTimer_.setInterval(kSpinnerStepMs);
  QObject::connect(&spinnerTimer_, &QTimer::timeout, this, [this] {
    spinnerStep_ = (spinnerStep_ + 1) % kSpinnerSpokes;
    const CaptionRect& area = panelLayout().captionArea;
    request(QRectF(area.x, area.y, S::spinnerSize * 1.5, std::max(S::spinnerSize, model_.fontSize() * 1.5)));
  });
  model_.setObserver([this](unsigned changes) { modelChanged(changes); });
  syncFlow();
  updateActive(false);
  settle();
}

CaptionPanelView::~CaptionPanelView() { model_.setObserver(nullptr); }

void CaptionPanelView::setFontFamilies(const QString& text, const QString& mono) {
  textFamily_ = text.isEmpty() ? QApplication::font().family() : text;
  monoFamily_ = mono.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont).family() : mono;
  invalidatePanelLayout();
  syncFlow();
  updateActive(false);
  requestAll();
}

QFont CaptionPanelView::monoFont(const QString& family, double px, QFont::Weight weight) {
  QFont f = paint::font(family, px, weight);
  f.setStyleHint(QFont::Monospace);
  return f;
}

std::vector<QFont> CaptionPanelView::defaultFonts(double textPx) {
  const QString text = QApplication::font().family();
  const QString mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  return {paint::font(text, textPx, QFont::Medium), paint::font(text, textPx, QFont::Bold),
          monoFont(mono, S::pillFontSize, QFont::Black), monoFont(mono, S::badgeFontSize, QFont::DemiBold),
          monoFont(mono, S::counterFontSize, QFont::Normal), monoFont(mono, S::speedFontSize, QFont::Normal)};
}

double CaptionPanelView::now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

// ---------------------------------------------------------------- layout

void CaptionPanelView::invalidatePanelLayout() { layoutStale_ = true; }

const PanelLayout& CaptionPanelView::panelLayout() {
  if (!layoutStale_) return layout_;
  layoutStale_ = false;
  pillLabel_ = LiveIndicatorFormat::pillLabel(model_.liveIndicator());
  badgeLabel_.reset();
  if (pillLabel_) badgeLabel_ = LiveIndicatorFormat::newBadgeLabel(model_.newLiveCount());
  PanelTexts t;
  if (pillLabel_) t.pillLabel = measure(monoFont(S::pillFontSize, QFont::Black), *pillLabel_);
  if (badgeLabel_) t.badge = measure(monoFont(S::badgeFontSize, QFont::DemiBold), *badgeLabel_);
  t.counter = measure(monoFont(S::counterFontSize, QFont::Normal),
                      S::counterText(model_.chunkIndex(), model_.chunkTotal()));
  t.speed = measure(monoFont(S::speedFontSize, QFont::Normal), S::speedText(model_.speed()));
  t.hint = measure(monoFont(S::hintFontSize, QFont::Normal), S::keyboardHint);
  t.captionLine = KaraokeFlow::lineHeight(model_.fontSize(), textFamily_);
  layout_ = layoutPanel(width(), height(), t);
  return layout_;
}

void CaptionPanelView::syncFlow() {
  const PanelLayout& l = panelLayout();
  bool changed = flow_.setText(model_.chunkText(), model_.fontSize(), textFamily_);
  changed = flow_.setWidth(l.textArea.width) || changed;
  if (changed) bodyStale_ = true;
}

// Works out the spoken word and where the text should scroll to; starts the
// entrance of a newly spoken word and the glide of the text.
void CaptionPanelView::updateActive(bool animateEntrance) {
  flow_.ensureLayout();
  const auto active = flow_.activeIndex(model_.activeWordRange());
  if (active != active_) {
    active_ = active;
    readerLine_.reset();
    if (active && animateEntrance) {
      emphasis_ = Animation{0, 1, now(), F::kActiveAnimationSeconds, true};
    } else {
      emphasis_ = Animation{1, 1, 0, 0, false};
    }
  }
  const double visible = panelLayout().textArea.height;
  applyFrame(readerLine_ ? flow_.frameFromLine(visible, *readerLine_) : flow_.frame(visible, active_),
             animateEntrance);
}

void CaptionPanelView::applyFrame(const FlowFrame& f, bool animate) {
  fade_ = f.fade;
  frameHeight_ = f.frameHeight;
  if (f.offset != scroll_.to) retarget(scroll_, f.offset, animate ? F::kScrollAnimationSeconds : 0);
  if (animating()) ensureTicking();
}

void CaptionPanelView::retarget(Animation& a, double to, double seconds) {
  const double t = now();
  const double current = a.value(t);
  a = Animation{current, to, t, seconds, seconds > 0 && current != to};
}

double CaptionPanelView::scrollOffset() const { return scroll_.value(now()); }

bool CaptionPanelView::animating() const { return scroll_.running || emphasis_.running || bars_.running; }

void CaptionPanelView::settle() {
  scroll_.running = false;
  emphasis_.running = false;
  bars_.running = false;
  barsFrom_ = barsTo_;
  shownLevels_ = barsTo_;
  frameTimer_.stop();
  pending_ = QRegion();
  requestAll();
}

std::vector<double> CaptionPanelView::displayedLevels() const {
  const double t = bars_.value(now());
  std::vector<double> out(barsTo_.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double from = i < barsFrom_.size() ? barsFrom_[i] : 0;
    out[i] = from + (barsTo_[i] - from) * t;
  }
  return out;
}

QRectF CaptionPanelView::wordRect(std::size_t i) {
  const PanelLayout& l = panelLayout();
  flow_.ensureLayout();
  const QRectF r = flow_.wordRect(i, scrollOffset());
  if (r.isNull()) return r;
  return r.translated(l.textArea.x, l.textArea.y);
}

// ---------------------------------------------------------------- changes

void CaptionPanelView::request(const QRectF& rect) { request(QRegion(rect.toAlignedRect())); }

void CaptionPanelView::request(const QRegion& region) {
  const QRegion r = region & rect();
  if (r.isEmpty()) return;
  requested_ += r;
  // While the animations run, a change is shown with their next step: one
  // repaint a frame, however many ticks and words fall into it. Otherwise it
  // is shown once the changes of this turn of the loop are in: one that
  // starts an animation (the spectrum comes right after the progress) takes
  // it along to the first step.
  pending_ += r;
  if (!frameTimer_.isActive() && !flushTimer_.isActive()) flushTimer_.start();
}

void CaptionPanelView::flushPending() {
  if (!frameTimer_.isActive() && !pending_.isEmpty()) update(std::exchange(pending_, QRegion()));
}

QRectF CaptionPanelView::bodyRect() {
  const PanelLayout& l = panelLayout();
  const double top = std::floor(std::min(l.textArea.y, l.captionArea.y - S::rowSpacing));
  return QRectF(0, top, width(), std::ceil(l.captionArea.maxY()) - top);
}

QRectF CaptionPanelView::captionReach() { return qrect(panelLayout().captionArea) | bodyRect(); }

KaraokeFlow::PaintState CaptionPanelView::bodyState() {
  const CaptionRect& text = panelLayout().textArea;
  flow_.ensureLayout();
  KaraokeFlow::PaintState s;
  s.active = active_;
  s.activeRange = model_.activeWordRange();
  s.pastEnd = model_.pastEndIndex();
  // While it glides, the text moves by whole device pixels from where it
  // comes to rest: its layer is then copied, not drawn again, at every step.
  const qreal dpr = devicePixelRatioF();
  s.offset = (scroll_.to * dpr + std::round((scrollOffset() - scroll_.to) * dpr)) / dpr;
  s.emphasis = emphasis_.value(now());
  s.fade = fade_;
  s.message = model_.textIsMessage();
  s.frameHeight = frameHeight_ > 0 ? std::min(frameHeight_, text.height) : text.height;
  s.origin = QPointF(text.x, text.y - bodyRect().top());
  return s;
}

CaptionPanelView::BodyKey CaptionPanelView::bodyKey() {
  flow_.ensureLayout();
  const qreal dpr = devicePixelRatioF();
  return BodyKey{flow_.layoutPasses(), model_.theme(), (bodyRect().size() * dpr).toSize(), dpr};
}

void CaptionPanelView::requestBody() {
  // Hidden, nothing is drawn: showing the panel paints it whole.
  if (!isVisible()) {
    request(captionReach());
    return;
  }
  // The next paint draws the image again where it differs from what it
  // shows now: that part of the panel is what has to be repainted.
  std::optional<QRegion> changed;
  if (!bodyStale_ && drawnBody_ && drawnKey_ == bodyKey()) changed = flow_.changes(*drawnBody_, bodyState());
  if (!changed) {
    request(captionReach());
  } else {
    request(changed->translated(bodyRect().topLeft().toPoint()));
  }
}

void CaptionPanelView::requestAll() {
  requested_ += rect();
  update();
}

void CaptionPanelView::modelChanged(unsigned c) {
  using M = CaptionPanelModel;
  if (c & M::transportChanged) {
    if (model_.isPaused() == drawnPaused_ && model_.speed() == drawnSpeed_) c &= ~M::transportChanged;
    drawnPaused_ = model_.isPaused();
    drawnSpeed_ = model_.speed();
  }
  if (c & M::themeChanged) {
    if (model_.theme() == drawnTheme_) c &= ~M::themeChanged;
    drawnTheme_ = model_.theme();
  }
  if (c == 0) return;
  const PanelLayout before = panelLayout();
  const QRectF transportBand(0, 0, width(), before.captionArea.y);
  if (c & (M::counterChanged | M::transportChanged | M::liveChanged)) {
    invalidatePanelLayout();
    request(transportBand);
  }
  if (c & M::progressChanged) request(qrect(before.progressBar));
  if (c & (M::textChanged | M::fontSizeChanged)) {
    if (c & M::fontSizeChanged) invalidatePanelLayout();  // the text area holds at least a line
    readerLine_.reset();
    wheelRemainder_ = 0;
    syncFlow();
    updateActive(true);
    request(captionReach());
    updateSpinnerTimer();
  }
  if (c & M::highlightChanged) {
    updateActive(true);
    requestBody();
  }
  if (c & M::themeChanged) {
    bodyStale_ = true;
    requestAll();
  }
  if (c & M::statusChanged) {
    if (model_.chunkText().empty()) request(qrect(before.captionArea));
    updateSpinnerTimer();
    // Narration stopped: the text's layer is only needed to draw it again,
    // which it may not be for long; an idle service keeps little.
    if (model_.status().kind == NarrationStatus::Kind::idle) flow_.releaseLayer();
  }
  if (c & M::spectrumChanged) {
    const int n = B::barCount(before.spectrum.width);
    const std::vector<float> levels = B::resample(model_.spectrum(), n);
    std::vector<double> current = displayedLevels();
    current.resize(static_cast<std::size_t>(n), 0.0);
    barsFrom_ = std::move(current);
    barsTo_.assign(static_cast<std::size_t>(n), 0.0);
    for (std::size_t i = 0; i < levels.size() && i < barsTo_.size(); ++i) barsTo_[i] = levels[i];
    // Unseen bars need no glide: they stand at their levels when shown.
    if (!isVisible()) {
      bars_.running = false;
      barsFrom_ = barsTo_;
      shownLevels_ = barsTo_;
      request(qrect(before.spectrum));
    } else {
      if (shownLevels_.size() != barsTo_.size()) {
        shownLevels_ = barsFrom_;
        request(qrect(before.spectrum));
      }
      // The frames of the glide repaint what moves; the update itself shows nothing new.
      if (barsFrom_ != barsTo_) {
        bars_ = Animation{0, 1, now(), B::animationSeconds, true};
        ensureTicking();
      }
    }
  }
}

void CaptionPanelView::ensureTicking() {
  if (!frameTimer_.isActive()) frameTimer_.start();
}

void CaptionPanelView::frame() {
  const double t = now();
  auto finish = [t](Animation& a) {
    if (a.running && t - a.startedAt >= a.seconds) a.running = false;
  };
  if (scroll_.running || emphasis_.running) requestBody();
  finish(scroll_);
  finish(emphasis_);
  // Past its last step the entrance shows nothing new.
  if (emphasis_.running && KaraokeFlow::emphasisStep(emphasis_.value(t)) >= 1) emphasis_.running = false;
  if (bars_.running) {
    finish(bars_);
    stepBars();
  }
  if (!bars_.running) barsFrom_ = barsTo_;
  if (!pending_.isEmpty()) update(std::exchange(pending_, QRegion()));
  if (!animating()) frameTimer_.stop();
}

void CaptionPanelView::stepBars() {
  const std::vector<double> levels = displayedLevels();
  const QRectF strip = qrect(panelLayout().spectrum);
  if (shownLevels_.size() != levels.size()) {
    shownLevels_ = levels;
    request(strip);
    return;
  }
  const double dpr = devicePixelRatioF();
  const auto height = [&](double level) { return std::min(B::barHeight(level, strip.height()), strip.height()); };
  // A bar whose top moves less than half a device pixel, and whose opacity
  // less than a step of its alpha, keeps its pixels: it is not drawn again.
  const auto shows = [&](double from, double to) {
    return std::abs(height(from) - height(to)) * dpr >= 0.5 ||
           std::abs(B::barOpacity(from) - B::barOpacity(to)) * 255 >= 1;
  };
  double left = std::numeric_limits<double>::infinity();
  double right = -left;
  double top = strip.height();
  bool more = false;  // a later step of the glide would still show
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double from = shownLevels_[i];
    const double to = levels[i];
    if (shows(from, to)) {
      shownLevels_[i] = to;
      const double x = B::barX(static_cast<int>(i));
      left = std::min(left, x);
      right = std::max(right, x + B::barWidth);
      top = std::min(top, strip.height() - std::max(height(from), height(to)));
    }
    if (i < barsTo_.size() && shows(shownLevels_[i], barsTo_[i])) more = true;
  }
  if (!more) bars_.running = false;
  if (left > right) return;
  // A point of room around them: the bars stand on whole device columns.
  request(QRectF(strip.x() + left - 1, strip.y() + top - 1, right - left + 2, strip.height() - top + 1) & strip);
}

void CaptionPanelView::updateSpinnerTimer() {
  const bool spin = isVisible() && model_.chunkText().empty() && NarrationStatusFormat::showsSpinner(model_.status());
  if (spin && !spinnerTimer_.isActive()) spinnerTimer_.start();
  if (!spin) spinnerTimer_.stop();
}

void CaptionPanelView::showEvent(QShowEvent*) { updateSpinnerTimer(); }

void CaptionPanelView::hideEvent(QHideEvent*) {
  spinnerTimer_.stop();
  // The spectrum keeps changing while the panel is hidden: its glide, which
  // nobody sees, would keep the frame timer going.
  bars_.running = false;
  barsFrom_ = barsTo_;
  shownLevels_ = barsTo_;
  if (!animating()) frameTimer_.stop();
}

void CaptionPanelView::resizeEvent(QResizeEvent*) {
  invalidatePanelLayout();
  syncFlow();
  updateActive(false);
  // The bar count follows the width: start the new bars at their levels.
  const int n = B::barCount(panelLayout().spectrum.width);
  const std::vector<float> levels = B::resample(model_.spectrum(), n);
  barsTo_.assign(static_cast<std::size_t>(n), 0.0);
  for (std::size_t i = 0; i < levels.size() && i < barsTo_.size(); ++i) barsTo_[i] = levels[i];
  barsFrom_ = barsTo_;
  shownLevels_ = barsTo_;
  bars_.running = false;
  bodyStale_ = true;
  requestAll();
}

// ---------------------------------------------------------------- input

CaptionPanelView::Target CaptionPanelView::targetAt(QPointF pos) const {
  const PanelLayout& l = layout_;
  auto in = [&](const CaptionRect& r) { return r.contains(pos.x(), pos.y()); };
  if (in(l.closeButton)) return Target::close;
  if (in(l.prev)) return Target::prev;
  if (in(l.playPause)) return Target::playPause;
  if (in(l.next)) return Target::next;
  if (l.pillArea && in(*l.pillArea) && model_.liveIndicator().kind == LiveIndicator::Kind::history) return Target::pill;
  // The bar's whole row band is its hit area, not only the 6 drawn points.
  const CaptionRect bar{l.progressBar.x, S::marginTop, l.progressBar.width, S::transportHeight};
  if (in(bar) && l.progressBar.width > 0) return Target::progress;
  return Target::none;
}

Qt::Edges CaptionPanelView::resizeEdgesAt(QPointF pos) const {
  Qt::Edges edges;
  if (pos.x() < kResizeGrip) edges |= Qt::LeftEdge;
  if (pos.x() >= width() - kResizeGrip) edges |= Qt::RightEdge;
  if (pos.y() < kResizeGrip) edges |= Qt::TopEdge;
  if (pos.y() >= height() - kResizeGrip) edges |= Qt::BottomEdge;
  return edges;
}

void CaptionPanelView::scrubAt(double x) {
  const CaptionRect& bar = layout_.progressBar;
  if (bar.width <= 0) return;
  const double fraction = std::clamp((x - bar.x) / bar.width, 0.0, 1.0);
  if (model_.onScrub) model_.onScrub(fraction);
}

void CaptionPanelView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  panelLayout();
  const QPointF pos = e->position();
  pressed_ = targetAt(pos);
  if (pressed_ == Target::progress) {
    scrubbing_ = true;
    scrubAt(pos.x());
    return;
  }
  if (pressed_ != Target::none) return;
  QWindow* handle = window()->windowHandle();
  if (!handle) return;
  const Qt::Edges edges = resizeEdgesAt(mapTo(window(), pos.toPoint()));
  if (edges) {
    handle->startSystemResize(edges);
  } else if (pos.y() < layout_.captionArea.y) {
    // The band above the caption text stands in for a title bar.
    handle->startSystemMove();
  }
}

void CaptionPanelView::mouseMoveEvent(QMouseEvent* e) {
  if (scrubbing_) scrubAt(e->position().x());
}

void CaptionPanelView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const Target released = targetAt(e->position());
  const Target pressed = pressed_;
  pressed_ = Target::none;
  if (scrubbing_) {
    scrubbing_ = false;
    return;
  }
  if (pressed == Target::none || released != pressed) return;
  switch (pressed) {
    case Target::close:
      if (onClose) onClose();
      break;
    case Target::prev:
      if (model_.onPrev) model_.onPrev();
      break;
    case Target::playPause:
      if (model_.onPlayPause) model_.onPlayPause();
      break;
    case Target::next:
      if (model_.onNext) model_.onNext();
      break;
    case Target::pill:
      if (model_.onJumpToLive) model_.onJumpToLive();
      break;
    default:
      break;
  }
}

void CaptionPanelView::wheelEvent(QWheelEvent* e) {
  flow_.ensureLayout();
  const std::optional<std::size_t> shown = flow_.layout().firstLineAt(scroll_.to);
  if (model_.chunkText().empty() || !shown) {
    e->ignore();
    return;
  }
  // A notch is 120 eighths of a degree; finer wheels and touchpads add up.
  wheelRemainder_ += e->angleDelta().y();
  const int notches = wheelRemainder_ / QWheelEvent::DefaultDeltasPerStep;
  wheelRemainder_ -= notches * QWheelEvent::DefaultDeltasPerStep;
  e->accept();
  if (notches == 0) return;
  const std::ptrdiff_t from = readerLine_.value_or(static_cast<std::ptrdiff_t>(*shown));
  const FlowFrame f = flow_.frameFromLine(panelLayout().textArea.height, from - notches);
  readerLine_ = static_cast<std::ptrdiff_t>(flow_.layout().firstLineAt(f.offset).value_or(0));
  const bool moved = f.offset != scroll_.to || f.fade != fade_ || f.frameHeight != frameHeight_;
  applyFrame(f, true);
  if (moved) request(captionReach());
}

bool CaptionPanelView::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    panelLayout();
    if (targetAt(help->pos()) == Target::pill) {
      QToolTip::showText(help->globalPos(), QString::fromUtf8(S::jumpToLiveHelp), this);
    } else {
      QToolTip::hideText();
      e->ignore();
    }
    return true;
  }
  return QWidget::event(e);
}

// ---------------------------------------------------------------- painting

void CaptionPanelView::paintEvent(QPaintEvent* e) {
  ++paintCount_;
  lastPaintRegion_ = e->region();
  requested_ = QRegion();
  const PanelLayout& l = panelLayout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRect dirty = e->rect();
  paintBackground(p, dirty);
  if (dirty.intersects(QRectF(0, 0, width(), l.captionArea.y).toAlignedRect())) paintTransport(p, e->region());
  if (dirty.intersects(captionReach().toAlignedRect())) {
    if (e->region().intersects(qrect(l.spectrum).toAlignedRect())) paintSpectrum(p, dirty);
    paintBody(p, e->region());
  }
  if (dirty.intersects(qrect(l.hint).toAlignedRect())) paintHint(p);
}

void CaptionPanelView::paintBackground(QPainter& p, const QRect& reach) {
  // Drawn once per size; a partial repaint copies only its own part.
  const qreal dpr = devicePixelRatioF();
  const QSize pixels = (QSizeF(size()) * dpr).toSize();
  if (backgroundCache_.size() != pixels || backgroundCache_.devicePixelRatio() != dpr) {
    backgroundCache_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    backgroundCache_.setDevicePixelRatio(dpr);
    backgroundDrawn_ = false;
    ++imagesMade_;
  }
  if (!backgroundDrawn_) {
    backgroundDrawn_ = true;
    backgroundCache_.fill(Qt::transparent);
    QPainter bp(&backgroundCache_);
    bp.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const LinearGradient& bg = murlaPanelBackground();
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, paint::color(bg.colors.front()));
    g.setColorAt(1, paint::color(bg.colors.back()));
    bp.fillPath(rounded(r, CaptionFrame::cornerRadius), g);
  }
  paint::drawInBands(p, QPointF(0, 0), backgroundCache_, reach);
}

CaptionPanelView::ImageSizes CaptionPanelView::imageSizes() {
  // A hidden panel hears of its size only when shown: lay it out for it now.
  invalidatePanelLayout();
  syncFlow();
  updateActive(false);
  const qreal dpr = devicePixelRatioF();
  ImageSizes sizes;
  sizes.dpr = dpr;
  sizes.background = (QSizeF(size()) * dpr).toSize();
  sizes.spectrum = (qrect(panelLayout().spectrum).size() * dpr).toSize();
  // The text's images only when a text (not a status line) is shown.
  if (!model_.chunkText().empty()) {
    sizes.body = (bodyRect().size() * dpr).toSize();
    // Room for the reply's chunks too, which come after the window shows a
    // line of its own: where the images are made, the layer is made as tall
    // as the longest chunk needs at this width and font.
    sizes.textLayer = flow_.layerPixels(dpr);
    sizes.textWidth = panelLayout().textArea.width;
    sizes.fontSize = model_.fontSize();
    sizes.family = textFamily_;
  }
  return sizes;
}

int CaptionPanelView::longestChunkRows(const ImageSizes& sizes) {
  if (sizes.textWidth <= 0 || sizes.fontSize <= 0) return 0;
  std::string sample;
  while (sample.size() < NarrationChunker::maxChunkChars) sample += kSampleWords;
  sample.resize(NarrationChunker::maxChunkChars);
  KaraokeFlow flow;
  flow.setText(sample, sizes.fontSize, sizes.family);
  flow.setWidth(sizes.textWidth);
  const double spare = kSpareLines * KaraokeFlow::lineHeight(sizes.fontSize, sizes.family) * sizes.dpr;
  return flow.layerPixels(sizes.dpr).height() + static_cast<int>(std::ceil(spare));
}

CaptionPanelView::Images CaptionPanelView::makeImages(const ImageSizes& sizes) {
  // Filled once here so that the pages are the process's before the paint.
  auto make = [&](QSize pixels) {
    if (pixels.isEmpty()) return QImage();
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(sizes.dpr);
    image.fill(Qt::transparent);
    return image;
  };
  QSize layer = sizes.textLayer;
  if (!layer.isEmpty()) layer.setHeight(std::max(layer.height(), longestChunkRows(sizes)));
  return Images{make(sizes.background), make(sizes.spectrum), make(sizes.body), make(layer)};
}

void CaptionPanelView::adoptImages(Images images) {
  // Only into places still empty: an image kept already holds what it shows.
  if (backgroundCache_.isNull()) {
    backgroundCache_ = std::move(images.background);
    backgroundDrawn_ = false;
  }
  if (spectrumLayer_.isNull()) {
    spectrumLayer_ = std::move(images.spectrum);
    layerTheme_.reset();
  }
  if (bodyCache_.isNull()) {
    bodyCache_ = std::move(images.body);
    bodyStale_ = true;
  }
  flow_.adoptLayer(std::move(images.textLayer));
}

// Play/pause: accent disc with a soft orange shadow.
void CaptionPanelView::paintPlayButton(QPainter& p) {
  const HarnessTheme& theme = model_.theme();
  const QRectF play = qrect(layout_.playPause);
  const double reach = play.width() / 2 + S::playShadowRadius;
  QRadialGradient shadow(play.center(), reach);
  const QColor orange = QColor::fromRgbF(S::shadowRed, S::shadowGreen, S::shadowBlue, S::playShadowOpacity);
  shadow.setColorAt(0, orange);
  shadow.setColorAt(play.width() / 2 / reach, orange);
  shadow.setColorAt(1, QColor::fromRgbF(S::shadowRed, S::shadowGreen, S::shadowBlue, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawEllipse(play.center(), reach, reach);
  p.setBrush(horizontal(play, theme));
  p.drawEllipse(play);
  const bool showPlay = model_.isPaused();
  const QPointF c = play.center() + QPointF(showPlay ? S::playSymbolNudge : 0, 0);
  paint::paintSymbol(p, showPlay ? paint::Symbol::play : paint::Symbol::pause, c, S::playSymbolSize,
                     paint::color(theme.inkOnAccent));
}

// The live/history pill and its "+N new" badge; the layout has a place for it.
void CaptionPanelView::paintLivePill(QPainter& p) {
  const PanelLayout& l = layout_;
  const HarnessTheme& theme = model_.theme();
  const bool live = model_.liveIndicator().kind == LiveIndicator::Kind::live;
  const QRectF r = qrect(*l.pill);
  const QPainterPath shape = rounded(r, S::badgeCornerRadius);
  if (live) {
    p.fillPath(shape, horizontal(r, theme));
  } else {
    p.fillPath(shape, paint::grey(S::pillFill));
    p.setPen(QPen(paint::white(S::pillStrokeWhite), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(r.adjusted(0.5, 0.5, -0.5, -0.5), S::badgeCornerRadius));
  }
  p.setFont(monoFont(S::pillFontSize, QFont::Black));
  p.setPen(live ? paint::color(theme.inkOnAccent) : paint::grey(S::pillText));
  p.drawText(r, Qt::AlignCenter, QString::fromStdString(*pillLabel_));
  if (l.badge && badgeLabel_) {
    p.setFont(monoFont(S::badgeFontSize, QFont::DemiBold));
    p.setPen(QColor::fromRgbF(S::badgeRed, S::badgeGreen, S::badgeBlue));
    p.drawText(qrect(*l.badge), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(*badgeLabel_));
  }
}

void CaptionPanelView::paintTransport(QPainter& p, const QRegion& dirty) {
  const PanelLayout& l = layout_;
  const HarnessTheme& theme = model_.theme();
  // A progress tick repaints the bar alone: the rest is drawn only where it is repainted.
  const auto shows = [&](const QRectF& r) { return dirty.intersects(r.toAlignedRect().adjusted(-1, -1, 1, 1)); };

  auto circleButton = [&](const CaptionRect& r, paint::Symbol symbol) {
    const QRectF c = qrect(r);
    p.setPen(Qt::NoPen);
    p.setBrush(paint::grey(S::buttonFill));
    p.drawEllipse(c);
    paint::paintSymbol(p, symbol, c.center(), S::buttonSymbolSize, paint::grey(S::buttonSymbol));
  };
  if (shows(qrect(l.prev))) circleButton(l.prev, paint::Symbol::backwardEnd);
  if (shows(qrect(l.next))) circleButton(l.next, paint::Symbol::forwardEnd);

  const QRectF play = qrect(l.playPause);
  const double shadow = play.width() / 2 + S::playShadowRadius;
  if (shows(QRectF(play.center() - QPointF(shadow, shadow), QSizeF(2 * shadow, 2 * shadow)))) paintPlayButton(p);
  if (l.pill && pillLabel_ && shows(qrect(l.pillArea ? *l.pillArea : *l.pill))) paintLivePill(p);

  const std::string counter = S::counterText(model_.chunkIndex(), model_.chunkTotal());
  if (!counter.empty() && shows(qrect(l.counter))) {
    p.setFont(monoFont(S::counterFontSize, QFont::Normal));
    p.setPen(paint::grey(S::counterGrey));
    p.drawText(qrect(l.counter), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(counter));
  }

  const QRectF bar = qrect(l.progressBar);
  if (bar.width() > 0 && shows(bar)) {
    p.fillPath(capsule(bar), paint::grey(S::trackGrey));
    double progress = model_.progress();
    if (std::isnan(progress)) progress = 0;
    const double fill = std::clamp(progress, 0.0, 1.0) * bar.width();
    if (fill > 0) {
      const QRectF f(bar.x(), bar.y(), fill, bar.height());
      p.fillPath(capsule(f), horizontal(f, theme));
    }
  }

  const QRectF speed = qrect(l.speedBadge);
  if (shows(speed)) {
    p.fillPath(rounded(speed, S::badgeCornerRadius), paint::grey(S::speedFill));
    p.setPen(QPen(paint::white(S::speedStrokeWhite), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(speed.adjusted(0.5, 0.5, -0.5, -0.5), S::badgeCornerRadius));
    p.setFont(monoFont(S::speedFontSize, QFont::Normal));
    p.setPen(paint::grey(S::speedGrey));
    p.drawText(speed, Qt::AlignCenter, QString::fromStdString(S::speedText(model_.speed())));
  }

  // The window's own close button (the panel has no title bar of the system's).
  const QRectF close = qrect(l.closeButton);
  if (!shows(close)) return;
  p.setPen(Qt::NoPen);
  p.setBrush(paint::grey(0.22));
  p.drawEllipse(close);
  p.setPen(QPen(paint::grey(0.62), 1.3, Qt::SolidLine, Qt::RoundCap));
  const double k = close.width() * 0.22;
  p.drawLine(close.center() + QPointF(-k, -k), close.center() + QPointF(k, k));
  p.drawLine(close.center() + QPointF(-k, k), close.center() + QPointF(k, -k));
}

void CaptionPanelView::paintSpectrum(QPainter& p, const QRect& dirty) {
  const QRectF area = qrect(layout_.spectrum);
  if (area.width() <= 0) return;
  const qreal dpr = devicePixelRatioF();
  QImage& layer = spectrumLayer_;
  if (layer.size() != (area.size() * dpr).toSize() || layer.devicePixelRatio() != dpr) {
    layer = QImage((area.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layerTheme_.reset();
    ++imagesMade_;
  }
  if (layer.isNull()) return;
  // The bars are drawn again only in the columns this paint shows; the
  // others hold the levels shown, unless the layer is new or the colours changed.
  if (layerTheme_ != model_.theme()) {
    spectrumBars_.paint(layer, shownLevels_, model_.theme());
    layerTheme_ = model_.theme();
  } else {
    const int first = static_cast<int>(std::floor((dirty.left() - area.left()) * dpr));
    const int last = static_cast<int>(std::ceil((dirty.right() + 1 - area.left()) * dpr));
    spectrumBars_.paint(layer, shownLevels_, model_.theme(), first, last);
  }
  p.drawImage(area.topLeft(), layer);
}

void CaptionPanelView::paintBody(QPainter& p, const QRegion& painted) {
  if (model_.chunkText().empty()) {
    const NarrationStatus& status = model_.status();
    const bool spinner = NarrationStatusFormat::showsSpinner(status);
    const std::string text = NarrationStatusFormat::placeholder(status).value_or("Waiting for narration\u2026");
    const QFont font = paint::font(textFamily_, model_.fontSize(), QFont::Medium);
    const PlaceholderLayout row = layoutPlaceholder(layout_.captionArea, spinner, measure(font, text));
    if (row.spinner) {
      const QRectF s = qrect(*row.spinner);
      p.save();
      p.setPen(Qt::NoPen);
      for (int i = 0; i < kSpinnerSpokes; ++i) {
        const int age = (spinnerStep_ - i + kSpinnerSpokes) % kSpinnerSpokes;
        const double angle = 2 * M_PI * i / kSpinnerSpokes;
        const QPointF dir(std::sin(angle), -std::cos(angle));
        const double inner = s.width() * 0.22;
        const double outer = s.width() * 0.48;
        p.setPen(QPen(paint::grey(0.75, 1.0 - 0.8 * age / kSpinnerSpokes), s.width() * 0.11, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(s.center() + dir * inner, s.center() + dir * outer);
      }
      p.restore();
    }
    p.setFont(font);
    p.setPen(paint::grey(S::placeholderGrey));
    p.drawText(qrect(row.text), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(text));
    return;
  }
  // The lines stand in the text area, in the whole lines its frame holds;
  // the spoken word's glow may spread over the rest of the caption area and
  // beside the lines. The image is drawn again only where it changed.
  const QRectF body = bodyRect();
  const KaraokeFlow::PaintState s = bodyState();
  const BodyKey key = bodyKey();
  std::optional<QRegion> dirty;
  if (!bodyStale_ && drawnBody_ && drawnKey_ == key) dirty = flow_.changes(*drawnBody_, s);
  if (!dirty || !dirty->isEmpty()) {
    flow_.paint(bodyCache_, body.size(), devicePixelRatioF(), s, model_.theme(), dirty);
    bodyStale_ = false;
    drawnKey_ = key;
    // A change that reaches beyond what this paint covers is shown by the next one.
    const QPoint at = body.topLeft().toPoint();
    const QRegion rest = (dirty ? dirty->translated(at) : QRegion(body.toAlignedRect())) - painted;
    if (!rest.isEmpty()) update(rest);
  }
  drawnBody_ = s;
  paint::drawInBands(p, body.topLeft(), bodyCache_, painted.boundingRect());
}

void CaptionPanelView::paintHint(QPainter& p) {
  p.setFont(monoFont(S::hintFontSize, QFont::Normal));
  p.setPen(paint::grey(S::hintGrey));
  p.drawText(qrect(layout_.hint), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(S::keyboardHint));
}

}  // namespace murla
