// Dictation's keys on a real X server (Xvfb, started by with-x11.sh), typed
// with XTest on key codes: F13-F19 are heard by their XKB names (the stock
// keymap gives them other symbols), once per press however long they are
// held, from any window, and again after the keymap moves them; the hot-key
// controller turns them and chords into activate and deactivate; a chord
// another client holds, or this process already holds, is refused as in
// use; the picker's trial hears its key or says why not, and Save checks the
// key, not a test still listening; and the picker records a
// chord another client holds and F13 with the keyboard grabbed, Esc
// cancelling.
#include "dictation/hotkey_picker_window.h"
#include "dictation/model/dictation_hotkey_controller.h"
#include "dictation/model/hotkey_trial.h"
#include "keys/key_monitors.h"
#include "dictation/model/setup_facts.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"
#include "platform/global_hotkey.h"
#include "platform/key_watch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include <cstring>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "../x11_test_client.h"  // Xlib: after Qt's headers

using namespace murla;
using namespace murla::dictation;

using keys::Binding;
using keys::FunctionKey;
using keys::FunctionKeyRow;
using keys::HotkeyConfig;
using keys::KeyMonitors;
using keys::Mode;

namespace {

// A second client of the same server that also reads and changes the
// keymap's key names.
class OtherClient : public test_support::X11TestClient {
 public:
  KeySym symbolOf(unsigned code) { return XkbKeycodeToKeysym(display(), static_cast<KeyCode>(code), 0, 0); }

  // The key code named `name` on the server's keymap; 0 when none.
  unsigned codeOf(const std::string& name) {
    unsigned found = 0;
    withNames([&](XkbDescPtr desc) {
      for (int code = desc->min_key_code; code <= desc->max_key_code; ++code)
        if (std::strncmp(desc->names->keys[code].name, name.c_str(), XkbKeyNameLength) == 0) found = code;
      return false;
    });
    return found;
  }
  // Gives key `a` the name of key `b` and `b` that of `a`.
  void swapNames(unsigned a, unsigned b) {
    withNames([&](XkbDescPtr desc) {
      char held[XkbKeyNameLength];
      std::memcpy(held, desc->names->keys[a].name, XkbKeyNameLength);
      std::memcpy(desc->names->keys[a].name, desc->names->keys[b].name, XkbKeyNameLength);
      std::memcpy(desc->names->keys[b].name, held, XkbKeyNameLength);
      return true;
    });
  }

 private:
  template <typename F>
  void withNames(F&& body) {
    XkbDescPtr desc = XkbGetMap(display(), 0, XkbUseCoreKbd);
    ASSERT_TRUE(desc);
    ASSERT_EQ(XkbGetNames(display(), XkbKeyNamesMask, desc), Success);
    if (body(desc)) {
      XkbSetNames(display(), XkbKeyNamesMask, 0, 0, desc);
      XSync(display(), False);
    }
    XkbFreeKeyboard(desc, 0, True);
  }
};

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(other_.ok());
    ASSERT_TRUE(platform::hasX11Display());
  }
  // Runs the main queue until `n` events were seen (or 5 s passed), then a
  // little longer, so that an event too many would show.
  void settle(std::size_t n) {
    platform::runMainLoopFor(5, [&] { return events_.size() >= n; });
    platform::runMainLoopFor(0.2);
  }
  OtherClient other_;
  std::vector<std::string> events_;
};

TEST_F(X11Keys, OtherWindowsKeysCanBeHeard) {
  EXPECT_EQ(platform::keyListening(), platform::KeyListening::available);
  EXPECT_TRUE(keys::keysHeardInEveryWindow());
  EXPECT_TRUE(KeyMonitors::system().keysHeardInEveryWindow());
}

TEST_F(X11Keys, EachFunctionKeyIsHeardByItsXkbNameOncePerPress) {
  for (const FunctionKeyRow& row : keys::functionKeys()) {
    SCOPED_TRACE(std::string(row.label));
    const unsigned code = other_.codeOf(std::string(row.xkbName));
    ASSERT_NE(code, 0u);
    // What makes names necessary: the stock keymap's symbol is not F13-F19.
    EXPECT_NE(other_.symbolOf(code), XK_F13 + static_cast<KeySym>(row.key));
    EXPECT_EQ(platform::xkbKeyName(code), row.xkbName);
    events_.clear();
    auto monitor = keys::FunctionKeyMonitor::create(
        row.keyCode, [&] { events_.push_back("down"); }, [&] { events_.push_back("up"); });
    ASSERT_TRUE(monitor);
    other_.keycode(code, true);
    other_.keycode(code, true);  // auto-repeat
    other_.keycode(code, true);
    other_.keycode(code, false);
    settle(2);
    EXPECT_EQ(events_, (std::vector<std::string>{"down", "up"}));
    monitor->stop();
    other_.keycode(code, true);
    other_.keycode(code, false);
    platform::runMainLoopFor(0.2);
    EXPECT_EQ(events_.size(), 2u);
  }
}

TEST_F(X11Keys, AKeymapChangeMovesTheWatchWithTheName) {
  const unsigned f13 = other_.codeOf("FK13");
  const unsigned spare = other_.codeOf("FK20");
  ASSERT_NE(f13, 0u);
  ASSERT_NE(spare, 0u);
  auto monitor = keys::FunctionKeyMonitor::create(
      105, [&] { events_.push_back("down"); }, [&] { events_.push_back("up"); });
  ASSERT_TRUE(monitor);
  other_.swapNames(f13, spare);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return platform::xkbKeyName(spare) == "FK13"; }));
  other_.keycode(f13, true);  // the old key is no longer F13
  other_.keycode(f13, false);
  other_.keycode(spare, true);
  other_.keycode(spare, false);
  settle(2);
  EXPECT_EQ(events_, (std::vector<std::string>{"down", "up"}));
  other_.swapNames(f13, spare);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return platform::xkbKeyName(f13) == "FK13"; }));
}

TEST_F(X11Keys, TheControllerHoldsAFunctionKeyAndTogglesAChord) {
  DictationHotkeyController controller(HotkeyConfig{Binding::function(FunctionKey::f14), Mode::hold});
  controller.onActivate = [&] {
    events_.push_back("activate");
    return true;
  };
  controller.onDeactivate = [&] { events_.push_back("deactivate"); };
  ASSERT_FALSE(controller.lastInitError()) << *controller.lastInitError();
  const unsigned f14 = other_.codeOf("FK14");
  other_.keycode(f14, true);
  other_.keycode(f14, true);
  other_.keycode(f14, false);
  settle(2);
  EXPECT_EQ(events_, (std::vector<std::string>{"activate", "deactivate"}));

  events_.clear();
  controller.apply(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::hold});
  ASSERT_FALSE(controller.lastInitError()) << *controller.lastInitError();
  for (int i = 0; i < 2; ++i) {
    other_.chord({XK_Control_L, XK_Alt_L}, XK_n);
    settle(static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(events_, (std::vector<std::string>{"activate", "deactivate"}));
}

TEST_F(X11Keys, AChordAnotherClientHoldsIsRefusedAsInUse) {
  ASSERT_TRUE(other_.grab(XK_n, ControlMask | Mod1Mask));
  DictationHotkeyController controller(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle});
  ASSERT_TRUE(controller.lastInitError());
  EXPECT_EQ(*controller.lastInitError(), "Could not register Ctrl+Alt+N (already in use)");
  other_.ungrab(XK_n, ControlMask | Mod1Mask);
}

TEST_F(X11Keys, ATrialHearsItsKeyOrSaysWhyNot) {
  HotkeyTrial trial;
  auto run = [&](const HotkeyConfig& config) {
    trial.run(
        config, std::chrono::seconds(5), [&] { events_.push_back("fire"); }, [&] { events_.push_back("timeout"); },
        [&](const std::string& why) { events_.push_back("error: " + why); });
  };
  run(HotkeyConfig{Binding::function(FunctionKey::f15), Mode::hold});
  const unsigned f15 = other_.codeOf("FK15");
  other_.keycode(f15, true);
  other_.keycode(f15, false);
  settle(1);
  EXPECT_EQ(events_, std::vector<std::string>{"fire"});

  events_.clear();
  ASSERT_TRUE(other_.grab(XK_n, ControlMask | Mod1Mask));
  run(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle});
  EXPECT_EQ(events_, std::vector<std::string>{"error: Could not register Ctrl+Alt+N (already in use)"});
  EXPECT_EQ(HotkeyTrial::installationProblem(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle}),
            "Could not register Ctrl+Alt+N (already in use)");
  other_.ungrab(XK_n, ControlMask | Mod1Mask);

  // Free again: the chord fires, and the check let go of it afterwards.
  events_.clear();
  run(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle});
  other_.chord({XK_Control_L, XK_Alt_L}, XK_n);
  settle(1);
  EXPECT_EQ(events_, std::vector<std::string>{"fire"});
  ASSERT_TRUE(other_.grab(XK_n, ControlMask | Mod1Mask));
  other_.ungrab(XK_n, ControlMask | Mod1Mask);
}

TEST_F(X11Keys, AChordThisProcessHoldsIsInUseAndKeepsWorking) {
  DictationHotkeyController first(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle});
  first.onActivate = [&] {
    events_.push_back("first");
    return true;
  };
  ASSERT_FALSE(first.lastInitError());
  // A second holder is refused, and checking it does not free the first.
  EXPECT_EQ(HotkeyTrial::installationProblem(HotkeyConfig{Binding::chord(45, 0x1800, "x"), Mode::toggle}),
            "Could not register Ctrl+Alt+N (already in use)");
  EXPECT_FALSE(other_.grab(XK_n, ControlMask | Mod1Mask));
  other_.chord({XK_Control_L, XK_Alt_L}, XK_n);
  settle(1);
  EXPECT_EQ(events_, std::vector<std::string>{"first"});
}

TEST_F(X11Keys, SavingWhileATestListensChecksTheKeyNotTheTest) {
  UserDefaults defaults("");
  ports::UserDefaultsStore store(defaults);
  HotkeyTrial trial;
  HotkeyConfig::fnKey().save(store);  // not a chord: a recorded one shows
  HotkeyPickerWindow picker(HotkeyConfig::fnKey(), store);
  ownPickerWithStore(picker, store, trial);
  picker.setTarget(ports::HotkeyTarget::dictation);
  picker.show();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !other_.canGrabKeyboard(); }));
  other_.chord({XK_Control_L, XK_Alt_L}, XK_n);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return picker.currentConfig().binding.isChord(); }));
  picker.findChild<QPushButton*>("testButton")->click();
  ASSERT_TRUE(trial.isRunning());
  picker.findChild<QPushButton*>("saveButton")->click();
  EXPECT_FALSE(trial.isRunning());
  EXPECT_FALSE(picker.isVisible());  // nothing wrong with the key
  EXPECT_TRUE(other_.grab(XK_n, ControlMask | Mod1Mask));  // and nothing holds it
  other_.ungrab(XK_n, ControlMask | Mod1Mask);
}

TEST_F(X11Keys, ThePickerRecordsWithTheKeyboardGrabbed) {
  UserDefaults defaults("");
  ports::UserDefaultsStore store(defaults);
  HotkeyConfig::fnKey().save(store);  // not a chord: a recorded one shows
  HotkeyPickerWindow picker(HotkeyConfig::fnKey(), store);
  std::vector<std::pair<HotkeyConfig, ports::HotkeyTarget>> saved;
  picker.setOnSave([&](const HotkeyConfig& c, ports::HotkeyTarget t) { saved.emplace_back(c, t); });
  picker.setTarget(ports::HotkeyTarget::dictation);
  picker.show();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !other_.canGrabKeyboard(); }));
  EXPECT_EQ(QWidget::keyboardGrabber(), picker.recorder());

  // Another client's chord is recorded, not fired for it.
  ASSERT_TRUE(other_.grab(XK_n, ControlMask | Mod1Mask));
  other_.chord({XK_Control_L, XK_Alt_L}, XK_n);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return picker.currentConfig().binding.isChord(); }));
  EXPECT_EQ(picker.currentConfig().binding, Binding::chord(45, 0x1800, "\u2303\u2325N"));
  EXPECT_EQ(picker.recorder()->text().toStdString(), "Ctrl+Alt+N");
  other_.ungrab(XK_n, ControlMask | Mod1Mask);

  // F13, by its name, though its symbol is XF86Tools.
  picker.recorder()->beginRecording();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !other_.canGrabKeyboard(); }));
  const unsigned f13 = other_.codeOf("FK13");
  other_.keycode(f13, true);
  other_.keycode(f13, false);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return picker.currentConfig().binding.isFunction(); }));
  EXPECT_EQ(picker.currentConfig().binding, Binding::function(FunctionKey::f13));

  // Esc cancels: nothing saved, the window gone, the keyboard free.
  picker.recorder()->beginRecording();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !other_.canGrabKeyboard(); }));
  other_.key(XK_Escape, true);
  other_.key(XK_Escape, false);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !picker.isVisible(); }));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return other_.canGrabKeyboard(); }));
}

// What the setup list reads on an X server with XTest and XInput 2: text is
// typed, the default key and F13 are heard everywhere, and a chord another
// client holds is not, with what to do.
TEST_F(X11Keys, SetupFactsOnAnXServer) {
  EXPECT_EQ(SetupFacts::typing(), (SetupFact{true, "Typed into the focused window with XTest"}));
  EXPECT_EQ(SetupFacts::hearing(HotkeyConfig::defaultConfig(), std::nullopt),
            (SetupFact{true, "Alt+Super+D is heard in every window"}));
  EXPECT_EQ(SetupFacts::hearing(HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}, std::nullopt),
            (SetupFact{true, "F13 is heard in every window"}));
  ASSERT_TRUE(other_.grab(XK_n, ControlMask | Mod1Mask));
  const HotkeyConfig taken{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle};
  DictationHotkeyController controller(taken);
  EXPECT_EQ(SetupFacts::hearing(taken, controller.lastInitError()),
            (SetupFact{false, "Could not register Ctrl+Alt+N (already in use); choose another key"}));
  other_.ungrab(XK_n, ControlMask | Mod1Mask);
}

// Run by the dictation_facts_without_xtest test on a server started without
// XTest: nothing can be typed, and the list says so.
TEST(X11WithoutXTest, DISABLED_TypingIsRefused) {
  ASSERT_TRUE(platform::hasX11Display());
  const SetupFact typing = SetupFacts::typing();
  EXPECT_EQ(typing, (SetupFact{false, "No X server with XTest: log in to an X11 session to have dictated text typed"}));
}

}  // namespace
