#include "menubar/icons.h"

#include "platform/dispatch.h"
#include "platform/svg_image.h"

#include <QColor>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QImage>
#include <QPixmap>

#include <initializer_list>
#include <mutex>
#include <vector>

// Resources compiled into a static library are registered by hand.
static void initMenubarIcons() { Q_INIT_RESOURCE(icons); }
static void initTrayPictures() { Q_INIT_RESOURCE(tray_pictures); }

namespace murla::menubar {

namespace {

// Sizes each picture is painted at: the menu's and the tray's, at one and
// two device pixels per point.
constexpr std::initializer_list<int> kRowSizes = {16, 32};
constexpr std::initializer_list<int> kTraySizes = {22, 44};

QString resource(const QString& name) {
  static const bool ready = (initMenubarIcons(), true);
  (void)ready;
  return QStringLiteral(":/murla/icons/") + name + QStringLiteral(".svg");
}

// The glyph `name` at `size` pixels, as its file holds it: drawn ahead by the
// build where it is one of the tray's (see menubar/CMakeLists.txt), else
// drawn from its SVG now.
QImage readGlyph(const QString& name, int size) {
  static const bool ready = (initTrayPictures(), true);
  (void)ready;
  return platform::drawnPicture(QStringLiteral(":/murla/tray-pictures/%1-%2.png").arg(name).arg(size), resource(name),
                                QSize(size, size));
}

// The tray's glyphs read ahead on another thread (prepareTrayIcon), so that a
// mark first shown as a reply starts playing decodes nothing on the main
// queue. Written once by that thread; QImage's sharing is thread-safe.
std::mutex& readAheadMutex() {
  static auto* made = new std::mutex;
  return *made;
}
QHash<QString, QImage>& readAhead() {
  static auto* made = new QHash<QString, QImage>;
  return *made;
}
QString glyphKey(const QString& name, int size) { return name + QLatin1Char('@') + QString::number(size); }

QImage glyphImage(const QString& name, int size) {
  {
    std::lock_guard lock(readAheadMutex());
    auto it = readAhead().constFind(glyphKey(name, size));
    if (it != readAhead().constEnd()) return *it;
  }
  return readGlyph(name, size);
}

// The named glyphs, one on top of the other, at `size` pixels; tinted in
// `tint` (keeping each pixel's coverage) when it is valid.
QPixmap paintLayers(const std::vector<QString>& layers, int size, const QColor& tint = {}) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  for (const QString& layer : layers) {
    if (layer.isEmpty()) continue;
    const QImage image = glyphImage(layer, size);
    if (image.isNull()) continue;
    painter.drawImage(QRectF(0, 0, size, size), image);
    if (tint.isValid() && layer == layers.front()) {
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(pixmap.rect(), tint);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
  }
  return pixmap;
}

QIcon iconOf(const std::vector<QString>& layers, std::initializer_list<int> sizes, const QColor& tint = {}) {
  QIcon icon;
  for (int size : sizes) icon.addPixmap(paintLayers(layers, size, tint));
  return icon;
}

// A row's picture, painted as iconOf paints it, but only once a menu shows
// or measures it: the menu is built at start, most of its rows are never
// seen, and nothing else needs the SVG code by then.
class PaintedWhenShown : public QIconEngine {
 public:
  PaintedWhenShown(std::vector<QString> layers, std::initializer_list<int> sizes, const QColor& tint)
      : layers_(std::move(layers)), sizes_(sizes), tint_(tint) {}
  // `size` in device pixels: the caller has applied its own ratio.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return painted().pixmap(size, 1.0, mode, state);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painted().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return painted().actualSize(size, mode, state);
  }
  // Known without painting: the sizes it will be painted at.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> out;
    for (int side : sizes_) out.append(QSize(side, side));
    return out;
  }
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("murla-painted-when-shown"); }
  QIconEngine* clone() const override { return new PaintedWhenShown(*this); }

 private:
  const QIcon& painted() {
    if (painted_.isNull()) {
      for (int side : sizes_) painted_.addPixmap(paintLayers(layers_, side, tint_));
    }
    return painted_;
  }

  std::vector<QString> layers_;
  std::vector<int> sizes_;
  QColor tint_;
  QIcon painted_;
};

QIcon paintedWhenShown(std::vector<QString> layers, std::initializer_list<int> sizes, const QColor& tint = {}) {
  return QIcon(new PaintedWhenShown(std::move(layers), sizes, tint));
}

QString markName(NarrationMark mark) {
  switch (mark) {
    case NarrationMark::muted: return QStringLiteral("mark-muted");
    case NarrationMark::synthesizing: return QStringLiteral("mark-synthesizing");
    case NarrationMark::playing: return QStringLiteral("mark-playing");
    case NarrationMark::none: break;
  }
  return {};
}

QString markName(DictationMark mark) {
  switch (mark) {
    case DictationMark::recording: return QStringLiteral("mark-recording");
    case DictationMark::transcribing: return QStringLiteral("mark-transcribing");
    case DictationMark::none: break;
  }
  return {};
}

}  // namespace

int prepareTrayIcon() {
  int read = 0;
  static std::once_flag once;
  std::call_once(once, [&read] {
    std::vector<QString> names{QStringLiteral("tray")};
    for (auto mark : {NarrationMark::muted, NarrationMark::synthesizing, NarrationMark::playing})
      names.push_back(markName(mark));
    for (auto mark : {DictationMark::recording, DictationMark::transcribing}) names.push_back(markName(mark));
    for (const QString& name : names) {
      for (int size : kTraySizes) {
        QImage image = readGlyph(name, size);
        std::lock_guard lock(readAheadMutex());
        readAhead().insert(glyphKey(name, size), std::move(image));
        ++read;
      }
    }
  });
  return read;
}

QIcon trayIcon(NarrationMark narration, DictationMark dictation) {
  MURLA_ASSERT_MAIN_THREAD();  // the caches are unguarded
  static QHash<int, QIcon> cache;
  const int key = static_cast<int>(narration) * 8 + static_cast<int>(dictation);
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.insert(key, iconOf({QStringLiteral("tray"), markName(narration), markName(dictation)}, kTraySizes));
  return *it;
}

QIcon glyphIcon(const QString& name) {
  MURLA_ASSERT_MAIN_THREAD();  // the caches are unguarded
  static QHash<QString, QIcon> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return *it;
  QIcon icon;
  if (!name.isEmpty() && QFile::exists(resource(name))) icon = paintedWhenShown({name}, kRowSizes);
  return *cache.insert(name, icon);
}

QIcon chipIcon(const Rgb& colour, bool active) {
  MURLA_ASSERT_MAIN_THREAD();  // the caches are unguarded
  static QHash<QString, QIcon> cache;
  const QColor tint = QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                                       static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
  const QString key = tint.name(QColor::HexArgb) + (active ? QStringLiteral("+") : QString());
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  return *cache.insert(key, paintedWhenShown({QStringLiteral("chip"), active ? QStringLiteral("active-dot") : QString()},
                                             kRowSizes, tint));
}

}  // namespace murla::menubar
