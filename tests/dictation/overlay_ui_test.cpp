// The dictation pill as drawn, grabbed offscreen into PNG files (beside the
// build, in dictation-captures/) and checked by sampled pixels: the accent
// circle, the equaliser, the dots, the badge, the error line, the clear
// corners; the overlay never takes the keyboard.
#include "dictation/dictation_overlay.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetricsF>
#include <QFontDatabase>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <functional>

namespace murla::dictation {
namespace {

QString captureDir() {
  QDir().mkpath(QStringLiteral(MURLA_CAPTURE_DIR));
  return QStringLiteral(MURLA_CAPTURE_DIR);
}

int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
  const QRect r = area.intersected(image.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  return n;
}

// The brand accent: orange to coral.
bool accent(QColor c) { return c.alpha() > 200 && c.red() > 200 && c.green() > 90 && c.green() < 200 && c.blue() < 130; }
bool bright(QColor c) { return c.alpha() > 120 && c.red() > 180 && c.green() > 180 && c.blue() > 180; }

class PillRender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFontDatabase::families().contains("DejaVu Sans"))
      GTEST_SKIP() << "DejaVu fonts are not installed (fonts-dejavu-core)";
    view = std::make_unique<DictationPillView>(model);
    view->resize(OverlayGeometry::kWidth, OverlayGeometry::kHeight);
  }
  QImage capture(const char* name) {
    QImage image = view->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(image.save(captureDir() + "/" + name));
    return image;
  }
  DictationPillModel model;
  std::unique_ptr<DictationPillView> view;
  // Where the second line's bars and dots go, and the badge's corner.
  const QRect secondLine{51, 27, 44, 12};
  const QRect badgeArea{190, 15, 32, 22};
  const QRect circle{15, 16, 20, 20};
};

TEST_F(PillRender, RecordingShowsAccentCircleBarsAndTheKeyBadge) {
  model.setHotkeyHint("F13");
  model.setPhase(PillPhase::recording());
  const QImage image = capture("pill-recording.png");
  ASSERT_EQ(image.size(), QSize(232, 52));
  EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0) << "the corner outside the rounded pill is clear";
  EXPECT_GT(countPixels(image, circle, accent), 150) << "the circle wears the accent";
  EXPECT_GT(countPixels(image, secondLine, accent), 40) << "the equaliser's bars";
  EXPECT_GT(countPixels(image, badgeArea, [](QColor c) { return c.red() > 110 && c.alpha() > 150; }), 10)
      << "the badge's text";
  EXPECT_GT(countPixels(image, QRect(51, 8, 120, 17), bright), 30) << "the title";
}

TEST_F(PillRender, TranscribingLightsOneDotAndIdleLeavesTheLineEmpty) {
  model.setPhase(PillPhase::transcribing());
  const QImage dots = capture("pill-transcribing.png");
  const int lit = countPixels(dots, QRect(51, 29, 6, 8), accent);
  const int dim = countPixels(dots, QRect(60, 29, 6, 8), accent);
  EXPECT_GT(lit, 8);
  EXPECT_EQ(dim, 0) << "the others are dimmed";
  model.setPhase(PillPhase::idle());
  const QImage idle = capture("pill-idle.png");
  EXPECT_EQ(countPixels(idle, secondLine, accent), 0);
}

TEST_F(PillRender, ErrorShowsTheHintAndNoBadge) {
  model.setHotkeyHint("F13");
  model.setPhase(PillPhase::error("Download the model", "Tap to open Settings"));
  const QImage image = capture("pill-error.png");
  EXPECT_GT(countPixels(image, QRect(51, 28, 100, 12), [](QColor c) { return c.red() > 90 && c.alpha() > 150; }), 20)
      << "the hint";
  // The badge's lower half, below the title that now runs to the edge.
  EXPECT_EQ(countPixels(image, QRect(190, 28, 32, 7), [](QColor c) { return c.red() > 150 && c.alpha() > 150; }), 0)
      << "no badge";
  EXPECT_GT(countPixels(image, QRect(190, 8, 32, 17), bright), 5) << "the title runs on where the badge was";
}

// Every message the pill gives for what dictation reports fits its one line
// whole: between the circle and the right inset of the 232-pixel pill, with
// no badge beside it in the error phase. The last pixel column the text may
// touch carries nothing beyond it.
TEST_F(PillRender, EveryErrorMessageFitsItsLine) {
  const char* raws[] = {
      "the fn key cannot be seen on Linux; choose another key",
      "Could not register Alt+Super+D (already in use)",
      "the F13 key is heard only while an X11 window has the focus (Wayland)",
      "Whisper model not downloaded",
      "engineFailed(\"no microphone found\")",
      "accessibility not granted",
      "binaryNotFound(\"/usr/local/bin/whisper-cli\")",
      "whisper-cli is not installed",
      "engineFailed(\"no microphone: no sound server is running (Connection refused)\")",
      "timed out after 30s",
  };
  QFont title(QStringLiteral("DejaVu Sans"));
  title.setPixelSize(13);
  title.setWeight(QFont::DemiBold);
  const double room = OverlayGeometry::kWidth - 10 - 30 - 11 - 10;
  for (const char* raw : raws) {
    const FriendlyError words = friendlyDictationError(raw);
    SCOPED_TRACE(words.message);
    EXPECT_LE(QFontMetricsF(title).horizontalAdvance(QString::fromStdString(words.message)), room);
    model.setPhase(PillPhase::error(words.message, words.hint));
    const QImage image = view->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_GT(countPixels(image, QRect(51, 8, 60, 17), bright), 20) << "the title is drawn";
  }
}

TEST_F(PillRender, BarsNeverShrinkBelowThreePixelsAndRestartFromTheirFirstHeights) {
  model.setPhase(PillPhase::recording());
  EXPECT_EQ(view->barHeights(), DictationPillView::kInitialHeights);
  QEventLoop loop;
  QTimer::singleShot(400, &loop, &QEventLoop::quit);
  loop.exec();
  for (double h : view->barHeights()) {
    EXPECT_GE(h, 0.32);
    EXPECT_LE(h, 1.0);
    EXPECT_GE(std::max(DictationPillView::kMinBar, 12 * h), 3.0);
  }
  EXPECT_NE(view->barHeights(), DictationPillView::kInitialHeights);
  model.setPhase(PillPhase::idle());
  model.setPhase(PillPhase::recording());
  EXPECT_EQ(view->barHeights(), DictationPillView::kInitialHeights);
}

TEST(DictationOverlayWindow, NeverTakesTheKeyboard) {
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  DictationOverlay overlay(*defaults);
  EXPECT_TRUE(overlay.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(overlay.windowFlags() & Qt::X11BypassWindowManagerHint);
  EXPECT_TRUE(overlay.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(overlay.size(), QSize(232, 52));
  overlay.update(ports::DictationState::error("Whisper engine unavailable"));
  EXPECT_TRUE(overlay.isVisible());
  EXPECT_EQ(overlay.model().phase(), PillPhase::error("whisper-cli is missing", "Tap to open Settings"));
  overlay.update(ports::DictationState::recording());  // a new state ends the error at once
  EXPECT_EQ(overlay.model().phase().kind, PillPhase::Kind::recording);
}

}  // namespace
}  // namespace murla::dictation
