// The caption window's first show loads the font configuration away from
// the main thread. Loading it (fontconfig's configuration files and caches,
// Qt's list of every font) takes tens of milliseconds, and the first show
// comes at a session's first attach, while the main queue should keep
// answering. Every call this program's Qt makes to the fontconfig functions
// below passes through a hook here that counts them by thread. Its own main:
// a fresh process whose fonts nothing has loaded yet.
#include "captions/caption_panel_view.h"
#include "captions/caption_window.h"
#include "narration/text/text_cleaner.h"
#include "platform/app_icon.h"
#include "platform/dispatch.h"
#include "tests/captions/show_passes.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <QWindow>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local int configLoadsHere = 0;
std::atomic<int> configLoads{0};

void counted() {
  ++configLoadsHere;
  configLoads.fetch_add(1);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Reading the configuration (FcInit) and listing every font (FcFontList) are
// what Qt's font database does as it fills itself.
extern "C" int FcInit() {
  static const auto real = next<int (*)()>("FcInit");
  counted();
  return real();
}

extern "C" void* FcFontList(void* config, void* pattern, void* objects) {
  static const auto real = next<void* (*)(void*, void*, void*)>("FcFontList");
  counted();
  return real(config, pattern, objects);
}

// Every PNG picture Qt decodes (the program's icon is drawn from PNGs the
// build made) starts with this call.
thread_local int pngReadsHere = 0;
std::atomic<int> pngReads{0};

extern "C" void* png_create_read_struct(const char* version, void* error, void* errorFn, void* warnFn) {
  static const auto real = next<void* (*)(const char*, void*, void*, void*)>("png_create_read_struct");
  ++pngReadsHere;
  pngReads.fetch_add(1);
  return real(version, error, errorFn, warnFn);
}

// Every font face Qt's FreeType engines open (a font file read and parsed:
// the bulk of making a font engine, which each thread does for itself).
thread_local int facesOpenedHere = 0;

extern "C" int FT_New_Face(void* library, const char* path, long index, void* face) {
  static const auto real = next<int (*)(void*, const char*, long, void*)>("FT_New_Face");
  ++facesOpenedHere;
  return real(library, path, index, face);
}

extern "C" int FT_New_Memory_Face(void* library, const unsigned char* data, long size, long index, void* face) {
  static const auto real = next<int (*)(void*, const unsigned char*, long, long, void*)>("FT_New_Memory_Face");
  ++facesOpenedHere;
  return real(library, data, size, index, face);
}

namespace murla {
namespace {

QWidget* shownWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) return w;
  return nullptr;
}

using test_support::showWatchingPasses;

TEST(CaptionFonts, TheFirstShowLoadsTheFontConfigurationOffTheMainThread) {
  ASSERT_TRUE(platform::isMainThread());
  ASSERT_EQ(configLoads.load(), 0) << "the fonts were loaded before the test";
  CaptionWindow window(test_support::memoryDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.setText("The reply that the attach speaks first, long enough to wrap onto a second line of the panel.");
  window.show();
  EXPECT_TRUE(window.isVisible()) << "a show on its way counts as shown";
  QElapsedTimer waited;
  waited.start();
  while (!shownWindow() && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QWidget* shown = shownWindow();
  ASSERT_NE(shown, nullptr) << "the window was never shown";
  const QImage painted = shown->grab().toImage();
  ASSERT_FALSE(painted.isNull());
  EXPECT_GT(painted.pixelColor(painted.width() / 2, painted.height() / 2).alpha(), 0) << "the panel was not painted";
  EXPECT_GT(configLoads.load(), 0) << "the hook saw no font configuration loaded at all";
  EXPECT_EQ(configLoadsHere, 0) << "the main thread loaded the font configuration";
}

// Once the fonts are in, the window is built, made on the display and shown
// each in a pass of the event loop of its own, with what else waits (a
// control socket's lines) taken between them: a pipe kept readable is looked
// at once in each pass.
TEST(CaptionFonts, TheFirstBuildComesInPiecesBetweenPassesOfTheEventLoop) {
  CaptionWindow window(test_support::memoryDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  enum Stage { nothing, built, made, shown };
  auto stage = [] {
    Stage at = nothing;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) return shown;
      at = std::max(at, w->testAttribute(Qt::WA_WState_Created) ? made : built);
    }
    return at;
  };
  std::vector<Stage> seen;
  showWatchingPasses(window, [&] {
    seen.push_back(stage());
    return seen.back() == shown;
  });
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), shown) << "the window was never shown";
  EXPECT_NE(std::find(seen.begin(), seen.end(), built), seen.end()) << "built and made in one pass";
  EXPECT_NE(std::find(seen.begin(), seen.end(), made), seen.end()) << "made and shown in one pass";
}

// Before the first show, in passes of the event loop of their own, the
// window takes the program's icon (its pictures drawn on the fonts' queue)
// and its backing store is made at the window's size: neither the icon's
// pictures nor the store fall in the pass that shows the window or in the
// one that first paints it.
TEST(CaptionFonts, TheIconAndTheBackingStoreAreReadyInPassesBeforeTheShow) {
  platform::useApplicationIcon();
  CaptionWindow window(test_support::memoryDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.setText("The reply that the attach speaks first.");
  struct Pass {
    bool icon = false, store = false, shown = false;
  };
  auto now = [] {
    Pass pass;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (QWindow* handle = w->windowHandle()) pass.icon = !handle->icon().isNull();
      if (QBackingStore* store = w->backingStore()) pass.store = !w->size().isEmpty() && store->size() == w->size();
      pass.shown = w->isVisible();
    }
    return pass;
  };
  std::vector<Pass> seen;
  const int mainReadsBefore = pngReadsHere;
  showWatchingPasses(window, [&] {
    seen.push_back(now());
    return seen.back().shown;
  });
  const auto shown = std::find_if(seen.begin(), seen.end(), [](const Pass& p) { return p.shown; });
  ASSERT_NE(shown, seen.end()) << "the window was never shown";
  ASSERT_NE(shown, seen.begin());
  const Pass& before = *(shown - 1);
  EXPECT_TRUE(before.icon) << "the window had no icon in the pass before its show";
  EXPECT_TRUE(before.store) << "the window's backing store was not made at its size before its show";
  // The pictures an X server is sent with the icon (offscreen nothing asks
  // for them), asked for here as the X platform asks as the icon is set.
  const QIcon icon = window.window()->windowHandle()->icon();
  for (const QSize& size : icon.availableSizes()) EXPECT_FALSE(icon.pixmap(size).isNull());
  // Only the small sizes a pager or a switcher could draw (no task list
  // shows this window), one of them large enough for a switcher.
  int pixels = 0, largest = 0;
  for (const QSize& size : icon.availableSizes()) {
    pixels += size.width() * size.height();
    largest = std::max(largest, size.width());
  }
  EXPECT_GE(largest, 32);
  EXPECT_LE(pixels, 16 * 16 + 32 * 32 + 48 * 48) << "the caption window's icon carries large pictures";
  EXPECT_GT(pngReads.load(), 0) << "the icon's pictures were never drawn";
  EXPECT_EQ(pngReadsHere - mainReadsBefore, 0) << "the main thread drew the icon's pictures";
  EXPECT_TRUE(window.isVisible());
}

// The main thread's engines for the panel's fonts (one face opened for each
// file the panel's fonts use) are made one a pass of the event loop, before
// the pass that makes the panel, which then opens none. The text in a
// family no test before drew on this thread, so that its faces are new here.
TEST(CaptionFonts, ThePanelsFontFacesAreOpenedOneAPassBeforeThePanelIsMade) {
  const QFont appFont = QApplication::font();
  const QString family = QStringLiteral("DejaVu Serif");
  ASSERT_TRUE(QFontDatabase::hasFamily(family));
  ASSERT_NE(appFont.family(), family);
  QApplication::setFont(QFont(family));
  struct Restore {
    QFont font;
    ~Restore() { QApplication::setFont(font); }
  } restore{appFont};
  CaptionWindow window(test_support::memoryDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.setText("The reply that the attach speaks first, long enough to wrap onto a second line of the panel.");
  struct Pass {
    int faces = 0;
    bool panel = false, shown = false;
  };
  std::vector<Pass> seen;
  const int facesBefore = facesOpenedHere;
  int counted = facesBefore;
  showWatchingPasses(window, [&] {
    Pass pass;
    pass.faces = facesOpenedHere - counted;
    counted = facesOpenedHere;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      pass.panel = true;
      pass.shown = pass.shown || w->isVisible();
    }
    seen.push_back(pass);
    return pass.shown;
  });
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().shown) << "the window was never shown";
  EXPECT_GT(facesOpenedHere - facesBefore, 0) << "the main thread opened no font face at all";
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_LE(seen[i].faces, 1) << "faces opened in pass " << i;
  const auto made = std::find_if(seen.begin(), seen.end(), [](const Pass& p) { return p.panel; });
  ASSERT_NE(made, seen.end());
  EXPECT_EQ(made->faces, 0) << "the pass that made the panel opened font faces";
}

// A hide while the fonts load (or the window is built) takes the show back.
TEST(CaptionFonts, AHideBeforeTheFontsAreInKeepsTheWindowHidden) {
  CaptionWindow window(test_support::memoryDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.show();
  window.hide();
  EXPECT_FALSE(window.isVisible());
  // The build goes on in pieces to its end, the fonts' queue and the
  // passes of the event loop taking what time they take.
  QElapsedTimer waited;
  waited.start();
  while (!window.built() && waited.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(window.built()) << "the window's build never came to its end";
  EXPECT_EQ(shownWindow(), nullptr);
  EXPECT_FALSE(window.isVisible());
  window.show();  // now at once: the window is built
  EXPECT_NE(shownWindow(), nullptr);
}

// The first paint draws into images made on the fonts' queue at its sizes
// (the panel's background, the spectrum's strip, the text's image and
// layer): the main thread makes none of them, and what it paints looks as a
// panel that made its own.
TEST(CaptionFonts, TheFirstPaintMakesNoImageOnTheMainThread) {
  for (const std::string& text : {std::string("The reply that the attach speaks first, long enough to wrap onto a second line."),
                                 std::string()}) {
    SCOPED_TRACE(text);
    CaptionWindow window(test_support::memoryDefaults());
    window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
    window.setText(text);
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (!shownWindow() && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_NE(shownWindow(), nullptr) << "the window was never shown";
    CaptionPanelView* view = window.view();
    while (view->paintCount() == 0 && waited.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_GT(view->paintCount(), 0) << "the panel was never painted";
    EXPECT_EQ(view->imagesMade(), 0) << "the first paint made images on the main thread";
    const QImage painted = window.window()->grab().toImage();
    // The reply's first chunk follows the line shown first: its text too is
    // drawn into the layer made ahead.
    window.setText("The launcher looked for the worker script next to the binary, found an older copy from a "
                   "previous install, and quietly gave up when the version handshake failed. I replaced the lookup "
                   "with one that prefers the copy next to the binary.");
    (void)window.window()->grab();
    EXPECT_EQ(view->imagesMade(), 0) << "the first chunk's text made its layer on the main thread";
    // So is the longest chunk narration makes, many frames of text.
    std::string longest;
    while (longest.size() < NarrationChunker::maxChunkChars)
      longest += "The build finished cleanly after the cache was cleared, and every test passed again. ";
    longest.resize(NarrationChunker::maxChunkChars);
    window.setText(longest);
    (void)window.window()->grab();
    EXPECT_EQ(view->imagesMade(), 0) << "the longest chunk's text made its layer on the main thread";
    window.hide();

    CaptionWindow alone(test_support::memoryDefaults());
    alone.setText(text);
    alone.show();
    const QImage own = alone.window()->grab().toImage();
    EXPECT_GT(alone.view()->imagesMade(), 0) << "a panel left to itself makes its images as it paints";
    alone.hide();
    ASSERT_FALSE(painted.isNull());
    EXPECT_EQ(painted, own) << "the panel looks otherwise with the images made for it";
  }
}

// Text drawn on other threads while the main thread builds and paints the
// panel measures as it does on the main thread alone: Qt's font database
// and fontconfig are shared between threads safely.
TEST(CaptionFonts, FontsMeasureTheSameOnOtherThreadsWhileTheMainThreadPaints) {
  const QFont font("DejaVu Sans", 14);
  const QString text = "The reply that the attach speaks first";
  const qreal alone = QFontMetricsF(font).horizontalAdvance(text);
  ASSERT_GT(alone, 0);
  std::atomic<bool> go{false};
  std::vector<qreal> widths(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < widths.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      CaptionWindow::prepareFonts("DejaVu Sans");
      QImage image(200, 40, QImage::Format_ARGB32_Premultiplied);
      QPainter painter(&image);
      painter.setFont(font);
      painter.drawText(0, 30, text);
      widths[i] = QFontMetricsF(font).horizontalAdvance(text);
    });
  CaptionWindow window(test_support::memoryDefaults());
  window.setText(text.toStdString());
  go = true;
  window.show();
  const QImage painted = window.window()->grab().toImage();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(painted.isNull());
  for (qreal w : widths) EXPECT_EQ(w, alone);
}

}  // namespace
}  // namespace murla

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  auto* app = new QApplication(argc, argv);  // never deleted, as the service's
  (void)app;
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
