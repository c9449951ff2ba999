// Dictation from end to end on an X server and a sound server of its own
// (with-x11.sh, with-mic.sh playing the spoken fixture into the microphone):
// F13 pressed with XTest starts a recording, pressed again ends it, the
// stand-in whisper-cli recognises it, and the text is pasted into a window
// of another program and read back from it. Prints how long each release
// took to become text there, without the stand-in's own run time, beside
// the floor of the same run: an XTest paste into the same window. With a
// clipboard whose owner never answers, nothing is typed, the pill says why
// and the text waits in PRIMARY.
#include "dictation/dictation_overlay.h"
#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/input_sinks.h"
#include "dictation/x11_paste_backend.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "paste_target_client.h"
#include "selection_owner_client.h"

#include <X11/XKBlib.h>

#include "../x11_test_client.h"  // Xlib: after Qt's headers

using namespace murla;
using namespace murla::dictation;

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The key code the keymap names FK13.
unsigned f13Code(Display* d) {
  unsigned found = 0;
  XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!desc) return 0;
  if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success)
    for (int code = desc->min_key_code; code <= desc->max_key_code; ++code)
      if (std::strncmp(desc->names->keys[code].name, "FK13", XkbKeyNameLength) == 0) found = code;
  XkbFreeKeyboard(desc, 0, True);
  return found;
}

// The stand-in's last run, from its own stamps on the monotonic clock.
double lastStandinRun(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
  const QList<QByteArray> parts = lines.back().split(' ');
  return parts.size() == 2 ? parts[1].toDouble() - parts[0].toDouble() : 0;
}

std::pair<double, double> medianAndP95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))]; };
  return {at(0.5), at(0.95)};
}

// F13 toggles dictation, typed through XTest; pastes go through the X11
// backend.
class F13Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    ASSERT_TRUE(keys.ok());
    f13 = f13Code(keys.display());
    ASSERT_NE(f13, 0u);
    Paster::install(X11PasteBackend::create());
    HotkeyConfig{Binding::function(FunctionKey::f13), Mode::toggle}.save(ports::UserDefaultsStore::standard(),
                                                                          HotkeyConfig::dictationStorageKey);
  }
  void TearDown() override { Paster::install(nullptr); }

  test_support::X11TestClient keys;
  unsigned f13 = 0;
};
class DictationEndToEnd : public F13Dictation {};
class DictationRefusedPaste : public F13Dictation {};

TEST_F(DictationEndToEnd, SpokenTextLandsInTheFocusedWindow) {
  const QString times = QString::fromLocal8Bit(std::getenv("TMPDIR")) + "/standin-times";
  ::setenv("MURLA_WHISPER_STANDIN_TIMES", times.toLocal8Bit().constData(), 1);

  auto dictation = DictationCoordinator::create();
  std::vector<ports::DictationState> states;
  dictation->onStateChange = [&](const ports::DictationState& s) { states.push_back(s); };
  dictation->start();
  ASSERT_TRUE(dictation->state().isIdle()) << dictation->state().message;

  test_support::PasteTarget target("Gedit", "plain");
  ASSERT_TRUE(target.ready());

  constexpr int kRuns = 7;
  std::vector<double> releaseToText, floor;
  QString expected;
  for (int run = 0; run < kRuns; ++run) {
    keys.keycode(f13, true);
    keys.keycode(f13, false);
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return dictation->state().isRecording(); }))
        << "run " << run << ": " << dictation->state().message;
    platform::runMainLoopFor(1.2);  // a little more than the spoken phrase
    keys.keycode(f13, true);
    const Clock::time_point released = Clock::now();
    keys.keycode(f13, false);
    expected += "Hello world.";
    ASSERT_EQ(target.waitFor(expected), expected) << "run " << run;
    releaseToText.push_back(seconds(Clock::now() - released) - lastStandinRun(times));
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return dictation->state().isIdle(); })) << "run " << run;

    // The floor: the same text pasted straight into the same window.
    const Clock::time_point pasted = Clock::now();
    Paster::paste(" ");
    expected += " ";
    ASSERT_EQ(target.waitFor(expected), expected);
    floor.push_back(seconds(Clock::now() - pasted));
  }
  for (const auto& s : states) EXPECT_NE(s.kind, ports::DictationState::Kind::error) << s.message;
  const auto [median, p95] = medianAndP95(releaseToText);
  const auto [floorMedian, floorP95] = medianAndP95(floor);
  std::printf("release-to-text without the recogniser: median %.0f ms, p95 %.0f ms over %d runs; "
              "floor (XTest paste into the same window): median %.0f ms, p95 %.0f ms\n",
              median * 1000, p95 * 1000, kRuns, floorMedian * 1000, floorP95 * 1000);
}

TEST_F(DictationRefusedPaste, NothingIsTypedThePillSaysWhyAndTheTextWaitsInPrimary) {
  ports::UserDefaultsStore::standard().setString(std::string(ports::kOverlayPositionKey), "bottomLeft");
  auto dictation = DictationCoordinator::create();
  DictationOverlay overlay(ports::UserDefaultsStore::standard());
  dictation->onStateChange = [&](const ports::DictationState& s) { overlay.update(s); };
  dictation->start();
  ASSERT_TRUE(dictation->state().isIdle()) << dictation->state().message;

  test_support::PasteTarget target("Gedit", "plain");
  ASSERT_TRUE(target.ready());
  // What the user copied, held by a program that has stopped answering.
  QTemporaryDir dir;
  const QString copied = dir.path() + "/copied";
  QFile(copied).open(QIODevice::WriteOnly);
  test_support::SelectionOwner silent("clipboard", {"--hang", "UTF8_STRING=" + copied.toStdString()});
  ASSERT_TRUE(silent.ready());

  keys.keycode(f13, true);
  keys.keycode(f13, false);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return dictation->state().isRecording(); }))
      << dictation->state().message;
  platform::runMainLoopFor(1.2);
  keys.keycode(f13, true);
  keys.keycode(f13, false);
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return dictation->state().kind == ports::DictationState::Kind::error; }))
      << "state " << static_cast<int>(dictation->state().kind);
  EXPECT_EQ(dictation->state().message,
            "Text not typed: the clipboard could not be saved (its owner did not answer in full within 300 ms). It is "
            "in the middle-click selection.");
  EXPECT_EQ(overlay.model().phase(), PillPhase::error("Clipboard not answering", "Middle-click to paste it"));
  EXPECT_TRUE(overlay.isShown());
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), "Hello world.");
  EXPECT_TRUE(silent.running());
  platform::runMainLoopFor(0.5);
  EXPECT_EQ(target.text(), "") << "nothing was typed";
}

}  // namespace
