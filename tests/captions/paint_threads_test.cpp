// Painting on the main thread makes no thread there. Qt's raster drawing
// splits a gradient fill over Qt's own thread pool and would make the pool's
// threads on the painting thread, the main thread (at a window's first
// paint, and again after they sat idle), where making one waits for the
// dynamic loader while another thread loads a library; a GUI application's
// pool gets its threads as the application object is made. Every
// pthread_create of this program passes through tests/unit/thread_making.cpp.
#include "captions/caption_window.h"
#include "platform/dispatch.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/thread_making.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QRectF>
#include <QWidget>

namespace murla {
namespace {

using test_support::threadsMadeHere;

// A glow as the caption's play button has, large: filled span by span.
TEST(PaintThreads, AGradientFillOnTheMainThreadMakesNoThreadThere) {
  ASSERT_TRUE(platform::isMainThread());
  QImage image(800, 600, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QColor red(200, 40, 40);
  QRadialGradient glow(QPointF(360, 260), 350);
  glow.setColorAt(0, red);
  glow.setColorAt(0.5, red);
  glow.setColorAt(1, QColor(200, 40, 40, 0));
  const int before = threadsMadeHere();
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QRectF(10, 10, 700, 500));
  }
  EXPECT_EQ(threadsMadeHere() - before, 0) << "the main thread made a thread";
  EXPECT_EQ(image.pixelColor(360, 260), red) << "the ellipse was not filled";
  EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
}

// The caption window's first build and paint, as an attach shows it.
TEST(CaptionFirstPaint, MakesNoThreadOnTheMainThread) {
  CaptionWindow window(test_support::memoryDefaults());
  window.setText("The reply that the attach speaks first, long enough to wrap onto a second line of the panel.");
  const int before = threadsMadeHere();
  window.show();
  const QImage painted = window.window()->grab().toImage();
  EXPECT_EQ(threadsMadeHere() - before, 0) << "the main thread made a thread";
  ASSERT_FALSE(painted.isNull());
  const QColor middle = painted.pixelColor(painted.width() / 2, painted.height() / 2);
  EXPECT_GT(middle.alpha(), 0) << "the panel was not painted";
  window.hide();
}

}  // namespace
}  // namespace murla
