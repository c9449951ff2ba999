#include "platform/focus_ring.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace murla::platform {

namespace {

constexpr char kMarkProperty[] = "murlaFocusMark";
// On a window: true while a click, not the keyboard, last placed its focus.
constexpr char kByMouseProperty[] = "murlaFocusByMouse";
// Between the control's edge and the mark.
constexpr int kGap = 1;

double linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double luminance(const QColor& c) {
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The control's rectangle in `host`, grown by `outset` on every side.
QRect aroundIn(const QWidget* control, const QWidget* host, int outset) {
  return QRect(control->mapTo(host, QPoint(0, 0)), control->size()).adjusted(-outset, -outset, outset, outset);
}

FocusMark markOf(const QWidget* control) {
  const QVariant kept = control->property(kMarkProperty);
  if (!kept.isValid()) return {};
  const QList<QVariant> parts = kept.toList();
  FocusMark mark;
  mark.shape = static_cast<FocusMark::Shape>(parts.value(0).toInt());
  mark.radius = parts.value(1).toDouble();
  mark.width = parts.value(2).toDouble();
  return mark;
}

// The mark itself: a widget over the control's surroundings that paints
// only the ring and lets every click through.
class MarkWidget final : public QWidget {
 public:
  explicit MarkWidget(QWidget* host) : QWidget(host) {
    setObjectName(QStringLiteral("focusMark"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }
  void set(const QColor& colour, const FocusMark& mark) {
    colour_ = colour;
    mark_ = mark;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintFocusRing(p, QRectF(rect()), mark_.radius, colour_, mark_.width);
  }

 private:
  QColor colour_;
  FocusMark mark_;
};

bool placedByMouse(const QWidget* window) { return window->property(kByMouseProperty).toBool(); }

// Keeps the window's one mark around its focused control: placed when the
// focus comes, moved with the control (a layout, a scrolled view) and
// hidden when the focus leaves the window's controls or a click put it there.
class FocusFollower final : public QObject {
 public:
  explicit FocusFollower(QWidget* window) : QObject(window), window_(window) {
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
  }
  void setColour(const QColor& colour) {
    colour_ = colour;
    refresh();
  }
  void refresh() { follow(QApplication::focusWidget()); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ParentChange:
      case QEvent::PaletteChange:
        place();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void follow(QWidget* now) {
    // The control that stands for a focus proxy (a spin box for its field).
    while (now && now->parentWidget() && now->parentWidget()->focusProxy() == now) now = now->parentWidget();
    control_ = now && window_ && window_->isAncestorOf(now) ? now : nullptr;
    place();
  }

  // The nearest parent of the control with room for the mark all round; no
  // further than a scrolled view's viewport or the window.
  QWidget* hostFor(QWidget* control, int outset) const {
    QWidget* host = control->parentWidget();
    while (host && host != window_.data()) {
      const auto* area = qobject_cast<QAbstractScrollArea*>(host->parentWidget());
      if (area && area->viewport() == host) break;
      if (host->rect().contains(aroundIn(control, host, outset))) break;
      host = host->parentWidget();
    }
    return host;
  }

  void unwatch() {
    for (const QPointer<QWidget>& w : watched_)
      if (w) w->removeEventFilter(this);
    watched_.clear();
  }

  void place() {
    unwatch();
    const FocusMark mark = control_ ? markOf(control_) : FocusMark{};
    if (!control_ || !window_ || mark.shape == FocusMark::Shape::own || !control_->isVisible() ||
        placedByMouse(control_->window())) {
      if (control_) watch(control_);  // shown again, or moved in, it is marked again
      if (mark_) mark_->hide();
      return;
    }
    const int outset = kGap + static_cast<int>(std::ceil(mark.width));
    QWidget* host = hostFor(control_, outset);
    if (!host) return;
    // A side with no room beyond the control (it fills its view or the
    // window) is drawn just inside the control's edge instead.
    const QRect at = aroundIn(control_, host, outset).intersected(host->rect());
    if (!mark_) {
      mark_ = new MarkWidget(host);
    } else if (mark_->parentWidget() != host) {
      mark_->setParent(host);
    }
    mark_->set(colour_.isValid() ? colour_ : focusRingColour(window_->palette()), mark);
    mark_->setGeometry(at);
    mark_->raise();
    mark_->show();
    for (QWidget* w = control_; w && w != host; w = w->parentWidget()) watch(w);
    watch(host);
  }

  void watch(QWidget* w) {
    w->installEventFilter(this);
    watched_.emplace_back(w);
  }

  QPointer<QWidget> window_;
  QColor colour_;
  QPointer<QWidget> control_;
  QPointer<MarkWidget> mark_;
  std::vector<QPointer<QWidget>> watched_;
};

FocusFollower* followerOf(QWidget* window) {
  for (QObject* child : window->children())
    if (auto* found = dynamic_cast<FocusFollower*>(child)) return found;
  return nullptr;
}

// Watches every event of the application for how each window's focus got
// where it is: the keyboard (the mark shows) or the mouse (it does not).
class FocusCause final : public QObject {
 public:
  static void ensure() {
    static QPointer<FocusCause> installed;
    if (installed || !qApp) return;
    installed = new FocusCause(qApp);
    qApp->installEventFilter(installed);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Every event of the application passes here: only these few are read.
    switch (event->type()) {
      case QEvent::KeyPress:
        lastByKey_ = true;
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        lastByKey_ = false;
        if (auto* widget = qobject_cast<QWidget*>(watched)) setByMouse(widget->window(), true);
        break;
      case QEvent::Show:
        // Opened by the program: its opening focus is marked, whatever
        // was clicked to open it.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow() && !event->spontaneous())
          setByMouse(widget, false);
        break;
      case QEvent::FocusIn:
        if (auto* widget = qobject_cast<QWidget*>(watched))
          focusCame(widget->window(), static_cast<QFocusEvent*>(event)->reason());
        break;
      default:
        break;
    }
    return false;
  }

 private:
  explicit FocusCause(QObject* parent) : QObject(parent) {}

  void focusCame(QWidget* window, Qt::FocusReason reason) {
    switch (reason) {
      case Qt::MouseFocusReason:
        setByMouse(window, true);
        break;
      case Qt::TabFocusReason:
      case Qt::BacktabFocusReason:
      case Qt::ShortcutFocusReason:
      case Qt::MenuBarFocusReason:
        setByMouse(window, false);
        break;
      case Qt::ActiveWindowFocusReason:
        break;  // the window coming back keeps what it showed
      default:
        // Moved by the program: the keyboard's doing when a key was the
        // last input (a new view's button after Return, the next entry after
        // a removal by Space), else as it was.
        if (lastByKey_) setByMouse(window, false);
        break;
    }
  }

  static void setByMouse(QWidget* window, bool byMouse) {
    if (placedByMouse(window) == byMouse) return;
    window->setProperty(kByMouseProperty, byMouse);
    if (QWidget* focused = window->focusWidget()) focused->update();
    if (FocusFollower* follower = followerOf(window)) follower->refresh();
  }

  bool lastByKey_ = false;
};

}  // namespace

void paintFocusRing(QPainter& painter, const QRectF& edge, double radius, const QColor& colour, double width) {
  const double half = width / 2;
  const QRectF line = edge.adjusted(half, half, -half, -half);
  const double r = std::clamp(radius - half, 0.0, std::min(line.width(), line.height()) / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, width));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(line, r, r);
  painter.restore();
}

QColor focusRingColour(const QPalette& palette) {
  const QColor text = palette.color(QPalette::WindowText);
  const QColor window = palette.color(QPalette::Window);
  const QColor field = palette.color(QPalette::Base);
  QColor ring = palette.color(QPalette::Highlight);
  for (int step = 0; step < 12 && std::min(contrast(ring, window), contrast(ring, field)) < 4.5; ++step) {
    ring = QColor::fromRgbF(ring.redF() + (text.redF() - ring.redF()) * 0.2f,
                            ring.greenF() + (text.greenF() - ring.greenF()) * 0.2f,
                            ring.blueF() + (text.blueF() - ring.blueF()) * 0.2f);
  }
  return ring;
}

bool showsFocusMark(const QWidget* control) {
  FocusCause::ensure();
  return control->hasFocus() && !placedByMouse(control->window());
}

void setFocusMark(QWidget* control, const FocusMark& mark) {
  FocusCause::ensure();
  control->setProperty(kMarkProperty, QList<QVariant>{static_cast<int>(mark.shape), mark.radius, mark.width});
}

void markFocusIn(QWidget* window, const QColor& colour) {
  FocusCause::ensure();
  FocusFollower* follower = followerOf(window);
  if (!follower) follower = new FocusFollower(window);
  follower->setColour(colour);
}

}  // namespace murla::platform
