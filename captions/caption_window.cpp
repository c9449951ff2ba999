#include "captions/caption_window.h"

#include "captions/caption_panel_view.h"
#include "platform/app_icon.h"
#include "platform/dispatch.h"
#include "platform/qt_x11.h"
#include "ports/caption_appearance.h"
#include "ports/defaults_store.h"

#include <QBackingStore>
#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

namespace murla {

namespace {

constexpr int kResetAnimationMs = 200;
// How much of the backing store the first build touches in a pass: some
// sixty pages, each taken by a page fault.
constexpr double kStoreBytesPerPass = 256 * 1024;

// The bottom edge of the primary screen: the line the stored y counts up from.
double primaryBottom() {
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect g = s->geometry();
    return g.y() + g.height();
  }
  return CaptionFrame::fallbackVisible.height;
}

CaptionRect primaryVisible() {
  if (QScreen* s = QGuiApplication::primaryScreen()) return CaptionWindow::visibleFrame(s);
  const auto screens = QGuiApplication::screens();
  if (!screens.isEmpty()) return CaptionWindow::visibleFrame(screens.front());
  return CaptionFrame::fallbackVisible;
}

// On X11 the window shows on every virtual desktop: _NET_WM_DESKTOP set to
// all of them before each mapping (a window manager drops it on withdrawal).
void showOnAllDesktops(QWidget* window) {
  xcb_connection_t* c = platform::qtXcbConnection();
  const xcb_atom_t atom = platform::qtXcbAtom("_NET_WM_DESKTOP");
  if (!c || atom == XCB_ATOM_NONE) return;
  const std::uint32_t all = 0xFFFFFFFFu;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), atom, XCB_ATOM_CARDINAL,
                      32, 1, &all);
  xcb_flush(c);
}

// Asks the window manager to keep the (mapped) window above ordinary windows
// or to let it stack among them (_NET_WM_STATE_ABOVE). The toolkit's own flag
// for it would have the window made anew at its next showing; the toolkit
// keeps the flag on, so the window maps above every time.
void askToKeepAbove(QWidget* window, bool above) {
  if (!window->windowHandle()) return;
  platform::requestWmState(window->winId(), above, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STAYS_ON_TOP");
}

// Showing a widget queues a repaint of all of it for later, though the
// window's first exposure paints all of it anyway: the queued one, arriving
// right after, drew the whole panel a second time in the same turn of the
// event loop. Per widget, the first such request after a show is let through
// only when no paint since the show has covered the widget whole. Later ones
// (a paint asking for more while it runs) always pass.
class ShowRepaintFilter : public QObject {
 public:
  explicit ShowRepaintFilter(QObject* parent) : QObject(parent) {}
  void watch(QWidget* w) {
    w->installEventFilter(this);
    state_[w] = {};
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    auto it = state_.find(o);
    if (it == state_.end()) return false;
    State& st = it->second;
    switch (e->type()) {
      case QEvent::Show:
        st = State{true, false};
        break;
      case QEvent::Paint:
        if (st.showRequestDue && static_cast<QPaintEvent*>(e)->region().contains(static_cast<QWidget*>(o)->rect()))
          st.paintedWhole = true;
        break;
      case QEvent::UpdateLater:
        if (std::exchange(st.showRequestDue, false)) return st.paintedWhole;
        break;
      default:
        break;
    }
    return false;
  }

 private:
  struct State {
    bool showRequestDue = false;
    bool paintedWhole = false;
  };
  std::map<QObject*, State> state_;
};

}  // namespace

class CaptionWindow::Panel : public QWidget {
 public:
  Panel()
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QString::fromUtf8(CaptionFrame::title));
    setMinimumSize(static_cast<int>(CaptionFrame::minWidth), static_cast<int>(CaptionFrame::minHeight));
  }

  std::function<void()> moved;
  std::function<void()> closing;

 protected:
  void moveEvent(QMoveEvent*) override {
    if (moved) moved();
  }
  void resizeEvent(QResizeEvent*) override {
    if (moved) moved();
  }
  void closeEvent(QCloseEvent* e) override {
    if (closing) closing();
    e->accept();
  }
};

CaptionRect CaptionWindow::fromToolkit(const QRect& r) {
  return CaptionRect{static_cast<double>(r.x()), primaryBottom() - (r.y() + r.height()), static_cast<double>(r.width()),
                   static_cast<double>(r.height())};
}

QRect CaptionWindow::toToolkit(const CaptionRect& f) {
  const auto w = static_cast<int>(std::lround(f.width));
  const auto h = static_cast<int>(std::lround(f.height));
  return QRect(static_cast<int>(std::lround(f.x)), static_cast<int>(std::lround(primaryBottom() - f.y)) - h, w, h);
}

CaptionRect CaptionWindow::visibleFrame(const QScreen* screen) {
  if (!screen) return CaptionFrame::fallbackVisible;
  return fromToolkit(screen->availableGeometry());
}

CaptionWindow::CaptionWindow(std::shared_ptr<ports::DefaultsStore> defaults) : defaults_(std::move(defaults)) {
  if (!defaults_) throw std::invalid_argument("caption window: no defaults store");
  appearanceObserver_ =
      NotificationCenter::shared().observe(ports::CaptionAppearance::appearanceChanged, [this] { applyAppearance(); });
  resetObserver_ = NotificationCenter::shared().observe(ports::CaptionAppearance::resetPosition, [this] { resetPosition(); });
  applyAppearance();
}

CaptionWindow::~CaptionWindow() {
  appearanceObserver_.cancel();
  resetObserver_.cancel();
  if (panel_) {
    panel_->moved = nullptr;
    panel_->closing = nullptr;
    QObject::disconnect(qGuiApp, &QGuiApplication::focusWindowChanged, panel_.get(), nullptr);
  }
}

CaptionWindow::Panel& CaptionWindow::panel() {
  if (panel_) return *panel_;
  panel_ = std::make_unique<Panel>();
  auto* layout = new QVBoxLayout(panel_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new CaptionPanelView(viewModel(), panel_.get());
  layout->addWidget(view_);
  auto* repaints = new ShowRepaintFilter(panel_.get());
  repaints->watch(panel_.get());
  repaints->watch(view_);

  const CaptionRect f = CaptionFrame::initialFrame(primaryVisible(), CaptionFrame::savedOrigin(*defaults_),
                                                   CaptionFrame::savedSize(*defaults_));
  panel_->setGeometry(toToolkit(f));
  lastStored_ = panel_->geometry();
  panel_->setWindowOpacity(ports::CaptionAppearance::opacity(*defaults_));

  panel_->moved = [this] { persistFrame(); };
  panel_->closing = [this] {
    if (onClose) onClose();
  };
  view_->onClose = [this] { panel_->close(); };
  QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, panel_.get(), [this] { followFocus(); });
  return *panel_;
}

QWidget* CaptionWindow::window() { return &panel(); }

CaptionPanelView* CaptionWindow::view() {
  panel();
  return view_;
}

CaptionRect CaptionWindow::frame() { return fromToolkit(panel().geometry()); }

void CaptionWindow::persistFrame() {
  const QRect g = panel_->geometry();
  if (g == lastStored_) return;
  lastStored_ = g;
  CaptionFrame::persist(*defaults_, fromToolkit(g));
}

void CaptionWindow::loadFontsOn(std::shared_ptr<platform::TaskQueue> queue) { fontQueue_ = std::move(queue); }

void CaptionWindow::prepareFonts(const QString& textFamily) {
  (void)QFontDatabase::families();
  const QString mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  // Each family's list of fallbacks (by family and style hint, as the panel
  // asks), once worked out, is kept for the whole process.
  QFont monoFont(mono);
  monoFont.setStyleHint(QFont::Monospace);
  for (const QFont& font : {QFont(textFamily), monoFont}) (void)QFontMetricsF(font).horizontalAdvance(QChar('M'));
}

void CaptionWindow::show() {
  MURLA_ASSERT_MAIN_THREAD();
  if (fontQueue_ && fonts_ != Fonts::loaded) {
    showPending_ = true;
    if (fonts_ == Fonts::unasked) {
      fonts_ = Fonts::loading;
      fontQueue_->async([this, alive = std::weak_ptr<int>(alive_), family = QGuiApplication::font().family()] {
        prepareFonts(family);
        // The icon the window is given before it shows, its pictures drawn here.
        platform::prepareApplicationIcon(platform::IconSizes::small);
        // The window manager's names the first showing sends, each a round
        // trip to the X server when first asked.
        for (const char* name : {"_NET_WM_DESKTOP", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
                                 "_NET_WM_STATE_STAYS_ON_TOP", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
          (void)platform::qtXcbAtom(name);
        platform::postMain([this, alive] {
          if (!alive.expired()) buildStep();
        });
      });
    }
    return;
  }
  Panel& p = panel();
  clampToScreen();
  if (words().empty()) setText(kWaitingText);
  // The first build set them in a pass of its own, and nothing has mapped
  // or withdrawn the window since.
  if (!std::exchange(statesSet_, false)) setWindowStates();
  p.show();
  p.raise();
  // The window maps above the rest; behind a window of ours that has the
  // focus it steps back at once (the window manager takes the request after
  // the mapping, in the order they were sent).
  keptAbove_ = true;
  followFocus();
}

void CaptionWindow::setWindowStates() {
  showOnAllDesktops(panel_.get());
  // Out of the window cycle: it never takes the focus, and it is reached
  // through the tray.
  platform::keepOutOfWindowLists(panel_->winId(), panel_->isVisible());
}

void CaptionWindow::clampToScreen() {
  Panel& p = panel();
  QScreen* screen = QGuiApplication::screenAt(p.geometry().center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect clamped = toToolkit(CaptionFrame::clamp(frame(), visibleFrame(screen)));
  if (clamped != p.geometry()) p.setGeometry(clamped);
}

void CaptionWindow::buildStep() {
  // Each a turn of the main queue of its own: the panel's fonts' engines,
  // the panel (its text laid out), then the toolkit's window on the X server, then the
  // panel's first images (made on the fonts' queue), the window's icon, its
  // backing store, its states for the window manager, and last the showing
  // (which waits for the server's answers).
  switch (build_) {
    case Build::listFonts:
      fontsToWarm_ = CaptionPanelView::defaultFonts(viewModel().fontSize());
      build_ = Build::fonts;
      [[fallthrough]];
    case Build::fonts:
      // Font engines are per thread: the main thread's for the panel's fonts
      // (each a font file opened and its face read) are made here, one font
      // a pass, rather than all in the pass that makes the panel.
      if (!fontsToWarm_.empty()) {
        (void)QFontMetricsF(fontsToWarm_.back()).horizontalAdvance(QChar('M'));
        fontsToWarm_.pop_back();
      }
      if (fontsToWarm_.empty()) build_ = Build::panel;
      break;
    case Build::panel:
      panel();
      build_ = Build::window;
      break;
    case Build::window:
      (void)panel_->winId();
      build_ = Build::images;
      break;
    case Build::images:
      // The panel's first images come from the fonts' queue, made at the
      // sizes of the first paint (the view laid out in the window now, at the
      // window's resolution, where showing it puts it).
      build_ = Build::icon;
      clampToScreen();
      if (words().empty()) setText(kWaitingText);
      if (QLayout* layout = panel_->layout()) layout->activate();
      fontQueue_->async([this, alive = std::weak_ptr<int>(alive_), sizes = view_->imageSizes()] {
        auto images = std::make_shared<CaptionPanelView::Images>(CaptionPanelView::makeImages(sizes));
        platform::postMain([this, alive, images] {
          if (alive.expired()) return;
          // A hide in the meantime: a hidden window keeps no images.
          if (showPending_) view_->adoptImages(std::move(*images));
          buildStep();
        });
      });
      return;
    case Build::icon:
      // The icon (its pictures drawn on the fonts' queue), sent to the server
      // in this pass; at the small sizes only, as no task list shows the
      // window.
      if (QWindow* handle = panel_->windowHandle())
        platform::giveApplicationIcon(*handle, platform::IconSizes::small);
      build_ = Build::store;
      break;
    case Build::store:
      if (prepareBackingStore()) build_ = Build::states;
      break;
    case Build::states:
      // What the show sets before mapping (a round trip to the X server).
      setWindowStates();
      statesSet_ = true;
      build_ = Build::done;
      break;
    case Build::done:
      fonts_ = Fonts::loaded;
      if (std::exchange(showPending_, false)) show();
      return;
  }
  platform::postMain([this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.expired()) buildStep();
  });
}

bool CaptionWindow::prepareBackingStore() {
  // The first paint would make the window's backing store (on X a shared
  // memory segment the server attaches) and clear it, touching each of its
  // pages for the first time: done here at the window's size, the segment in
  // a pass and its pages a band of rows a pass, so that the paint finds it
  // made and its pages in.
  QBackingStore* store = panel_->backingStore();
  if (!store) return true;
  const QSize size = panel_->size();
  if (store->size() != size) {
    store->resize(size);
    storeRowsReady_ = 0;
    return size.isEmpty();
  }
  const qreal dpr = panel_->devicePixelRatioF();
  const double rowBytes = std::max(1.0, size.width() * dpr * dpr * 4);
  const int rows = std::max(1, static_cast<int>(kStoreBytesPerPass / rowBytes));
  const QRect band(0, storeRowsReady_, size.width(), std::min(rows, size.height() - storeRowsReady_));
  if (!band.isEmpty()) {
    store->beginPaint(QRegion(band));
    store->endPaint();
  }
  storeRowsReady_ += band.height();
  return storeRowsReady_ >= size.height();
}

void CaptionWindow::hide() {
  MURLA_ASSERT_MAIN_THREAD();
  showPending_ = false;
  if (panel_) panel_->hide();
}

bool CaptionWindow::isVisible() const { return showPending_ || (panel_ && panel_->isVisible()); }

bool CaptionWindow::built() const { return fontQueue_ ? fonts_ == Fonts::loaded : panel_ != nullptr; }

bool CaptionWindow::keptAbove() const { return keptAbove_; }

// A window of ours that the user is working in (a sheet, the settings, a
// note) must not lie under the captions: while one has the focus the caption
// window stays in the ordinary layer, where the window manager stacks it
// right below the focused window, still over the programs behind. Once the
// focus has gone to another program it goes back above them all. Menus and
// tooltips come and go over whatever had the focus and change nothing.
void CaptionWindow::followFocus() {
  if (!panel_) return;
  QWindow* focus = QGuiApplication::focusWindow();
  if (focus && focus->isVisible() && (focus->type() == Qt::Popup || focus->type() == Qt::ToolTip)) return;
  const bool another = focus && focus != panel_->windowHandle() && focus->isVisible();
  // A window closed while it has the focus may leave without the toolkit
  // saying that the focus has gone (a window deleted on close is gone before
  // the server's word arrives): its hiding and its end are watched as well.
  QObject::disconnect(focusHidden_);
  QObject::disconnect(focusGone_);
  if (another) {
    auto again = [this] { QTimer::singleShot(0, panel_.get(), [this] { followFocus(); }); };
    focusHidden_ = QObject::connect(focus, &QWindow::visibleChanged, panel_.get(), [again](bool visible) {
      if (!visible) again();
    });
    focusGone_ = QObject::connect(focus, &QObject::destroyed, panel_.get(), again);
  }
  setKeptAbove(!another);
  // The window manager may put the captions at the top of the ordinary layer
  // as they leave the upper one, over a window mapped just before; raising
  // the focused one after that request (they reach the manager in order)
  // leaves ours in front whatever it did.
  if (another) focus->raise();
}

void CaptionWindow::setKeptAbove(bool above) {
  if (above == keptAbove_) return;
  keptAbove_ = above;
  // A hidden window maps above the rest again when shown (show() settles it).
  if (panel_->isVisible()) askToKeepAbove(panel_.get(), above);
}

void CaptionWindow::setActions(ports::CaptionActions actions) {
  MURLA_ASSERT_MAIN_THREAD();
  onPlayPause = std::move(actions.playPause);
  onSkip = std::move(actions.skip);
  onRestart = std::move(actions.restart);
  onJumpToLive = std::move(actions.jumpToLive);
  onSeek = std::move(actions.seek);
  onClose = std::move(actions.close);
}

void CaptionWindow::applyAppearance() {
  if (panel_) panel_->setWindowOpacity(ports::CaptionAppearance::opacity(*defaults_));
  viewModel().setFontSize(ports::CaptionAppearance::fontSize(*defaults_));
}

void CaptionWindow::resetPosition() {
  CaptionFrame::forget(*defaults_);
  // A window not made yet starts at the default frame once it is.
  if (!panel_) return;
  const QRect target = toToolkit(CaptionFrame::defaultFrame(primaryVisible()));
  if (panel_->isVisible()) {
    auto* animation = new QPropertyAnimation(panel_.get(), "geometry", panel_.get());
    animation->setDuration(kResetAnimationMs);
    animation->setEndValue(target);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    panel_->setGeometry(target);
  }
}

}  // namespace murla
