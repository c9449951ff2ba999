// The dictation hot-key controller over monitors of the test's own: which
// monitor each binding installs and the error texts when one cannot be had;
// presses and releases in hold and toggle mode; apply and teardown.
#include "dictation/model/dictation_hotkey_controller.h"

#include "tests/unit/keys/fake_key_monitors.h"

#include <gtest/gtest.h>

#include <vector>

namespace murla::dictation {

using keys::Binding;
using keys::FakeMonitors;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;
using keys::kFnUnavailable;
namespace {

const HotkeyConfig kF13Hold{Binding::function(FunctionKey::f13), Mode::hold};
const HotkeyConfig kF13Toggle{Binding::function(FunctionKey::f13), Mode::toggle};
// Stored as hold, though chords act as toggles. Its label is written in symbols, while the refusal
// text below names it Ctrl+Alt+N. The key code 45 is the one the "chord taken" case marks as in
// use.
const HotkeyConfig kChordHold{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::hold};

class HotkeyController : public ::testing::Test {
 protected:
  // The constructor already installs the monitor, so an installation error can be read straight
  // after this. The callbacks write plain words into `events_` in call order, and `accept_` is the
  // owner's answer to an activation, read at each press.
  std::unique_ptr<DictationHotkeyController> make(const HotkeyConfig& config) {
    auto c = std::make_unique<DictationHotkeyController>(config, monitors_);
    c->onActivate = [this] {
      events_.push_back("activate");
      return accept_;
    };
    c->onDeactivate = [this] { events_.push_back("deactivate"); };
    return c;
  }
  FakeMonitors monitors_;
  std::vector<std::string> events_;
  bool accept_ = true;
};

TEST_F(HotkeyController, EachBindingInstallsItsMonitorOrSaysWhyNot) {
  struct Case {
    const char* name;
    HotkeyConfig config;
    std::function<void(FakeMonitors&)> setup;
    std::optional<std::string> error;
    bool installed;
  };
  // An error and an installed monitor do not exclude each other: F13 heard only in some windows is
  // installed and still carries a warning. A chord in the same session carries none.
  const Case cases[] = {
      {"function key", kF13Hold, {}, std::nullopt, true},
      {"function key without hearing other windows", kF13Hold, [](FakeMonitors& m) { m.heardEverywhere = false; },
       "the F13 key is heard only while an X11 window has the focus (Wayland); log in to an X11 session to use it "
       "everywhere",
       true},
      {"function key without a display", kF13Toggle, [](FakeMonitors& m) { m.refuseFunctionKeys = true; },
       "Could not register F13 listener: no X11 display", false},
      {"chord", kChordHold, [](FakeMonitors& m) { m.heardEverywhere = false; }, std::nullopt, true},
      {"chord taken", kChordHold, [](FakeMonitors& m) { m.taken[45] = true; },
       "Could not register Ctrl+Alt+N (already in use)", false},
      {"fn", HotkeyConfig::fnKey(), {}, std::string(kFnUnavailable), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh monitors for each case, so a refusal or a taken key set up by one does not reach the
    // next. The previous controller is already gone by then.
    monitors_ = FakeMonitors();
    // Calling an empty std::function throws, and the cases without a setup leave it empty.
    if (c.setup) c.setup(monitors_);
    auto controller = make(c.config);
    EXPECT_EQ(controller->lastInitError(), c.error);
    EXPECT_EQ(controller->isInstalled(), c.installed);
    // A chord never speaks of Input Monitoring, whatever the session allows.
    if (c.config.binding.isChord() && controller->lastInitError()) {
      EXPECT_EQ(controller->lastInitError()->find("Input Monitoring"), std::string::npos);
    }
  }
}

TEST_F(HotkeyController, PressesAndReleasesByMode) {
  struct Case {
    const char* name;
    HotkeyConfig config;
    std::vector<char> keys;  // d: down (press), u: up (release)
    std::vector<std::string> events;
  };
  // In the first row the first down activates, the next two are repeats, the first up deactivates
  // and the second up finds nothing active. In toggle mode only downs count, so d u d u d gives
  // three events.
  const Case cases[] = {
      {"hold: down starts, repeats do nothing, up stops", kF13Hold, {'d', 'd', 'd', 'u', 'u'}, {"activate", "deactivate"}},
      {"hold: a release first does nothing", kF13Hold, {'u', 'd', 'u'}, {"activate", "deactivate"}},
      {"toggle: releases change nothing", kF13Toggle, {'d', 'u', 'd', 'u', 'd'},
       {"activate", "deactivate", "activate"}},
      {"a chord stored as hold toggles", kChordHold, {'d', 'd', 'd'}, {"activate", "deactivate", "activate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // A new controller for each case starts inactive; one left active by the row before would turn
    // the first press into a stop.
    auto controller = make(c.config);
    for (char k : c.keys) k == 'd' ? monitors_.down() : monitors_.up();
    EXPECT_EQ(events_, c.events);
  }
}

TEST_F(HotkeyController, ARefusedActivationLeavesItInactive) {
  auto controller = make(kF13Toggle);
  accept_ = false;
  monitors_.down();
  // The owner was asked and said no, so the flag stays down and the next press asks again. That is
  // why the log holds two activations and no deactivation.
  EXPECT_FALSE(controller->isActive());
  accept_ = true;
  monitors_.down();  // asks again rather than only clearing a flag
  EXPECT_TRUE(controller->isActive());
  EXPECT_EQ(events_, (std::vector<std::string>{"activate", "activate"}));
  // Without this the controller would still count itself active and the next press would log
  // "deactivate".
  controller->setActive(false);  // the owner stopped on its own
  monitors_.down();
  EXPECT_EQ(events_.back(), "activate");
}

TEST_F(HotkeyController, ApplyKeepsAnEqualInstallationAndReplacesAnother) {
  auto controller = make(kF13Toggle);
  monitors_.down();
  ASSERT_TRUE(controller->isActive());
  controller->apply(kF13Toggle);
  // An equal configuration leaves the monitor and the active flag alone, so applying it again does
  // not interrupt a press in progress.
  EXPECT_EQ(monitors_.installed.size(), 1u);
  EXPECT_TRUE(controller->isActive());

  controller->apply(kChordHold);
  EXPECT_TRUE(monitors_.installed[0]->stopped);
  // `installed` keeps stopped monitors too, so its size counts installations made so far, not
  // those now live.
  EXPECT_EQ(monitors_.installed.size(), 2u);
  EXPECT_FALSE(controller->isActive());
  EXPECT_EQ(controller->config(), kChordHold);

  // Torn down, the same configuration installs again and presses arrive.
  controller->teardown();
  EXPECT_TRUE(monitors_.installed[1]->stopped);
  EXPECT_FALSE(controller->isInstalled());
  // The configuration equals the current one, yet it must install: being equal is reason to do
  // nothing only while a monitor is in place.
  controller->apply(kChordHold);
  EXPECT_EQ(monitors_.installed.size(), 3u);
  events_.clear();
  monitors_.down();
  EXPECT_EQ(events_, (std::vector<std::string>{"activate"}));
}

TEST_F(HotkeyController, APressAfterTheControllerIsGoneRunsNothing) {
  auto controller = make(kF13Toggle);
  // A copy of the callback, standing for a press already on its way when the controller is
  // destroyed. Calling it afterwards must neither reach the dead controller nor log an event.
  const auto down = monitors_.live().down;
  controller.reset();
  EXPECT_TRUE(monitors_.installed[0]->stopped);
  down();
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace murla::dictation
