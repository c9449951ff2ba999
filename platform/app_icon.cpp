#include "platform/app_icon.h"

#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

// Resources compiled into a static library are registered by hand.
static void initAppIcon() { Q_INIT_RESOURCE(app_icon); }

namespace murla::platform {

namespace {

// Draws the icon at each size a window asks for, the first time it is asked,
// through the toolkit's SVG image plug-in (loaded then, not at start).
class ApplicationIconEngine : public QIconEngine {
 public:
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    if (size.isEmpty()) return {};
    const qint64 key = (qint64(size.width()) << 32) | qint64(size.height());
    auto it = drawn_.constFind(key);
    if (it != drawn_.constEnd()) return *it;
    static const bool ready = (initAppIcon(), true);
    (void)ready;
    QImageReader reader(QStringLiteral(":/murla/app-icon/murla.svg"), "svg");
    reader.setScaledSize(size);
    const QImage image = reader.read();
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
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64), QSize(128, 128)};
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return QSize(side, side);
  }
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("murla-application-icon"); }
  QIconEngine* clone() const override { return new ApplicationIconEngine(*this); }

 private:
  QHash<qint64, QPixmap> drawn_;
};

}  // namespace

void useApplicationIcon() {
  // The desktop entry's base name: Wayland's application id, and the name
  // desktops match the windows' class ("murla") against.
  QGuiApplication::setDesktopFileName(QStringLiteral("murla"));
  QGuiApplication::setWindowIcon(QIcon(new ApplicationIconEngine));
}

}  // namespace murla::platform
