// The pictures the build draws ahead are the SVG drawn at their sizes, and a
// size the build did not draw (or a picture it did not draw at all) comes
// from the SVG instead.
#include "platform/svg_image.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QString>

#include <cstdlib>
#include <string>

// Resources of static libraries are registered by hand, outside any namespace.
static void registerPictures() {
  Q_INIT_RESOURCE(icons);
  Q_INIT_RESOURCE(tray_pictures);
  Q_INIT_RESOURCE(app_icon);
  Q_INIT_RESOURCE(app_icon_pictures);
}

namespace {

// The largest difference of any channel of any pixel, both compared
// unpremultiplied (a PNG holds straight alpha); -1 when the sizes differ.
int largestChannelDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return -1;
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  int largest = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      // A channel under a nearly clear pixel carries no weight.
      if (qAlpha(p) < 8 && qAlpha(q) < 8) continue;
      for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q), qAlpha(p) - qAlpha(q)})
        largest = std::max(largest, std::abs(d));
    }
  return largest;
}

int inkedPixels(const QImage& image) {
  int n = 0;
  const QImage x = image.convertToFormat(QImage::Format_ARGB32);
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) n += qAlpha(x.pixel(col, row)) > 128;
  return n;
}

QString writeScratch(const std::string& dir, const char* name, const QByteArray& bytes) {
  const QString path = QString::fromStdString(dir + "/" + name);
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
  return path;
}

}  // namespace

TEST(DrawnPictures, EachPictureTheBuildDrewIsItsSvgAtThatSize) {
  registerPictures();
  struct Case {
    const char* drawn;
    const char* svg;
    int size;
  };
  const Case cases[] = {
      {":/murla/tray-pictures/tray-22.png", ":/murla/icons/tray.svg", 22},
      {":/murla/tray-pictures/tray-44.png", ":/murla/icons/tray.svg", 44},
      {":/murla/tray-pictures/mark-playing-22.png", ":/murla/icons/mark-playing.svg", 22},
      {":/murla/tray-pictures/mark-recording-44.png", ":/murla/icons/mark-recording.svg", 44},
      {":/murla/app-icon-pictures/murla-16.png", ":/murla/app-icon/murla.svg", 16},
      {":/murla/app-icon-pictures/murla-128.png", ":/murla/app-icon/murla.svg", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drawn);
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(c.drawn)));
    const QImage drawn(QString::fromLatin1(c.drawn));
    const QImage svg = murla::platform::svgImage(QString::fromLatin1(c.svg), QSize(c.size, c.size));
    ASSERT_FALSE(svg.isNull());
    EXPECT_GT(inkedPixels(svg), c.size) << "the SVG draws something";
    // Straight alpha in the file: a pixel's colour may move by a step or two.
    EXPECT_LE(largestChannelDifference(drawn, svg), 2);
    EXPECT_EQ(largestChannelDifference(
                  murla::platform::drawnPicture(QString::fromLatin1(c.drawn), QString::fromLatin1(c.svg), drawn.size()),
                  drawn),
              0)
        << "read as drawn";
  }
}

TEST(DrawnPictures, ASizeOrPictureTheBuildDidNotDrawComesFromTheSvg) {
  const std::string dir = murla::test_support::scratchDir("drawn-pictures-");
  QImage red(10, 10, QImage::Format_ARGB32);
  red.fill(Qt::red);
  const QString png = QString::fromStdString(dir + "/red-10.png");
  ASSERT_TRUE(red.save(png, "PNG"));
  const QString svg = writeScratch(dir, "blue.svg",
                            R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8" viewBox="0 0 8 8">)"
                            R"(<rect width="8" height="8" fill="#0000ff"/></svg>)");
  // A picture that is not a PNG, named as one, is not taken for one.
  const QString notPng = writeScratch(dir, "other-10.png", "GIF89a not a picture");
  struct Case {
    const char* what;
    QString drawn;
    QString svg;
    QSize size;
    QRgb expected;  // 0: a null image
  };
  const Case cases[] = {
      {"drawn at that size", png, svg, QSize(10, 10), qRgb(255, 0, 0)},
      {"drawn at another size", png, svg, QSize(20, 20), qRgb(0, 0, 255)},
      {"not drawn", QString::fromStdString(dir + "/none.png"), svg, QSize(12, 12), qRgb(0, 0, 255)},
      {"not a PNG", notPng, svg, QSize(10, 10), qRgb(0, 0, 255)},
      {"neither", QString::fromStdString(dir + "/none.png"), QString::fromStdString(dir + "/none.svg"), QSize(10, 10),
       0},
      {"no size", png, svg, QSize(0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QImage image = murla::platform::drawnPicture(c.drawn, c.svg, c.size);
    if (!c.expected) {
      EXPECT_TRUE(image.isNull());
      continue;
    }
    ASSERT_EQ(image.size(), c.size);
    EXPECT_EQ(image.convertToFormat(QImage::Format_ARGB32).pixel(c.size.width() / 2, c.size.height() / 2), c.expected);
  }
}
