// The caption panel as drawn: three sample states grabbed offscreen into PNG
// files (under the build folder), checked by sampled pixels and geometry;
// what a progress tick, a new word, a spectrum update and a new text cost in
// layout and repainting; and what presses and drags on the panel report.
#include "captions/caption_panel_view.h"
#include "captions/caption_window.h"
#include "captions/paint_util.h"
#include "captions/level_bars.h"
#include "ports/caption_appearance.h"
#include "captions/model/karaoke.h"
#include "captions/model/backdrop_style.h"
#include "core/brand_palette.h"
#include "core/notification_center.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QToolTip>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <malloc.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace murla;

namespace {

const char* kLongParagraph =
    "Found it: the voice stayed silent since its helper process never came up after the upgrade. "
    "The launcher looked for the worker script next to the binary, found an older copy from a previous install, "
    "and quietly gave up when the version handshake failed. I replaced the lookup with one that prefers the "
    "bundled script, checks the handshake once at start, and reports a clear error in the caption window when "
    "it still fails. While I was there I also made the retry back off properly instead of spinning, added a "
    "test that starts the service with a stale script on the path, and wrote down in the notes how to clear "
    "the old copy by hand. Everything passes locally now; the long test that plays a real session end to end "
    "takes about forty seconds, so I left it out of the quick suite and marked it for the nightly run instead.";

// The sample spectrum of the showcase: loud lows falling off, with ripple.
std::vector<float> sampleSpectrum() {
  std::vector<float> levels;
  for (int i = 0; i < 32; ++i) {
    const double v = 0.85 * std::pow(1.0 - i / 31.0, 0.8) + 0.1 + 0.18 * std::sin(1.7 * i) + 0.1 * std::sin(0.6 * i);
    levels.push_back(static_cast<float>(std::clamp(v, 0.04, 1.0)));
  }
  return levels;
}

QString captureDir() {
  QDir().mkpath(QStringLiteral(MURLA_CAPTURE_DIR));
  return QStringLiteral(MURLA_CAPTURE_DIR);
}

QRectF qrect(const CaptionRect& r) { return QRectF(r.x, r.y, r.width, r.height); }

// Counts the pixels of `image` inside `area` that satisfy `test`.
int countPixels(const QImage& image, const QRectF& area, const std::function<bool(QColor)>& test) {
  const QRect r = area.toAlignedRect().intersected(image.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  }
  return n;
}

// The accent gradient's hues: red full, green between its two ends, blue low.
bool accentLike(QColor c) { return c.red() > 215 && c.green() > 90 && c.green() < 205 && c.blue() < 140 && c.red() - c.blue() > 110; }
bool lightGrey(QColor c) { return c.red() > 200 && std::abs(c.red() - c.blue()) < 12 && std::abs(c.red() - c.green()) < 12; }
// WCAG 2: the relative luminance of an sRGB colour, and the contrast ratio
// of two colours (1 to 21).
double luminance(double red, double green, double blue) {
  auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}
double contrast(QColor c, const Rgb& against) {
  const double a = luminance(c.redF(), c.greenF(), c.blueF());
  const double b = luminance(against.red, against.green, against.blue);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

int brightest(const QImage& image, const QRectF& area) {
  int best = 0;
  countPixels(image, area, [&](QColor c) {
    best = std::max({best, c.red(), c.green(), c.blue()});
    return false;
  });
  return best;
}

// Every region a widget is painted in, as its paint events arrive.
class PaintLog : public QObject {
 public:
  explicit PaintLog(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
  ~PaintLog() override { widget_->removeEventFilter(this); }
  std::vector<QRegion> regions;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->region());
    return false;
  }

 private:
  QWidget* widget_;
};

// A region's rectangles, for failure messages.
std::string describe(const QRegion& r) {
  std::string out;
  for (const QRect& x : r) {
    out += std::to_string(x.x()) + "," + std::to_string(x.y()) + " " + std::to_string(x.width()) + "x" +
           std::to_string(x.height()) + "; ";
  }
  return out;
}

// The progress that puts the highlight on word i of n (the model spreads
// the words evenly over the chunk's playing time).
double progressAt(std::size_t i, std::size_t n) { return (static_cast<double>(i) + 1.5) / static_cast<double>(n + 1); }

// Where a spoken word's glow and enlarged text may reach, in panel
// coordinates: its slot and the glow's room around it, enlarged.
QRectF spokenReach(CaptionPanelView* view, std::size_t i) {
  const double room = (KaraokeFlowStyle::kGlowOutset + paint::kBlurPadding) * KaraokeFlowStyle::kActiveScale + 4;
  return view->wordRect(i).adjusted(-room, -room, room, room);
}

class CaptionRender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFontDatabase::families().contains("DejaVu Sans") || !QFontDatabase::families().contains("DejaVu Sans Mono")) {
      GTEST_SKIP() << "DejaVu fonts are not installed (fonts-dejavu-core): text cannot be measured the same everywhere";
    }
    window = std::make_unique<CaptionWindow>(test_support::memoryDefaults());
    view = window->view();
    view->setFontFamilies("DejaVu Sans", "DejaVu Sans Mono");
    window->window()->resize(820, 260);
    window->viewModel().setFontSize(22);
  }
  void TearDown() override { window.reset(); }

  QImage capture(const char* name) {
    view->settle();
    // The window itself: its background is transparent outside the rounded panel.
    QImage image = window->window()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QString path = captureDir() + "/" + name;
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    return image;
  }

  std::unique_ptr<CaptionWindow> window;
  CaptionPanelView* view = nullptr;
};

}  // namespace

TEST_F(CaptionRender, WaitingShowsThePlaceholderAndAnEmptyTransport) {
  window->setStatus(NarrationStatus::idle());
  const QImage image = capture("caption-waiting.png");
  ASSERT_EQ(image.size(), QSize(820, 260));
  const PanelLayout& l = view->panelLayout();
  EXPECT_FALSE(l.pill);
  // The placeholder, grey 0.45, on the first line of the caption area.
  const QRectF firstLine(l.captionArea.x, l.captionArea.y, 400, 30);
  const int placeholder = countPixels(image, firstLine, [](QColor c) {
    return std::abs(c.red() - 115) < 14 && std::abs(c.red() - c.blue()) < 6;
  });
  EXPECT_GT(placeholder, 60);
  EXPECT_EQ(countPixels(image, firstLine, accentLike), 0);
  // Nothing played: the bar is all track.
  const QRectF bar = qrect(l.progressBar);
  EXPECT_EQ(countPixels(image, bar, accentLike), 0);
  EXPECT_GT(countPixels(image, bar, [](QColor c) { return std::abs(c.red() - 41) < 6; }), 10);
  // Panel corners are cut round: the very corner pixel is transparent.
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(image.pixelColor(410, 130).alpha(), 255);
}

TEST_F(CaptionRender, PlayingALongParagraphKeepsTheSpokenLineInView) {
  window->setText(kLongParagraph);
  window->setCounter("\u25B6 3/7");
  window->setSpeed(1.25);
  window->setLiveIndicator(LiveIndicator::live());
  window->setStatus(NarrationStatus::playing());
  window->updateSpectrum(sampleSpectrum(), sampleSpectrum());
  window->updateProgress(0.55);
  const QImage image = capture("caption-playing-long.png");
  const PanelLayout& l = view->panelLayout();
  const QRectF area = qrect(l.captionArea);

  ASSERT_TRUE(view->activeWord());
  const std::size_t active = *view->activeWord();
  const std::size_t words = view->flow().words().size();
  EXPECT_NEAR(static_cast<double>(active), 0.55 * (words + 1) - 1, 1.0);

  // The text overflows, so it scrolled and fades at the bottom, and the
  // spoken line stands clear of the fade band.
  EXPECT_GT(view->scrollOffset(), 0);
  EXPECT_TRUE(view->fadeShown());
  const QRectF activeRect = view->wordRect(active);
  EXPECT_GE(activeRect.top(), area.top());
  EXPECT_LE(activeRect.bottom(), area.bottom() - KaraokeFlowStyle::kFadeBand);

  // The spoken word is drawn in the accent colours, with the glow around it.
  EXPECT_GT(countPixels(image, activeRect, accentLike), 25);
  const QRectF above(activeRect.left(), activeRect.top() - 8, activeRect.width(), 6);
  EXPECT_GT(countPixels(image, above, [](QColor c) { return c.red() - c.blue() > 12; }), 10) << "glow";
  // Spoken words are light, words to come dark.
  const QRectF past = view->wordRect(active - 2);
  EXPECT_GT(countPixels(image, past, lightGrey), 20);
  EXPECT_EQ(countPixels(image, past, accentLike), 0);
  std::size_t later = active + 1;
  while (later < words && view->wordRect(later).top() <= activeRect.top()) ++later;
  ASSERT_LT(later, words);
  const QRectF future = view->wordRect(later);
  ASSERT_LT(future.bottom(), area.bottom() - KaraokeFlowStyle::kFadeBand);
  const int futureMax = brightest(image, future);
  EXPECT_GT(futureMax, 55);
  EXPECT_LT(futureMax, 110);

  // Nothing overlaps: the visible words among themselves, and everything
  // inside the caption area's width.
  std::vector<QRectF> shown;
  for (std::size_t i = 0; i < words; ++i) {
    const QRectF r = view->wordRect(i);
    if (r.bottom() <= area.top() || r.top() >= area.bottom()) continue;
    EXPECT_GE(r.left(), area.left() - 0.01) << i;
    EXPECT_LE(r.right(), area.right() + 0.01) << i;
    for (const QRectF& other : shown) EXPECT_FALSE(r.intersects(other)) << i;
    shown.push_back(r);
  }
  EXPECT_GT(shown.size(), 20u);
  const std::vector<CaptionRect> row = {l.prev, l.playPause, l.next, *l.pill, l.counter, l.progressBar, l.speedBadge, l.closeButton};
  for (std::size_t i = 0; i < row.size(); ++i) {
    EXPECT_LT(row[i].maxY(), l.captionArea.y) << i;
    for (std::size_t j = i + 1; j < row.size(); ++j) EXPECT_FALSE(row[i].intersects(row[j])) << i << " " << j;
  }

  // Progress fill: accent up to 55 %, track beyond.
  const QRectF bar = qrect(l.progressBar);
  EXPECT_TRUE(accentLike(image.pixelColor(QPointF(bar.left() + bar.width() * 0.3, bar.center().y()).toPoint())));
  EXPECT_FALSE(accentLike(image.pixelColor(QPointF(bar.left() + bar.width() * 0.8, bar.center().y()).toPoint())));
  // LIVE pill in the accent; spectrum bars along the bottom, warm and faint.
  EXPECT_GT(countPixels(image, qrect(*l.pill), accentLike), 40);
  const QRectF floor(l.spectrum.x, l.spectrum.maxY() - 4, l.spectrum.width, 3);
  EXPECT_GT(countPixels(image, floor, [](QColor c) { return c.red() - c.blue() > 30; }), 100);
  EXPECT_EQ(countPixels(image, floor, accentLike), 0) << "bars stay at most 0.35 opaque";
}

// The spoken word is drawn a little larger about its centre; at either end
// of a line it still stands whole inside the text area: the first letter of
// "codemie-code.plugin.ts:" at a line's start is not cut by the area's edge,
// nor the last letter of a line's last word.
TEST_F(CaptionRender, TheEnlargedWordAtALinesEndsStaysWhole) {
  window->setText("codemie-code.plugin.ts: reads every reply and hands it over to the speech queue at once, "
                  "then waits for the next");
  window->setStatus(NarrationStatus::playing());
  capture("caption-enlarged-none.png");
  const std::size_t words = view->flow().words().size();
  ASSERT_GT(words, 10u);
  const double firstTop = view->wordRect(0).top();
  std::size_t lineEnd = 0;
  while (lineEnd + 1 < words && view->wordRect(lineEnd + 1).top() == firstTop) ++lineEnd;
  ASSERT_GT(lineEnd, 0u);
  struct Case {
    const char* name;
    std::size_t word;
  };
  for (const Case& c : {Case{"a line's first word", 0}, Case{"a line's last word", lineEnd}}) {
    SCOPED_TRACE(c.name);
    window->updateProgress((static_cast<double>(c.word) + 1.5) / static_cast<double>(words + 1));
    const QImage image = capture(c.word == 0 ? "caption-enlarged-first.png" : "caption-enlarged-last.png");
    ASSERT_EQ(view->activeWord(), std::optional<std::size_t>(c.word));
    const PanelLayout& l = view->panelLayout();
    const QRectF slot = view->wordRect(c.word);
    const QRectF band(l.textArea.x - 30, slot.top(), l.textArea.width + 60, slot.height());
    // The accent-coloured columns of the spoken word.
    int left = image.width(), right = -1;
    const QRect r = band.toAlignedRect().intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (accentLike(image.pixelColor(x, y))) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    ASSERT_GE(right, left);
    const int areaLeft = static_cast<int>(std::ceil(l.textArea.x));
    const int areaRight = static_cast<int>(std::floor(l.textArea.maxX())) - 1;
    EXPECT_GT(left, areaLeft) << "cut at the text area's left edge";
    EXPECT_LT(right, areaRight) << "cut at the text area's right edge";
    // As wide as the bold word enlarged, give or take its side bearings.
    const QString text = QString::fromStdString(view->flow().words()[c.word].text);
    const double enlarged = QFontMetricsF(view->flow().activeFont()).horizontalAdvance(text) * KaraokeFlowStyle::kActiveScale;
    EXPECT_GE(right - left + 1, enlarged - 4) << "ink " << left << "..." << right;
  }
}

// The spoken word's glow is not cut square at the text area's edge: on a
// 1024x600 screen (the window 614 wide) the glow of a line's last word,
// standing at the area's right edge, runs on past it and fades out on the
// way to the window's edge; the glow of a word on the first line fades out
// above the text area on the way to the transport row.
TEST_F(CaptionRender, TheGlowFadesOutPastTheTextAreasEdges) {
  window->window()->resize(614, 260);
  window->show();
  platform::runMainLoopFor(0.05);
  window->setText(kLongParagraph);
  window->setStatus(NarrationStatus::playing());
  const QImage plain = capture("caption-glow-none.png");  // no word spoken: no glow anywhere
  ASSERT_FALSE(view->activeWord());
  const std::size_t words = view->flow().words().size();
  const PanelLayout& l = view->panelLayout();
  const double areaRight = l.textArea.maxX();
  // The line whose last word ends nearest the edge (a line's place across
  // does not depend on the scroll), and the first word of that line.
  std::size_t last = 0, first = 0;
  double gap = 1e9;
  for (std::size_t i = 0, lineStart = 0; i + 1 < words; ++i) {
    if (view->wordRect(i + 1).top() == view->wordRect(i).top()) continue;
    if (areaRight - view->wordRect(i).right() < gap) {
      gap = areaRight - view->wordRect(i).right();
      last = i;
      first = lineStart;
    }
    lineStart = i + 1;
  }
  ASSERT_LT(gap, 12) << "no line ends near the right edge";
  ASSERT_LT(first, last);

  // The glow's warmth along a path of pixels leaving the text area (the
  // first of them the area's last one): how much redder each is than in
  // `without`. It is there at the area's edge, goes on past it without a
  // step, and fades steadily (a level's rounding aside) to little.
  auto checkFade = [](const QImage& lit, const QImage& without, const std::vector<QPoint>& path) {
    std::vector<int> glow;
    std::string shown;
    for (const QPoint& at : path) {
      glow.push_back(qRed(lit.pixel(at)) - qRed(without.pixel(at)));
      shown += std::to_string(glow.back()) + " ";
    }
    SCOPED_TRACE("glow from the text area's edge outwards: " + shown);
    ASSERT_GT(glow[0], 8) << "no glow at the text area's edge";
    EXPECT_GT(glow[1], glow[0] * 2 / 3) << "the glow is cut at the text area's edge";
    for (std::size_t i = 2; i < glow.size(); ++i) EXPECT_LE(glow[i], glow[i - 1] + 1) << "step " << i;
    EXPECT_LT(glow.back(), glow[1] / 2) << "the glow still strong where it ends";
  };
  {
    SCOPED_TRACE("a line's last word at the right edge");
    window->updateProgress(progressAt(first, words));
    const QImage lineStart = capture("caption-glow-line-start.png");  // the same scroll, no glow at the right
    window->updateProgress(progressAt(last, words));
    const QImage lit = capture("caption-glow-right-edge.png");
    ASSERT_EQ(view->activeWord(), std::optional<std::size_t>(last));
    const int row = static_cast<int>(view->wordRect(last).center().y());
    std::vector<QPoint> path;
    for (int x = static_cast<int>(std::ceil(areaRight)) - 1; x < lit.width(); ++x) path.emplace_back(x, row);
    checkFade(lit, lineStart, path);
  }
  {
    SCOPED_TRACE("a word of the first line, below the transport row");
    window->updateProgress(progressAt(1, words));
    const QImage lit = capture("caption-glow-top-edge.png");
    ASSERT_EQ(view->activeWord(), std::optional<std::size_t>(1));
    ASSERT_EQ(view->scrollOffset(), 0);
    const int column = static_cast<int>(view->wordRect(1).center().x());
    std::vector<QPoint> path;
    for (int y = static_cast<int>(l.textArea.y); y >= static_cast<int>(l.prev.maxY()); --y) path.emplace_back(column, y);
    checkFade(lit, plain, path);
  }
}

// While a long message scrolls, every line shown stands whole in the text
// area: none is cut under the transport row at the top, none runs into the
// spectrum at the bottom, at every point of the reading. Drawn pixels agree:
// no text between the transport row and the text area, none over the bars.
TEST_F(CaptionRender, ALongMessageScrollsInWholeLinesInsideTheTextArea) {
  window->setText(kLongParagraph);
  window->setCounter("3/7");
  window->setStatus(NarrationStatus::playing());
  window->updateSpectrum(sampleSpectrum(), sampleSpectrum());
  const std::size_t words = view->flow().words().size();
  int scrolled = 0;
  for (int step = 1; step <= 19; ++step) {
    const double progress = step / 20.0;
    SCOPED_TRACE(testing::Message() << "progress " << progress);
    window->updateProgress(progress);
    const QImage image = capture(step == 14 ? "caption-long-scrolled.png" : "caption-long-step.png");
    const PanelLayout& l = view->panelLayout();
    const QRectF text = qrect(l.textArea);
    EXPECT_GE(text.top(), l.prev.maxY());
    EXPECT_LE(text.bottom(), l.spectrum.y + 1e-9);
    const double frameBottom = text.top() + view->textFrameHeight();
    EXPECT_LE(frameBottom, text.bottom() + 1e-9);
    if (view->scrollOffset() > 0) ++scrolled;
    ASSERT_TRUE(view->activeWord());
    std::size_t shown = 0;
    bool activeShown = false;
    for (std::size_t i = 0; i < words; ++i) {
      const QRectF r = view->wordRect(i);
      if (r.bottom() <= text.top() || r.top() >= frameBottom) continue;  // not in the frame
      ++shown;
      activeShown = activeShown || i == *view->activeWord();
      EXPECT_GE(r.top(), text.top() - 1e-6) << "word " << i << " cut at the top";
      EXPECT_LE(r.bottom(), frameBottom + 1e-6) << "word " << i << " cut at the bottom";
    }
    EXPECT_GT(shown, 10u);
    EXPECT_TRUE(activeShown);
    // The spoken word is never dimmed by the fade of the last line.
    if (view->fadeShown()) {
      EXPECT_LE(view->wordRect(*view->activeWord()).bottom(), frameBottom - KaraokeFlowStyle::kFadeBand + 1e-6);
    }
    // Text is grey or white; the bars are tinted with the theme.
    auto textPixel = [](QColor c) {
      return c.alpha() == 255 && c.lightness() > 60 && std::max({c.red(), c.green(), c.blue()}) -
                                                               std::min({c.red(), c.green(), c.blue()}) < 10;
    };
    const QRectF gap(text.left(), l.prev.maxY() + 2, text.width(), text.top() - l.prev.maxY() - 2);
    EXPECT_EQ(countPixels(image, gap, textPixel), 0) << "text above the text area";
    EXPECT_EQ(countPixels(image, qrect(l.spectrum).adjusted(0, 0, 0, -6), textPixel), 0) << "text over the bars";
  }
  EXPECT_GT(scrolled, 8) << "the message never scrolled";
}

TEST_F(CaptionRender, HistoryShowsThePillWithItsNewMessageBadge) {
  window->setText("Earlier message: the tests were green before the refactor.");
  window->setCounter("2/4");
  window->setLiveIndicator(LiveIndicator::history(4, 7));
  window->setNewLiveCount(2);
  window->setPaused(true);
  window->updateProgress(0.3);
  const QImage image = capture("caption-history-badge.png");
  const PanelLayout& l = view->panelLayout();
  ASSERT_TRUE(l.pill && l.badge);
  // Badge "+2 new" in orange, pill label light grey on dark grey.
  EXPECT_GT(countPixels(image, qrect(*l.badge), [](QColor c) {
              return c.red() > 200 && c.green() > 110 && c.green() < 190 && c.blue() < 110;
            }),
            10);
  EXPECT_GT(countPixels(image, qrect(*l.pill), lightGrey), 10);
  EXPECT_EQ(countPixels(image, qrect(*l.pill), accentLike), 0);
  // Paused: the play triangle covers the disc's centre in dark ink.
  const QPointF centre = qrect(l.playPause).center();
  EXPECT_LT(image.pixelColor(centre.toPoint()).red(), 90);
  window->setPaused(false);
  view->settle();
  const QImage playing = window->window()->grab().toImage();
  EXPECT_GT(playing.pixelColor(centre.toPoint()).red(), 200) << "pause bars leave the centre to the accent";
}

// At two device pixels per point the background is copied in bands of
// device rows down to the panel's last one. ctest runs this suite with
// QT_SCALE_FACTOR=2; at one pixel per point it has nothing to show.
class CaptionRenderAtTwoPixelsPerPoint : public CaptionRender {};

TEST_F(CaptionRenderAtTwoPixelsPerPoint, TheBackgroundCoversThePanelToItsLastRow) {
  if (view->devicePixelRatioF() != 2.0) GTEST_SKIP() << "not at two device pixels per point: set QT_SCALE_FACTOR=2";
  window->setStatus(NarrationStatus::idle());
  const QImage image = capture("caption-waiting-2x.png");
  ASSERT_EQ(image.size(), QSize(1640, 520));
  // Inside the rounded corners nothing is left bare, the lower half as
  // little as the upper.
  const double inset = 2 * CaptionFrame::cornerRadius;
  const auto bare = [](QColor c) { return c.alpha() == 0; };
  EXPECT_EQ(countPixels(image, QRectF(inset, inset, 1640 - 2 * inset, 260 - inset), bare), 0) << "upper half";
  EXPECT_EQ(countPixels(image, QRectF(inset, 260, 1640 - 2 * inset, 260 - inset), bare), 0) << "lower half";
}

// ---------------------------------------------------------------- cost

class CaptionUpdates : public CaptionRender {
 protected:
  // How the caption area (with the glow's room beside it) differs from
  // that of a panel of the same size with `text` drawn at once, at
  // `progress` if given: nothing when they are the same pixel for pixel.
  std::string differenceFromOneDrawnAtOnce(std::optional<double> progress, const char* text = kLongParagraph) {
    const PanelLayout l = view->panelLayout();
    const QRect reach = (qrect(l.captionArea) | QRectF(0, l.textArea.y, view->width(), l.captionArea.maxY() - l.textArea.y))
                            .toAlignedRect();
    const QImage parts = window->window()->grab().toImage().convertToFormat(QImage::Format_ARGB32).copy(reach);
    CaptionWindow whole(test_support::memoryDefaults());
    whole.view()->setFontFamilies("DejaVu Sans", "DejaVu Sans Mono");
    whole.window()->resize(window->window()->size());
    whole.viewModel().setFontSize(window->viewModel().fontSize());
    whole.setText(text);
    whole.updateSpectrum(sampleSpectrum(), {});
    if (progress) whole.updateProgress(*progress);
    whole.view()->settle();
    const QImage once = whole.window()->grab().toImage().convertToFormat(QImage::Format_ARGB32).copy(reach);
    if (parts.size() != once.size()) return "sizes differ";
    int differ = 0;
    QPoint first;
    for (int y = 0; y < once.height(); ++y) {
      for (int x = 0; x < once.width(); ++x) {
        if (parts.pixel(x, y) != once.pixel(x, y) && differ++ == 0) first = QPoint(x, y) + reach.topLeft();
      }
    }
    if (differ == 0) return "";
    return std::to_string(differ) + " pixels differ, the first at " + std::to_string(first.x()) + "," +
           std::to_string(first.y());
  }

  void SetUp() override {
    CaptionRender::SetUp();
    if (IsSkipped()) return;
    window->setText(kLongParagraph);
    window->updateSpectrum(sampleSpectrum(), {});
    window->show();
    platform::runMainLoopFor(0.4);
    view->settle();
    platform::runMainLoopFor(0.05);
  }
};

TEST_F(CaptionUpdates, ASettledPanelDoesNotRepaint) {
  const auto before = view->paintCount();
  platform::runMainLoopFor(0.5);
  EXPECT_EQ(view->paintCount(), before);
  EXPECT_FALSE(view->animating());
}

TEST_F(CaptionRender, AnAttachWithNothingToSayLeavesNoSpinnerTurning) {
  // What the coordinator does on an attach: show, connecting, warming, and
  // idle once the voice is warm; then nothing is synthesised.
  window->show();
  window->setStatus(NarrationStatus::connecting());
  window->setStatus(NarrationStatus::warming());
  platform::runMainLoopFor(0.2);
  window->setStatus(NarrationStatus::idle());
  platform::runMainLoopFor(0.2);
  view->settle();
  platform::runMainLoopFor(0.05);
  const auto idle = view->paintCount();
  platform::runMainLoopFor(0.5);
  EXPECT_EQ(view->paintCount(), idle);

  // Where the spinner is shown (no words while synthesising) it turns, and
  // stops with the status.
  window->setText("");
  window->setStatus(NarrationStatus::synthesizing());
  ASSERT_TRUE(platform::runMainLoopFor(20.0, [&] { return view->paintCount() >= idle + 4; }));
  window->setStatus(NarrationStatus::idle());
  platform::runMainLoopFor(0.2);
  const auto stopped = view->paintCount();
  platform::runMainLoopFor(0.5);
  EXPECT_EQ(view->paintCount(), stopped);
}

TEST_F(CaptionUpdates, WritesThatRepeatTheTransportOrThemeAskForNoPaint) {
  // What every state tick writes: the same speed, pause and theme again.
  const HarnessTheme theme = window->viewModel().theme();
  const auto paints = view->paintCount();
  view->clearRequestedRegion();
  for (int tick = 0; tick < 3; ++tick) {
    window->setSpeed(window->viewModel().speed());
    window->setPaused(window->viewModel().isPaused());
    window->viewModel().setTheme(theme);
  }
  EXPECT_TRUE(view->requestedRegion().isEmpty());
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(view->paintCount(), paints);
  // A real change still repaints: the speed badge, then everything for a theme.
  window->setSpeed(window->viewModel().speed() + 0.25);
  EXPECT_FALSE(view->requestedRegion().isEmpty());
  view->clearRequestedRegion();
  window->viewModel().setTheme(HarnessTheme::codex());
  EXPECT_EQ(view->requestedRegion().boundingRect(), view->rect());
  ASSERT_TRUE(platform::runMainLoopFor(1.0, [&] { return view->paintCount() > paints; }));
}

TEST_F(CaptionUpdates, ProgressWithinAWordRepaintsOnlyTheBarAndNeverLaysOut) {
  const auto passes = view->flow().layoutPasses();
  window->updateProgress(0.40);
  view->settle();
  platform::runMainLoopFor(0.05);
  const QRectF bar = qrect(view->panelLayout().progressBar).adjusted(-1, -1, 1, 1);
  // 0.401 is still the same word: only the bar asks for paint.
  view->clearRequestedRegion();
  window->updateProgress(0.401);
  EXPECT_TRUE(QRegion(bar.toAlignedRect()).contains(view->requestedRegion().boundingRect()));
  const auto paints = view->paintCount();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return view->paintCount() > paints; }));
  EXPECT_TRUE(bar.toAlignedRect().contains(view->lastPaintRegion().boundingRect()));
  // A new word repaints the caption area (and the bar), still without layout.
  view->clearRequestedRegion();
  window->updateProgress(0.6);
  const QRectF area = qrect(view->panelLayout().captionArea);
  EXPECT_TRUE(view->requestedRegion().intersects(area.toAlignedRect()));
  for (int i = 0; i <= 100; ++i) window->updateProgress(i / 100.0);
  platform::runMainLoopFor(0.4);
  EXPECT_EQ(view->flow().layoutPasses(), passes);
}

TEST_F(CaptionUpdates, ASpectrumUpdateRepaintsOnlyTheBackdrop) {
  const auto passes = view->flow().layoutPasses();
  const QRect strip = qrect(view->panelLayout().spectrum).toAlignedRect();
  view->clearRequestedRegion();
  std::vector<float> levels = sampleSpectrum();
  for (float& v : levels) v *= 0.5f;
  window->updateSpectrum(levels, {});
  // The glide's frames repaint the bars as they move: all of it in the strip.
  EXPECT_TRUE((view->requestedRegion() - QRegion(strip)).isEmpty());
  const auto paints = view->paintCount();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return view->paintCount() > paints; }));
  // Every paint while the bars glide to their new levels stays in the strip,
  // and the glide ends by itself.
  for (int i = 0; i < 20 && view->animating(); ++i) {
    platform::runMainLoopFor(0.02);
    EXPECT_TRUE(strip.contains(view->lastPaintRegion().boundingRect()));
  }
  EXPECT_FALSE(view->animating());
  EXPECT_TRUE((view->requestedRegion() - QRegion(strip)).isEmpty());
  const auto shown = view->displayedLevels();
  const auto expected = SpectrumBackdropStyle::resample(levels, static_cast<int>(shown.size()));
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i], expected[i], 1e-6);
  EXPECT_EQ(view->flow().layoutPasses(), passes);
}

// The audio queue's tick brings the progress and then the spectrum: the bar's
// new length is shown with the first step of the bars' glide, not painted
// on its own before it.
TEST_F(CaptionUpdates, AProgressTickIsShownWithTheGlideItStarts) {
  window->updateProgress(0.40);
  view->settle();
  platform::runMainLoopFor(0.05);
  const QRect bar = qrect(view->panelLayout().progressBar).toAlignedRect();
  const QRect strip = qrect(view->panelLayout().spectrum).toAlignedRect();
  std::vector<float> levels = sampleSpectrum();
  for (float& v : levels) v *= 0.5f;
  PaintLog log(view);
  window->updateProgress(0.401);  // the same word: the bar alone changes
  window->updateSpectrum(levels, {});
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !log.regions.empty() && !view->animating(); }));
  platform::runMainLoopFor(0.1);
  EXPECT_TRUE(log.regions.front().intersects(bar)) << describe(log.regions.front());
  EXPECT_TRUE(log.regions.front().intersects(strip)) << "the bar was painted before the glide's first step: "
                                                      << describe(log.regions.front());
  for (const QRegion& painted : log.regions) EXPECT_TRUE(painted.intersects(strip)) << describe(painted);
}

// While the bars glide, a frame repaints the bars that moved and the height
// they reach, not the whole strip; bars that stand still are not repainted.
TEST_F(CaptionUpdates, TheGlideRepaintsOnlyWhereTheBarsMove) {
  const QRectF strip = qrect(view->panelLayout().spectrum);
  std::vector<float> levels = sampleSpectrum();
  // Only the high end moves, to a low level.
  for (std::size_t i = 24; i < levels.size(); ++i) levels[i] = 0.05f;
  const auto before = view->displayedLevels();
  const auto expected = SpectrumBackdropStyle::resample(levels, static_cast<int>(before.size()));
  double left = strip.right(), right = strip.left(), reach = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (std::abs(before[i] - expected[i]) < 1e-6) continue;
    const double x = strip.x() + SpectrumBackdropStyle::barX(static_cast<int>(i));
    left = std::min(left, x);
    right = std::max(right, x + SpectrumBackdropStyle::barWidth);
    reach = std::max({reach, before[i], static_cast<double>(expected[i])});
  }
  ASSERT_LT(left, right) << "no bar moves";
  const double top = strip.bottom() - std::min(1.0, reach) * strip.height();
  // A point of room around the moving bars, as the glide asks for.
  const QRect allowed = QRectF(left - 1, top - 1, right - left + 2, strip.bottom() - top + 1).toAlignedRect();
  ASSERT_LT(allowed.width(), strip.width() / 2) << "the case must leave most bars standing";
  view->clearRequestedRegion();
  PaintLog log(view);
  window->updateSpectrum(levels, {});
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !log.regions.empty() && !view->animating(); }));
  platform::runMainLoopFor(0.1);
  EXPECT_TRUE((view->requestedRegion() - QRegion(allowed)).isEmpty())
      << "asked beyond the moving bars: " << describe(view->requestedRegion());
  for (const QRegion& painted : log.regions) {
    EXPECT_TRUE((painted - QRegion(allowed)).isEmpty()) << "painted beyond the moving bars: " << describe(painted);
  }
  const auto shown = view->shownLevels();
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i], expected[i], 0.5 / strip.height()) << "bar " << i;
}

// The spoken word's entrance is drawn in a few steps: two moments of it
// within one step draw the same pixels and ask for no repaint, two steps
// apart differ where the word is.
TEST_F(CaptionUpdates, TheSpokenWordsEntranceChangesOnlyAtItsSteps) {
  KaraokeFlow& flow = view->flow();
  flow.ensureLayout();
  ASSERT_GT(flow.words().size(), 3u);
  const QSizeF size(view->width(), 200);
  const auto state = [&](double emphasis) {
    KaraokeFlow::PaintState s;
    s.active = 3;
    s.activeRange = flow.words()[3].range;
    s.pastEnd = flow.words()[3].range.lower;
    s.emphasis = emphasis;
    s.frameHeight = 150;
    s.origin = QPointF(20, 20);
    return s;
  };
  const auto drawn = [&](double emphasis) {
    QImage image;
    flow.paint(image, size, 1, state(emphasis), HarnessTheme{});
    return image;
  };
  struct Case {
    double from, to;
    bool differ;
  };
  for (const Case& c : {Case{0.30, 0.36, false}, Case{0.55, 0.62, false}, Case{0.9, 1.0, false},
                        Case{0.02, 0.08, false}, Case{0.30, 0.45, true}, Case{0.6, 0.9, true}, Case{0.0, 0.2, true}}) {
    const std::optional<QRegion> changed = flow.changes(state(c.from), state(c.to));
    ASSERT_TRUE(changed.has_value()) << c.from << " to " << c.to;
    EXPECT_EQ(!changed->isEmpty(), c.differ) << c.from << " to " << c.to;
    EXPECT_EQ(drawn(c.from) != drawn(c.to), c.differ) << c.from << " to " << c.to;
  }
}

// Levels that move the bars by less than half a device pixel (and their
// opacity by less than a step) change no pixel: no frame paints, and the
// frame timer stops by itself.
TEST_F(CaptionUpdates, AGlideTooSmallToSeePaintsNothing) {
  std::vector<float> levels = sampleSpectrum();
  for (float& v : levels) v *= 1.002f;
  view->clearRequestedRegion();
  const auto paints = view->paintCount();
  window->updateSpectrum(levels, {});
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !view->animating(); }));
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(view->paintCount(), paints);
  EXPECT_TRUE(view->requestedRegion().isEmpty()) << describe(view->requestedRegion());
}

// Hidden, the panel keeps no timer going for the spectrum it is still told
// of, and when shown again its bars stand at the latest levels.
TEST_F(CaptionUpdates, AHiddenPanelTakesSpectrumUpdatesWithoutAnimating) {
  window->hide();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return !view->isVisible(); }));
  std::vector<float> levels = sampleSpectrum();
  for (int step = 0; step < 4; ++step) {
    for (float& v : levels) v *= 0.7f;
    window->updateSpectrum(levels, {});
    EXPECT_FALSE(view->animating()) << "after update " << step;
  }
  window->show();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return view->isVisible(); }));
  const auto shown = view->displayedLevels();
  const auto expected = SpectrumBackdropStyle::resample(levels, static_cast<int>(shown.size()));
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i], expected[i], 1e-6);
}

// A step of the highlight to the next word repaints the two words' places
// and nothing else of the caption, through the whole entrance of the new
// word, without drawing the text's image whole again.
TEST_F(CaptionUpdates, ANewWordRepaintsOnlyAroundTheWordsItMovesBetween) {
  const std::size_t words = view->flow().words().size();
  window->updateProgress(progressAt(words / 3, words));
  view->settle();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return view->requestedRegion().isEmpty(); }));
  ASSERT_TRUE(view->activeWord());
  std::size_t from = *view->activeWord();
  // A word with a neighbour on its line, so that the step does not scroll.
  while (from + 1 < words && view->wordRect(from + 1).top() != view->wordRect(from).top()) ++from;
  ASSERT_LT(from + 1, words);
  window->updateProgress(progressAt(from, words));
  view->settle();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return view->requestedRegion().isEmpty(); }));
  const double scroll = view->targetScrollOffset();
  const auto wholePaints = view->flow().wholePaints();

  QRegion allowed = spokenReach(view, from).toAlignedRect();
  allowed += spokenReach(view, from + 1).toAlignedRect();
  allowed += qrect(view->panelLayout().progressBar).adjusted(-1, -1, 1, 1).toAlignedRect();
  const QRect area = qrect(view->panelLayout().captionArea).toAlignedRect();
  view->clearRequestedRegion();
  PaintLog log(view);
  window->updateProgress(progressAt(from + 1, words));
  ASSERT_EQ(view->activeWord(), std::optional<std::size_t>(from + 1));
  ASSERT_EQ(view->targetScrollOffset(), scroll) << "the step scrolled: the test needs a word on the same line";
  EXPECT_TRUE((view->requestedRegion() - allowed).isEmpty()) << "asked beyond the two words: " << describe(view->requestedRegion());
  EXPECT_TRUE(view->requestedRegion().intersects(area)) << "the new word was not asked for";
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !view->animating() && view->requestedRegion().isEmpty(); }));
  ASSERT_FALSE(log.regions.empty());
  for (const QRegion& painted : log.regions) {
    EXPECT_TRUE((painted - allowed).isEmpty()) << "painted beyond the two words: " << describe(painted);
  }
  EXPECT_EQ(view->flow().wholePaints(), wholePaints) << "the text's image was drawn whole again";
}

// What the panel shows after the highlight stepped, jumped ahead along its
// line and glided to another line, drawn in parts as it went, is what a
// panel drawn at once in the same state shows, pixel for pixel.
TEST_F(CaptionUpdates, ATextDrawnInPartsLooksAsOneDrawnWhole) {
  const std::size_t words = view->flow().words().size();
  // The first word of a line of seven words or more, a quarter into the text.
  const auto lineTop = [&](std::size_t i) { return view->flow().layout().words[i].y; };
  const auto lineLength = [&](std::size_t i) {
    std::size_t n = 0;
    while (i + n < words && lineTop(i + n) == lineTop(i)) ++n;
    return n;
  };
  std::size_t start = words / 4;
  while (start < words && (lineTop(start - 1) == lineTop(start) || lineLength(start) < 7)) ++start;
  ASSERT_LT(start, words) << "no line of seven words";
  const std::size_t nextLine = start + lineLength(start);
  ASSERT_LT(nextLine + 2, words);
  struct Step {
    std::size_t word;
    bool sameLine;  // the text does not scroll
  };
  for (const Step& step : {Step{start, false}, Step{start + 1, true}, Step{start + 5, true}, Step{nextLine + 1, false},
                           Step{nextLine + 2, true}}) {
    const std::size_t word = step.word;
    const double scroll = view->targetScrollOffset();
    SCOPED_TRACE(testing::Message() << "word " << word);
    // As speech runs: the word's entrance and the text's glide, frame by frame.
    window->updateProgress(progressAt(word, words));
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !view->animating() && view->requestedRegion().isEmpty(); }));
    ASSERT_EQ(view->activeWord(), std::optional<std::size_t>(word));
    if (step.sameLine) {
      ASSERT_EQ(view->targetScrollOffset(), scroll) << "the step scrolled";
    }
    EXPECT_EQ(differenceFromOneDrawnAtOnce(progressAt(word, words)), "");
  }
}

// Once narration goes idle the text's layer is given back; the text is
// drawn as before when it changes again.
TEST_F(CaptionUpdates, NarrationGoneIdleGivesBackTheTextsLayer) {
  const std::size_t words = view->flow().words().size();
  window->setStatus(NarrationStatus::playing());
  window->updateProgress(progressAt(words / 3, words));
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !view->animating() && view->requestedRegion().isEmpty(); }));
  const std::size_t speaking = view->flow().keptBytes();
  // Every line of the text across the text area, four bytes a pixel.
  const double lines = view->flow().layout().contentHeight * view->panelLayout().textArea.width;
  ASSERT_GT(static_cast<double>(speaking), lines * 4);
  window->setIdle();
  EXPECT_LT(view->flow().keptBytes(), speaking / 4) << "kept while idle";
  window->setStatus(NarrationStatus::playing());
  window->updateSpectrum(sampleSpectrum(), {});
  window->updateProgress(progressAt(words / 3 + 1, words));
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !view->animating() && view->requestedRegion().isEmpty(); }));
  EXPECT_EQ(differenceFromOneDrawnAtOnce(progressAt(words / 3 + 1, words)), "");
}

// Each chunk of a reply brings a text of its own. One that fits in the
// room the text's layer already has is drawn there (no image made, no fresh
// page touched), and looks as it does in a panel that drew only it, whatever
// larger text the layer held before; a larger one makes the layer anew.
TEST_F(CaptionUpdates, AChunkThatFitsTheTextsLayerIsDrawnInItsRoom) {
  const char* shortChunk = "The worker script is found again.";
  const char* twoLines = "The launcher now prefers the copy next to the binary, and says so in the log when it "
                         "falls back to an older one.";
  const std::string longer = std::string(kLongParagraph) + " " + kLongParagraph;
  struct Step {
    const char* text;
    bool makesLayer;
  };
  for (const Step& step : {Step{shortChunk, false}, Step{twoLines, false}, Step{longer.c_str(), true},
                           Step{shortChunk, false}}) {
    SCOPED_TRACE(step.text);
    const std::int64_t made = view->flow().imagesMade();
    window->setText(step.text);
    view->settle();
    EXPECT_EQ(differenceFromOneDrawnAtOnce(std::nullopt, step.text), "");
    EXPECT_EQ(view->flow().imagesMade() - made, step.makesLayer ? 1 : 0);
  }
}

// Speech moves the bars through ever new opacities. Painting them must keep
// nothing per opacity: a gradient brush does (a 12 kB colour table in the
// paint engine for each, up to 60 of them for the life of the process), and
// they still looked as before: the accent from top to bottom at the bar's
// opacity, under the fade towards the top.
TEST_F(CaptionRender, BarsAtEveryOpacityLeaveNothingBehindAndKeepTheirColours) {
  auto heapInUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  auto paintAt = [&](float level) {
    window->updateSpectrum(std::vector<float>(32, level), {});
    view->settle();
    view->repaint();
  };
  window->setText("Done.");
  window->show();
  platform::runMainLoopFor(0.2);
  paintAt(0.5f);  // what any first paint makes: layers, glyphs, the ramp
  paintAt(0.5f);
  const double before = heapInUse();
  // Sixty levels, each a whole opacity step (1/256) from the last.
  for (int k = 1; k <= 60; ++k) paintAt(0.008f * static_cast<float>(k));
  const double grown = heapInUse() - before;
  EXPECT_LT(grown, 150e3) << "painting sixty opacities kept " << grown / 1e3 << " kB";

  // The colours: a bar's middle column against the accent at its height,
  // times the bar's opacity and the fade's, over what the gap beside it
  // shows (premultiplied: the panel is not opaque).
  paintAt(0.4f);
  const QImage image =
      window->window()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  ASSERT_EQ(view->devicePixelRatioF(), 1.0);
  const QRectF area = qrect(view->panelLayout().spectrum);
  const QPointF origin = view->mapTo(window->window(), QPointF(0, 0));
  const double h = SpectrumBackdropStyle::barHeight(0.4, area.height());
  const double opacity = SpectrumBackdropStyle::barOpacity(0.4);
  const HarnessTheme& theme = window->viewModel().theme();
  const double barLeft = origin.x() + area.x() + SpectrumBackdropStyle::barX(4);
  const int column = static_cast<int>(std::floor(barLeft + SpectrumBackdropStyle::barWidth / 2));
  const int gap = static_cast<int>(std::floor(barLeft + SpectrumBackdropStyle::barWidth + 1));
  const auto& stops = SpectrumBackdropStyle::maskStops;
  for (double f : {0.3, 0.5, 0.7, 0.9}) {
    const int row = static_cast<int>(std::floor(origin.y() + area.bottom() - h + f * h));
    const double centre = row + 0.5 - origin.y();
    const double t = (centre - (area.bottom() - h)) / h;  // along the bar
    const double s = (centre - area.y()) / area.height();  // along the fade
    double fade = 0;
    for (int i = 0; i < 2; ++i) {
      if (s >= stops[i][0] && s <= stops[i + 1][0]) {
        fade = stops[i][1] + (stops[i + 1][1] - stops[i][1]) * (s - stops[i][0]) / (stops[i + 1][0] - stops[i][0]);
      }
    }
    const double a = opacity * fade;
    const QRgb got = reinterpret_cast<const QRgb*>(image.constScanLine(row))[column];
    const QRgb under = reinterpret_cast<const QRgb*>(image.constScanLine(row))[gap];
    auto expect = [&](double start, double end, int below) {
      return 255 * (start + (end - start) * t) * a + below * (1 - a);
    };
    EXPECT_NEAR(qRed(got), expect(theme.accentStart.red, theme.accentEnd.red, qRed(under)), 3) << f;
    EXPECT_NEAR(qGreen(got), expect(theme.accentStart.green, theme.accentEnd.green, qGreen(under)), 3) << f;
    EXPECT_NEAR(qBlue(got), expect(theme.accentStart.blue, theme.accentEnd.blue, qBlue(under)), 3) << f;
    EXPECT_GT(qRed(got) - qRed(under), 8) << "no bar drawn at " << f;
  }
}

TEST_F(CaptionUpdates, LayoutFollowsTextFontAndWidthOnly) {
  auto passes = view->flow().layoutPasses();
  window->setText("a shorter text now");
  view->wordRect(0);
  EXPECT_EQ(view->flow().layoutPasses(), passes + 1);
  window->viewModel().setFontSize(30);
  view->wordRect(0);
  EXPECT_EQ(view->flow().layoutPasses(), passes + 2);
  window->window()->resize(700, 260);
  view->wordRect(0);
  EXPECT_EQ(view->flow().layoutPasses(), passes + 3);
  window->setText("a shorter text now");  // the same text again
  window->setStatus(NarrationStatus::playing());
  window->setCounter("1/2");
  view->wordRect(0);
  EXPECT_EQ(view->flow().layoutPasses(), passes + 3);
}

// The bars written pixel by pixel look as capsules filled as paths do: the
// accent stretched from each bar's top to its bottom at its opacity, under
// the fade towards the top, round at both ends, for bars taller and shorter
// than wide, at one and two device pixels per point.
TEST(CaptionBars, WrittenPixelByPixelTheyMatchCapsulesFilledAsPaths) {
  using B = SpectrumBackdropStyle;
  const HarnessTheme theme = HarnessTheme::claude();
  std::vector<double> levels;
  for (int i = 0; i < 120; ++i) levels.push_back(std::fmod(0.013 * i * i + 0.003 * i, 1.0));
  levels.push_back(0);
  levels.push_back(-0.2);
  levels.push_back(std::nan(""));
  levels.push_back(1.0);
  for (const double dpr : {1.0, 2.0}) {
    SCOPED_TRACE(testing::Message() << dpr << " device pixels per point");
    const QSizeF strip(B::barX(static_cast<int>(levels.size())), B::height);
    QImage paths((strip * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    paths.setDevicePixelRatio(dpr);
    paths.fill(Qt::transparent);
    {
      QPainter p(&paths);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const double h = B::barHeight(levels[i], strip.height());
        const double opacity = B::barOpacity(levels[i]);
        if (!(h > 0) || !(opacity > 0)) continue;
        const QRectF bar(B::barX(static_cast<int>(i)), strip.height() - h, B::barWidth, h);
        QLinearGradient accent(bar.topLeft(), bar.bottomLeft());
        accent.setColorAt(0, paint::color(theme.accentStart));
        accent.setColorAt(1, paint::color(theme.accentEnd));
        QPainterPath capsule;
        const double radius = std::min(bar.width(), bar.height()) / 2;
        capsule.addRoundedRect(bar, radius, radius);
        p.setOpacity(opacity);
        p.fillPath(capsule, accent);
      }
      p.setOpacity(1);
      p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      QLinearGradient fade(QPointF(0, 0), QPointF(0, strip.height()));
      for (const auto& stop : B::maskStops) fade.setColorAt(stop[0], QColor::fromRgbF(0, 0, 0, stop[1]));
      p.fillRect(QRectF(QPointF(0, 0), strip), fade);
    }
    QImage written((strip * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    written.setDevicePixelRatio(dpr);
    SpectrumBars().paint(written, levels, theme);

    int worst = 0;
    double total = 0;
    int drawn = 0;
    for (int y = 0; y < paths.height(); ++y) {
      for (int x = 0; x < paths.width(); ++x) {
        const QRgb a = paths.pixel(x, y);
        const QRgb b = written.pixel(x, y);
        const int d = std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                                std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        worst = std::max(worst, d);
        total += d;
        drawn += qAlpha(a) > 0 ? 1 : 0;
      }
    }
    EXPECT_GT(drawn, paths.width() * paths.height() / 10) << "the paths drew almost nothing";
    EXPECT_LE(worst, 12) << "a pixel far from the capsule filled as a path";
    EXPECT_LT(total / (paths.width() * paths.height()), 0.5) << "the bars differ all over";
  }
}

// Drawn again over a span of columns, the layer changes there alone, and
// there as a whole drawing of the new levels would; bars cut by the span's
// edges included.
TEST(CaptionBars, ASpanOfColumnsIsDrawnAgainAndTheRestKept) {
  using B = SpectrumBackdropStyle;
  const HarnessTheme theme = HarnessTheme::claude();
  std::vector<double> low, high;
  for (int i = 0; i < 40; ++i) {
    low.push_back(0.2 + 0.01 * i);
    high.push_back(0.9 - 0.015 * i);
  }
  for (const double dpr : {1.0, 2.0}) {
    SCOPED_TRACE(testing::Message() << dpr << " device pixels per point");
    const QSize pixels = (QSizeF(B::barX(40), B::height) * dpr).toSize();
    const auto whole = [&](const std::vector<double>& levels) {
      QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(dpr);
      SpectrumBars().paint(image, levels, theme);
      return image;
    };
    const QImage before = whole(low);
    const QImage after = whole(high);
    // From the middle of bar 10 to the middle of bar 20.
    const int first = static_cast<int>((B::barX(10) + 1) * dpr);
    const int last = static_cast<int>((B::barX(20) + 1) * dpr);
    QImage span = before;
    SpectrumBars bars;
    bars.paint(span, low, theme);
    bars.paint(span, high, theme, first, last);
    int wrong = 0;
    for (int y = 0; y < pixels.height(); ++y) {
      for (int x = 0; x < pixels.width(); ++x) {
        const QImage& expected = x >= first && x <= last ? after : before;
        if (span.pixel(x, y) != expected.pixel(x, y) && wrong++ < 3) {
          ADD_FAILURE() << "pixel " << x << "," << y << (x >= first && x <= last ? " inside" : " outside")
                        << " the span";
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_NE(before, after) << "the levels must differ where drawn";
  }
}

// ---------------------------------------------------------------- input

class CaptionInput : public CaptionRender {
 protected:
  void SetUp() override {
    CaptionRender::SetUp();
    if (IsSkipped()) return;
    window->show();
    platform::runMainLoopFor(0.05);
  }
  void click(QPointF at) { press(at), release(at); }
  void press(QPointF at) { send(QEvent::MouseButtonPress, at, Qt::LeftButton); }
  void move(QPointF at) { send(QEvent::MouseMove, at, Qt::LeftButton); }
  void release(QPointF at) { send(QEvent::MouseButtonRelease, at, Qt::NoButton); }
  void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  }
};

TEST_F(CaptionInput, ButtonsAndThePillCallTheirActions) {
  std::vector<std::string> calls;
  window->onRestart = [&] { calls.push_back("restart"); };
  window->onPlayPause = [&] { calls.push_back("playPause"); };
  window->onSkip = [&] { calls.push_back("skip"); };
  window->onJumpToLive = [&] { calls.push_back("live"); };
  window->onClose = [&] { calls.push_back("close"); };
  window->setLiveIndicator(LiveIndicator::live());
  const PanelLayout l = view->panelLayout();
  click(qrect(l.prev).center());
  click(qrect(l.playPause).center());
  click(qrect(l.next).center());
  click(qrect(*l.pill).center());  // live: the pill is no button
  window->setLiveIndicator(LiveIndicator::history(2, 10));
  click(qrect(*view->panelLayout().pill).center());
  // A press that leaves the button before release does nothing.
  press(qrect(l.prev).center());
  release(qrect(l.next).center());
  click(qrect(l.closeButton).center());
  EXPECT_EQ(calls, (std::vector<std::string>{"restart", "playPause", "skip", "live", "close"}));
  EXPECT_FALSE(window->isVisible());
}

TEST_F(CaptionInput, ThePillExplainsItselfOnlyWhileItIsAButton) {
  // The tip shown, or nothing when the panel turned the request down.
  auto tipAt = [&](QPointF at) -> std::optional<std::string> {
    QHelpEvent e(QEvent::ToolTip, at.toPoint(), view->mapToGlobal(at.toPoint()));
    QApplication::sendEvent(view, &e);
    if (!e.isAccepted()) return std::nullopt;
    return QToolTip::text().toStdString();
  };
  window->setLiveIndicator(LiveIndicator::history(2, 10));
  EXPECT_EQ(tipAt(qrect(*view->panelLayout().pill).center()), "Jump back to live");
  EXPECT_EQ(tipAt(qrect(view->panelLayout().counter).center()), std::nullopt);
  window->setLiveIndicator(LiveIndicator::live());
  EXPECT_EQ(tipAt(qrect(*view->panelLayout().pill).center()), std::nullopt);
}

TEST_F(CaptionInput, DraggingTheBarSeeksToTheClampedFraction) {
  std::vector<double> seeks;
  window->onSeek = [&](double f) { seeks.push_back(f); };
  const QRectF bar = qrect(view->panelLayout().progressBar);
  press(QPointF(bar.center().x(), bar.center().y() + 8));  // the row's band counts, not just the 6 drawn points
  move(QPointF(bar.right() + 50, bar.center().y()));
  move(QPointF(bar.left() - 50, bar.center().y()));
  release(QPointF(bar.left() - 50, bar.center().y()));
  ASSERT_EQ(seeks.size(), 3u);
  EXPECT_NEAR(seeks[0], 0.5, 0.01);
  EXPECT_EQ(seeks[1], 1.0);
  EXPECT_EQ(seeks[2], 0.0);
  EXPECT_TRUE(window->userScrubbing());
  EXPECT_EQ(window->viewModel().progress(), 0.0);
}

// A speak-selection error as the state tick shows it (code marks taken
// out): longer than the window holds at 22 points. The wheel reads it to
// its last line, a line per notch, every line shown whole; it goes no
// further than the end and back to the top; and once a word is spoken
// again, the speech leads the scroll.
TEST_F(CaptionInput, TheWheelReadsALongErrorToItsLastLine) {
  window->setText(
      "Kokoro spawn failed: exit 127: /usr/bin/env: 'python3': No such file or directory. The speech needs python3 "
      "and espeak-ng, and neither is installed: install them with sudo apt install python3 espeak-ng, then read it "
      "again: murla --speak-selection.");
  window->setCounter("\u26A0");
  const PanelLayout& l = view->panelLayout();
  const QRectF text = qrect(l.textArea);
  const std::size_t words = view->flow().words().size();
  const std::size_t last = words - 1;
  view->settle();
  auto frameBottom = [&] { return text.top() + view->textFrameHeight(); };
  auto whole = [&](std::size_t i) {
    const QRectF r = view->wordRect(i);
    return r.top() >= text.top() - 1e-6 && r.bottom() <= frameBottom() + 1e-6;
  };
  // Every word in the frame stands whole in it.
  auto checkFrame = [&] {
    EXPECT_LE(frameBottom(), text.bottom() + 1e-9);
    for (std::size_t i = 0; i < words; ++i) {
      const QRectF r = view->wordRect(i);
      if (r.bottom() <= text.top() || r.top() >= frameBottom()) continue;
      EXPECT_TRUE(whole(i)) << "word " << i << " cut";
    }
  };
  auto wheel = [&](int angle) {
    const QPointF at = qrect(l.captionArea).center();
    QWheelEvent e(at, view->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &e);
    view->settle();
  };
  ASSERT_FALSE(whole(last)) << "the error fits the window: nothing to scroll";
  EXPECT_TRUE(whole(0));
  checkFrame();

  std::vector<double> offsets{view->scrollOffset()};
  for (int notch = 0; notch < 20 && !whole(last); ++notch) {
    wheel(-QWheelEvent::DefaultDeltasPerStep);
    offsets.push_back(view->scrollOffset());
    checkFrame();
  }
  ASSERT_TRUE(whole(last)) << "the wheel never reached the last line";
  EXPECT_FALSE(view->fadeShown()) << "the last line is dimmed as if more followed";
  // One line per notch.
  const std::vector<FlowLine>& lines = view->flow().layout().lines;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    ASSERT_LT(i, lines.size());
    EXPECT_DOUBLE_EQ(offsets[i], lines[i].top) << "notch " << i;
  }
  // The last line is drawn, bright.
  const QImage image = capture("caption-error-wheeled.png");
  EXPECT_GT(countPixels(image, view->wordRect(last), [](QColor c) { return c.lightness() > 60; }), 20);

  const double end = view->scrollOffset();
  wheel(-3 * QWheelEvent::DefaultDeltasPerStep);
  EXPECT_EQ(view->scrollOffset(), end) << "scrolled past the end";
  // Half notches add up to one.
  wheel(QWheelEvent::DefaultDeltasPerStep / 2);
  EXPECT_EQ(view->scrollOffset(), end);
  wheel(QWheelEvent::DefaultDeltasPerStep / 2);
  EXPECT_DOUBLE_EQ(view->scrollOffset(), offsets[offsets.size() - 2]);
  wheel(20 * QWheelEvent::DefaultDeltasPerStep);
  EXPECT_EQ(view->scrollOffset(), 0);
  EXPECT_TRUE(whole(0));

  // A spoken word takes the scroll back.
  wheel(-20 * QWheelEvent::DefaultDeltasPerStep);
  window->updateProgress(0.05);
  view->settle();
  ASSERT_TRUE(view->activeWord());
  EXPECT_TRUE(whole(*view->activeWord())) << "the spoken word is out of view";
  EXPECT_EQ(view->scrollOffset(), 0);
}

// A failure to speak, shown in the text's place, is read at once: its
// letters stand at least 4.5:1 (WCAG AA for text) against the panel, taken
// at its lighter top. The same words as narration still to come keep the
// dim grey of words not yet spoken, which never reaches that.
TEST_F(CaptionRender, AMessageIsDrawnReadableAgainstThePanel) {
  const char* text =
      "The speech needs python3 and espeak-ng, and python3 is not installed: install it with sudo apt install "
      "python3, then read it again: murla --speak-selection.";
  const Rgb& panel = murlaPanelBackground().colors.front();
  struct Case {
    bool asMessage;
    const char* capture;
  };
  // The words after the message: a text set anew is narration again.
  for (const Case& c : {Case{true, "caption-message.png"}, Case{false, "caption-message-as-words.png"}}) {
    SCOPED_TRACE(c.capture);
    if (c.asMessage) window->setMessageText(text);
    else window->setText(text);
    window->setCounter("\u26A0");
    EXPECT_EQ(window->viewModel().textIsMessage(), c.asMessage);
    const QImage image = capture(c.capture);
    const int readable = countPixels(image, qrect(view->panelLayout().textArea),
                                     [&](QColor px) { return contrast(px, panel) >= 4.5; });
    if (c.asMessage) {
      EXPECT_GT(readable, 300);
    } else {
      EXPECT_EQ(readable, 0);
    }
  }
}

// ---------------------------------------------------------------- window

TEST(CaptionWindowFrame, MovesAreStoredAndTheResetNotificationRestoresTheDefault) {
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  CaptionWindow window(defaults);
  window.show();
  platform::runMainLoopFor(0.05);
  window.window()->setGeometry(30, 40, 500, 220);
  platform::runMainLoopFor(0.05);
  const CaptionRect moved = CaptionWindow::fromToolkit(QRect(30, 40, 500, 220));
  EXPECT_EQ(CaptionFrame::savedOrigin(*defaults), CaptionFrame::pairString(moved.x, moved.y));
  EXPECT_EQ(CaptionFrame::savedSize(*defaults), "{500, 220}");

  NotificationCenter::shared().post(ports::CaptionAppearance::resetPosition);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    return window.frame() == CaptionFrame::defaultFrame(CaptionWindow::visibleFrame(QGuiApplication::primaryScreen()));
  }));
  platform::runMainLoopFor(0.05);
  const CaptionRect home = window.frame();
  EXPECT_EQ(CaptionFrame::savedOrigin(*defaults), CaptionFrame::pairString(home.x, home.y))
      << "the reset's move is stored again";
}

TEST(CaptionWindowFrame, AppearanceChangesReachEveryWindow) {
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  CaptionWindow a(defaults);
  CaptionWindow b(defaults);
  ports::CaptionAppearance::setOpacity(*defaults, 0.6);
  EXPECT_DOUBLE_EQ(a.window()->windowOpacity(), 0.6);
  EXPECT_DOUBLE_EQ(b.window()->windowOpacity(), 0.6);
  const double size = a.viewModel().fontSize();
  EXPECT_DOUBLE_EQ(b.viewModel().fontSize(), size);
  ports::CaptionAppearance::setFontSize(*defaults, size + 4);
  EXPECT_DOUBLE_EQ(a.viewModel().fontSize(), size + 4);
  EXPECT_DOUBLE_EQ(b.viewModel().fontSize(), size + 4);
}

TEST(CaptionWindowFrame, ShowingPutsTheWaitingTextInOnlyWhenThereAreNoWords) {
  CaptionWindow empty(test_support::memoryDefaults());
  empty.setText("   ");
  empty.show();
  EXPECT_EQ(empty.viewModel().chunkText(), CaptionWindow::kWaitingText);
  CaptionWindow busy(test_support::memoryDefaults());
  busy.setText("already speaking");
  busy.show();
  EXPECT_EQ(busy.viewModel().chunkText(), "already speaking");
}

TEST(CaptionWindowFrame, TheToolkitWindowIsMadeOnlyWhenFirstNeeded) {
  const auto windows = [] { return QApplication::topLevelWidgets().size(); };
  const auto before = windows();
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  ports::CaptionAppearance::setOpacity(*defaults, 0.8);
  CaptionWindow window(defaults);
  // What the coordinator does while captions are off: no window, no fonts.
  window.setText("spoken while hidden");
  window.updateProgress(0.5);
  window.setStatus(NarrationStatus::warming());
  window.hide();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(windows(), before);

  window.show();
  EXPECT_EQ(windows(), before + 1);
  EXPECT_TRUE(window.isVisible());
  EXPECT_DOUBLE_EQ(window.window()->windowOpacity(), 0.8) << "an appearance set before the window existed";
  EXPECT_EQ(window.viewModel().chunkText(), "spoken while hidden");
  window.hide();
  window.show();
  EXPECT_EQ(windows(), before + 1) << "made once";
}

// The caption window holds its place above other windows unless another
// window of ours has the focus; a menu opening over that window changes
// nothing, and the window is never hidden or made anew on the way (the
// toolkit keeps its stay-on-top flag: the window maps above every time).
// (Offscreen, showing a window gives it the focus: the X11 tests show the
// caption window while another has it.)
TEST(CaptionWindowFrame, StepsBackOnlyWhileAnotherOfOurWindowsHasTheFocus) {
  CaptionWindow caption(test_support::memoryDefaults());
  caption.show();
  QWidget* panel = caption.window();
  const WId id = panel->winId();
  const Qt::WindowFlags flags = panel->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(caption.keptAbove());

  QWidget settings;
  settings.setWindowTitle("Settings");
  settings.resize(300, 200);
  settings.show();
  settings.activateWindow();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return QGuiApplication::focusWindow() == settings.windowHandle(); }));
  EXPECT_FALSE(caption.keptAbove());

  QWidget menu(nullptr, Qt::Popup);
  menu.resize(100, 100);
  menu.show();
  platform::runMainLoopFor(0.2);
  EXPECT_FALSE(caption.keptAbove()) << "a menu over our window changes nothing";
  menu.hide();

  // Closed: the caption window is back on top, also where the toolkit still
  // names the closed window as the focused one (as it does here offscreen).
  settings.hide();
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return caption.keptAbove(); }));
  EXPECT_TRUE(caption.isVisible());
  EXPECT_EQ(panel->winId(), id);
  EXPECT_EQ(panel->windowFlags(), flags);

  // A window deleted while it has the focus: the same.
  auto* sheet = new QWidget;
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  sheet->activateWindow();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !caption.keptAbove(); }));
  sheet->close();
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return caption.keptAbove(); }));
}
