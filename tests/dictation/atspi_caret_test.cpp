// The text caret of another program through AT-SPI, on an X server and an
// accessibility bus of their own: the element that took the focus is
// followed, and its caret is reported in screen pixels inside its window.
// Without a bus nothing of AT-SPI is loaded and every query answers nothing.
#include "dictation/dictation_overlay.h"
#include "dictation/model/input_sinks.h"
#include "dictation/x11_paste_backend.h"
#include "platform/atspi_caret.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "paste_target_client.h"
#include "tests/unit/memory_defaults_store.h"

using namespace murla;

namespace {

// Whether a library whose file name starts with `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/" + name) != std::string::npos) return true;
  return false;
}

bool busInEnvironment() {
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"})
    if (const char* value = std::getenv(var); value && *value) return true;
  return false;
}

}  // namespace

// The first placement of the pill comes before the follower has started
// (its start is held here): the main queue never waits for it, the caret is
// not known, and the pill goes near the pointer. Let go, the follower
// starts on its own thread, having been loaded on the start queue handed in.
TEST(AtspiCaret, TheFirstPlacementNeverWaitsForTheFollowerAndGoesNearThePointer) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
  const std::shared_ptr<platform::SerialQueue> starts = platform::AtspiCaret::makeStartQueue();
  platform::AtspiCaret::useStartQueue(starts);
  // Shared with the hook, which may run after a failed test has returned.
  const auto startedOn = std::make_shared<std::atomic<int>>(-1);  // 1: the queue handed in
  platform::AtspiCaret::_test_onStart([startedOn, starts] { *startedOn = starts->isCurrent() ? 1 : 0; });
  platform::AtspiCaret::_test_holdStart(true);
  platform::AtspiCaret& caret = platform::AtspiCaret::shared();
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  dictation::DictationOverlay overlay(*defaults);
  QCursor::setPos(300, 200);
  platform::runMainLoopFor(5, [] { return QCursor::pos() == QPoint(300, 200); });
  const QPoint pointer = QCursor::pos();
  overlay.update(ports::DictationState::recording());  // returns although the start is held
  EXPECT_TRUE(overlay.isShown());
  EXPECT_FALSE(caret.active());
  std::vector<dictation::PixelRect> screens, available;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry(), a = s->availableGeometry();
    screens.push_back({g.x(), g.y(), g.width(), g.height()});
    available.push_back({a.x(), a.y(), a.width(), a.height()});
  }
  const auto [x, y] = dictation::OverlayGeometry::nearAnchor(pointer.x(), pointer.y(), screens, available);
  // The caret's answer (nothing, while the follower is held) has come and
  // gone through the main queue; the pill stays where the pointer put it.
  bool answered = false;
  caret.query(std::chrono::milliseconds(100), [&](std::optional<platform::ScreenRect> r) { answered = !r; });
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return answered; }));
  EXPECT_EQ(overlay.pos(), QPoint(x, y));
  EXPECT_FALSE(caret.active());

  platform::AtspiCaret::_test_holdStart(false);
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return caret.active(); })) << "the follower never started";
  EXPECT_EQ(startedOn->load(), 1) << "the follower was started on another queue than the one handed in";
  platform::AtspiCaret::_test_onStart(nullptr);
  overlay.update(ports::DictationState::idle());
}

TEST(AtspiCaret, FollowsTheFocusedFieldOfAnotherProgram) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
  platform::AtspiCaret& caret = platform::AtspiCaret::shared();
  // The first query starts the follower in the background.
  caret.query(std::chrono::milliseconds(100), [](std::optional<platform::ScreenRect>) {});
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return caret.active(); })) << "no accessibility bus";
  EXPECT_TRUE(mapped("libmurla-atspi-caret.so")) << "the follower runs outside its module";
  test_support::PasteTarget target("Gedit", "plain");  // takes the focus after we listen
  ASSERT_TRUE(target.ready());
  dictation::Paster::install(
      dictation::X11PasteBackend::create(std::make_shared<murla::platform::SerialQueue>("murla.test.paste.snapshot")));
  dictation::Paster::paste("hello caret");
  ASSERT_EQ(target.waitFor("hello caret"), "hello caret");

  // Our listener reaches the accessibility registry some time after it is
  // made, by seconds on a loaded machine, and a focus change before that is
  // never delivered: until a caret is reported, the field takes its focus
  // anew.
  std::optional<platform::ScreenRect> found;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!found && std::chrono::steady_clock::now() < giveUp) {
    bool answered = false;
    caret.query(std::chrono::milliseconds(500), [&](std::optional<platform::ScreenRect> r) {
      found = r;
      answered = true;
    });
    platform::runMainLoopFor(2, [&] { return answered; });
    if (found) break;
    target.refocus();
    platform::runMainLoopFor(0.3);
  }
  ASSERT_TRUE(found) << "no caret reported";
  // The field fills its 400 × 200 window at the top-left corner (no window
  // manager); the caret sits after the text on its first line.
  EXPECT_GT(found->x, 10);
  EXPECT_LT(found->x, 400);
  EXPECT_GE(found->y, 0);
  EXPECT_LT(found->y, 100);
  EXPECT_GT(found->height, 0);
  dictation::Paster::install(nullptr);
}

// Run in a process of its own with no bus in its environment.
TEST(AtspiCaret, WithoutABusLoadsNothingAndAnswersNothing) {
  if (busInEnvironment()) GTEST_SKIP() << "a bus is reachable here";
  platform::AtspiCaret& caret = platform::AtspiCaret::shared();
  EXPECT_FALSE(caret.active());
  int answers = 0;
  std::optional<platform::ScreenRect> found{platform::ScreenRect{}};
  caret.query(std::chrono::milliseconds(100), [&](std::optional<platform::ScreenRect> r) {
    found = r;
    ++answers;
  });
  EXPECT_EQ(answers, 0) << "answered before the main queue ran";
  platform::runMainLoopFor(5, [&] { return answers > 0; });
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(found);
  for (const char* library : {"libmurla-atspi-caret.so", "libatspi.so"})
    EXPECT_FALSE(mapped(library)) << library << " was loaded without a bus";
}
