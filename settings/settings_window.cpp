/*
 * Builds the settings window and carries it through opening, changing panes and closing. The
 * constructor lays out the sidebar and detail area, picks a frame and puts the first pane in;
 * after that a sidebar choice or a posted note reaches select(), which stores the pane's id and
 * has showPane() swap the widget. Opening takes a hold on the regular activation policy and
 * installs a key filter on the application, and the close event gives both back through
 * willClose(). The destructor does so for a window still open when the controller goes.
 */
#include "settings/settings_window.h"

#include "core/activation_policy.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification_center.h"
#include "platform/dispatch.h"
#include "platform/focus_ring.h"
#include "platform/window_placement.h"
#include "settings/model/settings_policy.h"
#include "settings/panes.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QListWidget>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QPixmap>
#include <QVBoxLayout>

#include <stdexcept>
#include <string_view>

namespace murla::settings {

namespace {

// A pane's symbol, at one and two device pixels per point; on the selected
// row in the selection's text colour (the style would only tint the grey
// symbol towards the highlight it sits on).
QIcon paneIcon(std::string_view name, const QColor& selectedColour) {
  QIcon icon;
  for (int size : {16, 32}) {
    const QImage image = settingsSymbol(name, QSize(size, size));
    if (image.isNull()) return QIcon();
    icon.addPixmap(QPixmap::fromImage(image));
    icon.addPixmap(QPixmap::fromImage(settingsSymbol(name, QSize(size, size), selectedColour)), QIcon::Selected);
  }
  return icon;
}

std::shared_ptr<const Log> wlog() {
  static const auto log = Log::shared()->child({{"class", "SettingsWindowController"}});
  return log;
}

FrameRect toFrame(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

class SettingsWindow : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  // The title bar's button, Ctrl+W and close() all arrive here, so onClose runs whichever way the
  // window is closed, and before it is hidden.
  void closeEvent(QCloseEvent* event) override {
    if (onClose) onClose();
    event->accept();
  }
};

// Ctrl+W, and only Ctrl+W, closes the window while it is the active one.
// Qt's key is the one the layout types, so this follows the layout.
class CloseKeyFilter : public QObject {
 public:
  explicit CloseKeyFilter(QWidget* window) : window_(window) {}

 protected:
  // Installed on the application, it sees the events of other windows too, and returning true
  // keeps the key from the focused control. The modifiers must equal Control exactly: Ctrl+Shift+W
  // passes on, and so does Ctrl+W while a dialog in front is the active window.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !window_) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const auto mods = key->modifiers() & Qt::KeyboardModifierMask;
    if (QApplication::activeWindow() != window_ || mods != Qt::ControlModifier || key->key() != Qt::Key_W) return false;
    window_->close();
    return true;
  }

 private:
  QPointer<QWidget> window_;
};

}  // namespace

struct SettingsWindowController::Impl {
  PaneContext context;
  std::unique_ptr<SettingsWindow> window;
  QListWidget* list = nullptr;
  QWidget* detail = nullptr;
  // Has two owners, this pointer and its Qt parent `detail`. Declared after `window`, it is
  // destroyed first and takes itself out of the parent, so the window does not delete it again.
  std::unique_ptr<QWidget> pane;
  ports::SettingsPane selection = ports::SettingsPane::general;
  std::unique_ptr<CloseKeyFilter> keyMonitor;
  NotificationCenter::Observation selectObservation;
  // True while one acquireRegular() is still to be matched by a release.
  bool holdsRegular = false;

  ports::DefaultsStore& store() { return *context.store; }

  // The enum's value doubles as the sidebar row here, so the pane table must stay in the enum's
  // order.
  void showPane(ports::SettingsPane next) {
    selection = next;
    pane.reset();  // a pane's timers and state start afresh each time
    pane = makePane(next, context);
    wheelOnlyWhenFocused(pane.get());  // scrolling the pane changes nothing on the way
    pane->setParent(detail);
    detail->layout()->addWidget(pane.get());
    pane->show();
    const int row = static_cast<int>(next);
    if (list->currentRow() != row) {
      // Blocked, so that the row following the pane does not come back as another select().
      const QSignalBlocker quiet(list);
      list->setCurrentRow(row);
    }
  }

  // Choosing the pane already shown changes nothing and keeps its state. Otherwise the id is
  // stored first, and a running preview is stopped unless the voice pane is the one being entered.
  void select(ports::SettingsPane next) {
    if (next == selection && pane) return;
    store().setString(SettingsWindowPolicy::lastPaneKey, ports::settingsPaneRow(next).id);
    if (next != ports::SettingsPane::voice && context.preview) context.preview->stop();
    showPane(next);
  }

  // The pane and the selection stay as they are, so the next opening finds them. geometry() leaves
  // out the window's decorations, and so does setGeometry() in the constructor, so the saved and
  // restored frames match.
  void willClose() {
    if (context.preview) context.preview->stop();
    store().setString(SettingsWindowPolicy::frameKey, SettingsWindowPolicy::frameText(toFrame(window->geometry())));
    if (keyMonitor) {
      qApp->removeEventFilter(keyMonitor.get());
      keyMonitor.reset();
    }
    if (holdsRegular) {
      holdsRegular = false;
      ActivationPolicyCoordinator::shared().releaseRegular();
    }
  }
};

// The handlers set up here keep references to *impl_, whose address stays fixed because the
// controller can be neither copied nor moved.
SettingsWindowController::SettingsWindowController(PaneContext context) : impl_(std::make_unique<Impl>()) {
  MURLA_ASSERT_MAIN_THREAD();
  Impl& d = *impl_;
  d.context = std::move(context);
  if (!d.context.state) throw std::invalid_argument("settings window: the context has no state model");
  if (!d.context.store) throw std::invalid_argument("settings window: the context has no defaults store");
  // Set before the first showPane(), since a pane may take its own copy of the context.
  d.context.actions.closeWindow = [this] { close(); };

  d.window = std::make_unique<SettingsWindow>();
  d.window->setObjectName("SettingsWindow");
  d.window->setWindowTitle(QStringLiteral("Settings"));
  d.window->setMinimumSize(SettingsWindowPolicy::minWidth, SettingsWindowPolicy::minHeight);
  // The unique_ptr owns the window, and closing must leave it there to be shown again.
  d.window->setAttribute(Qt::WA_DeleteOnClose, false);
  d.window->onClose = [&d] { d.willClose(); };

  auto* layout = new QHBoxLayout(d.window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  d.list = new QListWidget(d.window.get());
  d.list->setObjectName("sidebar");
  d.list->setMinimumWidth(180);
  d.list->setMaximumWidth(240);
  d.list->setFixedWidth(200);
  d.list->setFrameShape(QFrame::NoFrame);
  d.list->setSpacing(2);  // a little air above and below each row
  for (const auto& row : ports::settingsPaneTable()) {
    d.list->addItem(new QListWidgetItem(paneIcon(row.icon, d.list->palette().color(QPalette::HighlightedText)),
                                        qs(std::string(row.title))));
  }
  layout->addWidget(d.list);
  d.detail = new QWidget(d.window.get());
  d.detail->setObjectName("detail");
  d.detail->setAutoFillBackground(true);
  d.detail->setBackgroundRole(QPalette::Window);
  auto* detailLayout = new QVBoxLayout(d.detail);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(d.detail, 1);
  // The style's focus rim is a faint tint: the window marks its focused
  // control itself, in every pane.
  platform::markFocusIn(d.window.get());

  const FrameRect saved =
      SettingsWindowPolicy::parseFrame(d.store().string(SettingsWindowPolicy::frameKey).value_or(""));
  const QRect savedRect(int(saved.x), int(saved.y), int(saved.width), int(saved.height));
  const bool restored = isOnScreen(savedRect);
  // A restored frame can have its centre off the screens: at x -400 and 600 wide, beside a lone
  // screen starting at 0, the centre is near x -100. screenAt() then gives null and the primary
  // screen stands in.
  QScreen* screen = restored ? QGuiApplication::screenAt(savedRect.center()) : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  // Never a least size the screen cannot show whole (a low screen, or one
  // at two device pixels per point): the panes scroll instead.
  if (screen)
    d.window->setMinimumSize(platform::fitMinimum(d.window->minimumSize(), screen->availableGeometry(),
                                                  screen->devicePixelRatio()));
  // The minimum was lowered first; a larger one would hold the window above the size set here.
  if (restored) {
    d.window->setGeometry(savedRect);
  } else {
    const QSize wanted(SettingsWindowPolicy::defaultWidth, SettingsWindowPolicy::defaultHeight);
    d.window->resize(wanted);
    // Smaller than its own size on a low screen, so its buttons stay on it.
    if (screen) {
      const QRect placed = platform::placeInside(screen->availableGeometry(), wanted,
                                                 d.window->minimumSizeHint().height(), screen->devicePixelRatio());
      d.window->resize(placed.size());
      d.window->move(placed.topLeft());
    }
  }

  // Called directly, not through select(), so showing the first pane does not write its id back.
  d.showPane(SettingsWindowPolicy::initialPane(d.store()));
  QObject::connect(d.list, &QListWidget::currentRowChanged, d.window.get(), [&d](int row) {
    if (row >= 0) d.select(ports::settingsPaneTable()[static_cast<std::size_t>(row)].pane);
  });
  // A request for a pane arrives through the last-pane key.
  d.selectObservation = NotificationCenter::shared().observe(std::string(SettingsWindowPolicy::selectPaneNote), [&d] {
    // The note carries no pane, so the key is read again; an id the table does not know is
    // ignored, and so is the pane already shown.
    const auto* row = ports::findSettingsPane(d.store().string(SettingsWindowPolicy::lastPaneKey).value_or(""));
    if (row && row->pane != d.selection) d.select(row->pane);
  });
}

SettingsWindowController::~SettingsWindowController() {
  if (impl_->keyMonitor) qApp->removeEventFilter(impl_->keyMonitor.get());
  if (impl_->holdsRegular) ActivationPolicyCoordinator::shared().releaseRegular();
  // A close event during the teardown must not run willClose() on a half-destroyed Impl. The frame
  // is not saved on this path.
  impl_->window->onClose = nullptr;
}

void SettingsWindowController::showSettings() {
  MURLA_ASSERT_MAIN_THREAD();
  Impl& d = *impl_;
  wlog()->child({{"method", "showSettings"}})->info("opening");
  // Calling again while the window is open takes no second hold, as willClose() releases just one.
  if (!d.window->isVisible() && !d.holdsRegular) {
    d.holdsRegular = true;
    ActivationPolicyCoordinator::shared().acquireRegular();
  }
  d.window->show();
  d.window->raise();
  d.window->activateWindow();
  if (d.context.preview) d.context.preview->stop();
  if (!d.keyMonitor) {
    d.keyMonitor = std::make_unique<CloseKeyFilter>(d.window.get());
    qApp->installEventFilter(d.keyMonitor.get());
  }
}

void SettingsWindowController::showSettings(ports::SettingsPane pane) {
  MURLA_ASSERT_MAIN_THREAD();
  // The key is written before the note is posted, because the observer reads it when the note
  // arrives.
  impl_->store().setString(SettingsWindowPolicy::lastPaneKey, ports::settingsPaneRow(pane).id);
  showSettings();
  NotificationCenter::shared().post(std::string(SettingsWindowPolicy::selectPaneNote));
}

void SettingsWindowController::close() {
  MURLA_ASSERT_MAIN_THREAD();
  impl_->window->close();
}
QWidget* SettingsWindowController::window() const { return impl_->window.get(); }
ports::SettingsPane SettingsWindowController::selection() const { return impl_->selection; }
// Replaced at the next change of pane, so the pointer is not for keeping.
QWidget* SettingsWindowController::currentPane() const { return impl_->pane.get(); }
QListWidget* SettingsWindowController::sidebar() const { return impl_->list; }
bool SettingsWindowController::hasKeyMonitor() const { return impl_->keyMonitor != nullptr; }

bool SettingsWindowController::isOnScreen(const QRect& frame) {
  std::vector<FrameRect> screens;
  for (QScreen* screen : QGuiApplication::screens()) screens.push_back(toFrame(screen->availableGeometry()));
  return SettingsWindowPolicy::isOnScreen(toFrame(frame), screens);
}

}  // namespace murla::settings
