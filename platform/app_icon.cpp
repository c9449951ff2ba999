#include "platform/app_icon.h"

#include "platform/svg_image.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <mutex>

// Resources compiled into a static library are registered by hand.
static void initAppIcon() {
  Q_INIT_RESOURCE(app_icon);
  Q_INIT_RESOURCE(app_icon_pictures);
}

namespace murla::platform {

namespace {

qint64 sizeKey(const QSize& size) { return (qint64(size.width()) << 32) | qint64(size.height()); }

// The pictures drawn ahead on another thread (prepareApplicationIcon), by
// size, taken by the engine when a window asks.
std::mutex& preparedMutex() {
  static std::mutex* made = new std::mutex;
  return *made;
}
QHash<qint64, QImage>& prepared() {
  static auto* made = new QHash<qint64, QImage>;
  return *made;
}

QImage drawPicture(const QSize& size) {
  static const bool ready = (initAppIcon(), true);
  (void)ready;
  return drawnPicture(QStringLiteral(":/murla/app-icon-pictures/murla-%1.png").arg(size.width()),
                      QStringLiteral(":/murla/app-icon/murla.svg"), size);
}

const QList<QSize>& iconSizes(IconSizes set) {
  static const QList<QSize> full{QSize(16, 16), QSize(24, 24), QSize(32, 32),
                                 QSize(48, 48), QSize(64, 64), QSize(128, 128)};
  static const QList<QSize> small{QSize(16, 16), QSize(32, 32), QSize(48, 48)};
  return set == IconSizes::small ? small : full;
}

// The icon at each size a window asks for, made the first time it is asked
// (or taken from what prepareApplicationIcon drew):
// the build drew it at the sizes availableSizes() lists (platform's
// CMakeLists.txt); any other size is drawn from the SVG then.
class ApplicationIconEngine : public QIconEngine {
 public:
  explicit ApplicationIconEngine(IconSizes sizes) : sizes_(sizes) {}
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    if (size.isEmpty()) return {};
    const qint64 key = sizeKey(size);
    auto it = drawn_.constFind(key);
    if (it != drawn_.constEnd()) return *it;
    QImage image;
    {
      std::lock_guard lock(preparedMutex());
      image = prepared().take(key);
    }
    if (image.isNull()) image = drawPicture(size);
    QPixmap pixmap;
    if (!image.isNull()) pixmap = QPixmap::fromImage(image);
    return *drawn_.insert(key, pixmap);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }
  // The sizes a window's icon property carries (the X server's _NET_WM_ICON
  // lists one image per size): a title bar's and a switcher's, at one and
  // two device pixels per point.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return iconSizes(sizes_); }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return QSize(side, side);
  }
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("murla-application-icon"); }
  QIconEngine* clone() const override { return new ApplicationIconEngine(*this); }

 private:
  IconSizes sizes_;
  QHash<qint64, QPixmap> drawn_;
};

// Whether a window manager shows `window` and its icon: a window, dialog or
// tool window that does not bypass the manager. A tray's embedded icon
// window bypasses it; menus and tool tips are popups.
bool managerShowsIcon(const QWindow& window) {
  if (window.flags().testFlag(Qt::BypassWindowManagerHint)) return false;
  switch (window.type()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Tool: return true;
    default: return false;
  }
}

// Kept for the life of the process, like the windows that hold it.
QIcon& icon() {
  static QIcon* made = new QIcon;
  return *made;
}
QIcon& smallIcon() {
  static QIcon* made = new QIcon;
  return *made;
}

// Set once the program gives its windows the icon: a program that does not
// has no pictures drawn ahead.
std::atomic<bool> iconInUse{false};

// Gives each window the manager shows the icon as it is about to be mapped
// (a window's show event comes before that). Not the application-wide
// icon: every window made with one set (the tray's icon window at start
// among them) would draw it at all its sizes then, and a change of it would
// reach them all again. Not when the window is made either: a widget's
// window takes the widget's own icon once it is made.
class IconGiver : public QObject {
 public:
  explicit IconGiver(QObject* parent) : QObject(parent) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWindowType()) {
      giveApplicationIcon(*static_cast<QWindow*>(watched));
    }
    return false;
  }
};

QPointer<IconGiver>& giver() {
  static QPointer<IconGiver> installed;
  return installed;
}

}  // namespace

void useApplicationIcon() {
  // The desktop entry's base name: Wayland's application id, and the name
  // desktops match the windows' class ("murla") against.
  QGuiApplication::setDesktopFileName(QStringLiteral("murla"));
  if (icon().isNull()) {
    icon() = QIcon(new ApplicationIconEngine(IconSizes::full));
    smallIcon() = QIcon(new ApplicationIconEngine(IconSizes::small));
  }
  iconInUse = true;
  if (giver()) return;
  giver() = new IconGiver(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(giver());
}

QIcon applicationIcon() { return icon(); }

void prepareApplicationIcon(IconSizes sizes) {
  if (!iconInUse) return;
  static std::once_flag once[2];
  std::call_once(once[sizes == IconSizes::small ? 1 : 0], [sizes] {
    for (const QSize& size : iconSizes(sizes)) {
      QImage image = drawPicture(size);
      std::lock_guard lock(preparedMutex());
      prepared().insert(sizeKey(size), std::move(image));
    }
  });
}

void giveApplicationIcon(QWindow& window, IconSizes sizes) {
  const QIcon& given = sizes == IconSizes::small ? smallIcon() : icon();
  // A window with an icon of its own keeps it.
  if (!given.isNull() && managerShowsIcon(window) && window.icon().isNull()) window.setIcon(given);
}

}  // namespace murla::platform
