// The speak hot key over monitors of the test's own: the default chord
// installed and saved at construction, each binding's listener, every press
// one activation whatever the mode, nothing before the action is set or after
// teardown, and a taken chord saved but inactive with its reason.
#include "speak/speak_hotkey_controller.h"

#include "core/user_defaults.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace murla::speak {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::KeyMonitor;
using keys::KeyMonitors;
using keys::Mode;
using keys::ModifierKey;
using keys::kFnUnavailable;
namespace {

// Hands out monitors whose press action the test calls; remembers which
// are still live.
struct PressableMonitors final : KeyMonitors {
  struct Live {
    std::string what;
    Action press, release;
    bool stopped = false;
  };
  struct Handle final : KeyMonitor {
    std::shared_ptr<Live> live;
    void stop() override { live->stopped = true; }
  };
  std::vector<std::shared_ptr<Live>> made;
  std::set<std::uint32_t> takenChords;

  std::unique_ptr<KeyMonitor> make(std::string what, Action press, Action release) {
    auto live = std::make_shared<Live>(Live{std::move(what), std::move(press), std::move(release)});
    made.push_back(live);
    auto h = std::make_unique<Handle>();
    h->live = live;
    return h;
  }
  std::unique_ptr<KeyMonitor> fnKey(Action, Action, std::string* whyNot) override {
    *whyNot = std::string(kFnUnavailable);
    return nullptr;
  }
  std::unique_ptr<KeyMonitor> functionKey(FunctionKey key, Action down, Action up, std::string*) override {
    return make("key " + std::to_string(row(key).keyCode), std::move(down), std::move(up));
  }
  std::unique_ptr<KeyMonitor> chord(std::uint32_t keyCode, std::uint32_t modifiers, Action press,
                                    std::string* whyNot) override {
    if (takenChords.count(keyCode)) {
      *whyNot = "already in use";
      return nullptr;
    }
    return make("chord " + std::to_string(keyCode) + "/" + std::to_string(modifiers), std::move(press), {});
  }
  bool keysHeardInEveryWindow() override { return true; }

  // Presses and releases the newest monitor's key `times` times.
  void tap(int times = 1) {
    for (int i = 0; i < times; ++i) {
      made.back()->press();
      if (made.back()->release) made.back()->release();
    }
  }
};

struct SpeakHotkey : ::testing::Test {
  UserDefaults defaults{""};
  ports::UserDefaultsStore store{defaults};
  PressableMonitors monitors;
  int activations = 0;

  HotkeyConfig stored() {
    return HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::defaultConfig());
  }
};

TEST_F(SpeakHotkey, TheDefaultChordIsInstalledAndSavedAtOnce) {
  SpeakHotkeyController c(HotkeyConfig::speakDefault(), store, monitors);
  ASSERT_EQ(monitors.made.size(), 1u);
  EXPECT_EQ(monitors.made[0]->what, "chord 1/2304");
  EXPECT_EQ(stored(), HotkeyConfig::speakDefault());
  EXPECT_FALSE(c.lastInitError());
  monitors.tap();  // before the action is set: nothing, no failure
  c.onActivate = [this] { ++activations; };
  monitors.tap(2);
  EXPECT_EQ(activations, 2);
}

TEST_F(SpeakHotkey, ApplyingSwapsTheListenerAndHoldActsLikeToggle) {
  SpeakHotkeyController c(HotkeyConfig::speakDefault(), store, monitors);
  c.onActivate = [this] { ++activations; };
  const HotkeyConfig f13Hold{Binding::function(FunctionKey::f13), Mode::hold};
  c.apply(f13Hold);
  EXPECT_TRUE(monitors.made[0]->stopped);
  EXPECT_EQ(monitors.made.back()->what, "key 105");
  EXPECT_EQ(stored(), f13Hold);
  monitors.tap(3);  // one activation per press, none per release
  EXPECT_EQ(activations, 3);

  c.apply(HotkeyConfig{Binding::modifier(ModifierKey::fn), Mode::toggle});
  EXPECT_TRUE(monitors.made.back()->stopped);
  EXPECT_FALSE(c.isInstalled());
  EXPECT_EQ(*c.lastInitError(), kFnUnavailable);
}

TEST_F(SpeakHotkey, ATakenChordIsSavedButInactiveAndTeardownSilencesTheKey) {
  monitors.takenChords = {1};
  SpeakHotkeyController c(HotkeyConfig::speakDefault(), store, monitors);
  EXPECT_FALSE(c.isInstalled());
  EXPECT_NE(c.lastInitError()->find("already in use"), std::string::npos);
  EXPECT_EQ(stored(), HotkeyConfig::speakDefault());

  c.apply(HotkeyConfig{Binding::chord(45, 0x1800, "Ctrl+Alt+N"), Mode::toggle});
  c.onActivate = [this] { ++activations; };
  auto first = monitors.made.back();
  c.teardown();
  c.teardown();
  EXPECT_TRUE(first->stopped);
  EXPECT_EQ(activations, 0);
}

TEST_F(SpeakHotkey, PressesAfterTheControllerIsGoneDoNothing) {
  auto c = std::make_unique<SpeakHotkeyController>(HotkeyConfig::speakDefault(), store, monitors);
  c->onActivate = [this] { ++activations; };
  auto press = monitors.made.back()->press;
  c.reset();
  press();
  EXPECT_EQ(activations, 0);
}

}  // namespace
}  // namespace murla::speak
