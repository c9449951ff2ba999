// Dictation from end to end on an X server and a sound server of its own
// (with-x11.sh, with-mic.sh playing the spoken fixture into the microphone):
// F13 pressed with XTest starts a recording, pressed again ends it, the
// stand-in whisper-cli recognises it, and the text is pasted into a window
// of another program and read back from it, run after run, with a paste of
// its own between them. With a clipboard whose owner never answers, nothing
// is typed, the pill says why and the text waits in PRIMARY. (How long a
// release takes to become text is measured by bench_dictation_latency.)
#include "dictation/dictation_overlay.h"
#include "core/state_store.h"
#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/input_sinks.h"
#include "dictation/x11_paste_backend.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

#include "paste_target_client.h"
#include "selection_owner_client.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/store_state_model.h"

#include "../x11_test_client.h"  // Xlib: after Qt's headers

using namespace murla;
using namespace murla::dictation;

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;

namespace {

// F13 toggles dictation, typed through XTest; pastes go through the X11
// backend.
class F13Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    ASSERT_TRUE(keys.ok());
    f13 = keys.codeNamed("FK13");
    ASSERT_NE(f13, 0u);
    Paster::install(X11PasteBackend::create(std::make_shared<platform::SerialQueue>("murla.test.paste.snapshot")));
    HotkeyConfig{Binding::function(FunctionKey::f13), Mode::toggle}.save(*defaults, HotkeyConfig::dictationStorageKey);
  }
  void TearDown() override { Paster::install(nullptr); }

  test_support::X11TestClient keys;
  std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  unsigned f13 = 0;
};
class DictationEndToEnd : public F13Dictation {};
class DictationRefusedPaste : public F13Dictation {};

TEST_F(DictationEndToEnd, SpokenTextLandsInTheFocusedWindow) {
  auto dictation = DictationCoordinator::create(std::make_shared<test_support::StoreStateModel>(std::make_shared<FileStateStore>(ServiceState::path())), defaults);
  std::vector<ports::DictationState> states;
  dictation->onStateChange = [&](const ports::DictationState& s) { states.push_back(s); };
  dictation->start();
  ASSERT_TRUE(dictation->state().isIdle()) << dictation->state().message;

  test_support::PasteTarget target("Gedit", "plain");
  ASSERT_TRUE(target.ready());

  constexpr int kRuns = 7;
  const auto began = std::chrono::steady_clock::now();
  QString expected;
  for (int run = 0; run < kRuns; ++run) {
    keys.keycode(f13, true);
    keys.keycode(f13, false);
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return dictation->state().isRecording(); }))
        << "run " << run << ": " << dictation->state().message;
    platform::runMainLoopFor(1.2);  // a little more than the spoken phrase
    keys.keycode(f13, true);
    keys.keycode(f13, false);
    expected += "Hello world.";
    ASSERT_EQ(target.waitFor(expected).toStdString(), expected.toStdString()) << "run " << run;
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return dictation->state().isIdle(); })) << "run " << run;

    // A paste of its own between runs: the next run's text follows it.
    Paster::paste(" ");
    expected += " ";
    ASSERT_EQ(target.waitFor(expected).toStdString(), expected.toStdString());
    // Where a slow machine spends the time-out, should it run out.
    std::fprintf(stderr, "run %d pasted after %.1f s\n", run,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  for (const auto& s : states) EXPECT_NE(s.kind, ports::DictationState::Kind::error) << s.message;
}

TEST_F(DictationRefusedPaste, NothingIsTypedThePillSaysWhyAndTheTextWaitsInPrimary) {
  defaults->setString(std::string(ports::kOverlayPositionKey), "bottomLeft");
  auto dictation = DictationCoordinator::create(std::make_shared<test_support::StoreStateModel>(std::make_shared<FileStateStore>(ServiceState::path())), defaults);
  DictationOverlay overlay(*defaults);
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
