// A trial of a hot-key configuration over monitors of the test's own: an
// installation error answers at once, a press fires, silence times out,
// exactly one of them per trial and none after a newer trial or the trial's
// end; and the picker's owner that stores a saved key and brings the picker
// back when the key cannot be installed.
#include "dictation/model/hotkey_trial.h"

#include "core/user_defaults.h"
#include "platform/dispatch.h"

#include "tests/unit/keys/fake_key_monitors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murla::dictation {

using keys::Binding;
using keys::FakeMonitors;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;
using keys::kFnUnavailable;
namespace {

using namespace std::chrono_literals;

const HotkeyConfig kTrialF15{Binding::function(FunctionKey::f15), Mode::hold};
const HotkeyConfig kTrialChord{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle};

class Trial : public ::testing::Test {
 protected:
  void run(HotkeyTrial& trial, const HotkeyConfig& config, std::chrono::milliseconds limit) {
    trial.run(
        config, limit, [this] { events_.push_back("fire"); }, [this] { events_.push_back("timeout"); },
        [this](const std::string& why) { events_.push_back("error: " + why); });
  }
  // Runs the main queue past every timer the tests set.
  static void settle() { platform::runMainLoopFor(0.3); }

  FakeMonitors monitors_;
  std::vector<std::string> events_;
};

TEST_F(Trial, AKeyThatCannotBeInstalledIsReportedAtOnce) {
  struct Case {
    const char* name;
    HotkeyConfig config;
    std::function<void(FakeMonitors&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"fn", HotkeyConfig::fnKey(), {}, "error: " + std::string(kFnUnavailable)},
      {"a chord another program holds", kTrialChord, [](FakeMonitors& m) { m.taken[45] = true; },
       "error: Could not register Ctrl+Alt+N (already in use)"},
      {"a function key without a display", kTrialF15, [](FakeMonitors& m) { m.refuseFunctionKeys = true; },
       "error: Could not register F15 listener: no X11 display"},
      {"a function key heard only in X11 windows", kTrialF15, [](FakeMonitors& m) { m.heardEverywhere = false; },
       "error: the F15 key is heard only while an X11 window has the focus (Wayland); log in to an X11 session "
       "to use it everywhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitors_ = FakeMonitors();
    if (c.setup) c.setup(monitors_);
    events_.clear();
    HotkeyTrial trial(monitors_);
    run(trial, c.config, 50ms);
    EXPECT_EQ(events_, std::vector<std::string>{c.error});  // before run() returned
    EXPECT_FALSE(trial.isRunning());
    for (const auto& installed : monitors_.installed) EXPECT_TRUE(installed->stopped);
    settle();
    EXPECT_EQ(events_.size(), 1u);  // no time-out follows
    EXPECT_EQ(HotkeyTrial::installationProblem(c.config, monitors_), c.error.substr(7));
  }
}

TEST_F(Trial, APressFiresOnceAndEndsTheTrial) {
  HotkeyTrial trial(monitors_);
  run(trial, kTrialF15, 100ms);
  ASSERT_TRUE(trial.isRunning());
  EXPECT_EQ(monitors_.live().what, "F15");
  monitors_.down();
  monitors_.up();
  monitors_.down();
  settle();
  EXPECT_EQ(events_, std::vector<std::string>{"fire"});
  EXPECT_FALSE(trial.isRunning());
  EXPECT_TRUE(monitors_.live().stopped);
  EXPECT_EQ(HotkeyTrial::installationProblem(kTrialF15, monitors_), std::nullopt);
}

TEST_F(Trial, SilenceTimesOutAndEndsTheTrial) {
  HotkeyTrial trial(monitors_);
  run(trial, kTrialChord, 20ms);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return !events_.empty(); }));
  EXPECT_EQ(events_, std::vector<std::string>{"timeout"});
  EXPECT_TRUE(monitors_.live().stopped);
  monitors_.down();  // a press after the end
  settle();
  EXPECT_EQ(events_, std::vector<std::string>{"timeout"});
}

TEST_F(Trial, ANewerTrialOrTheTrialsEndSilencesTheEarlierOne) {
  auto trial = std::make_unique<HotkeyTrial>(monitors_);
  run(*trial, kTrialF15, 20ms);
  const auto firstPress = monitors_.live().down;
  run(*trial, kTrialChord, 10s);
  EXPECT_TRUE(monitors_.installed[0]->stopped);
  firstPress();  // the earlier key, pressed late
  settle();  // the first trial's limit passes
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(trial->isRunning());

  monitors_.down();
  trial->cancel();
  settle();
  EXPECT_TRUE(events_.empty());  // the press was queued before the cancel

  run(*trial, kTrialF15, 20ms);
  trial.reset();
  settle();
  EXPECT_TRUE(events_.empty());
}

// A picker as its owner sees it.
class FakePicker final : public HotkeyPicker {
 public:
  void setOnSave(SaveHandler handler) override { onSave = std::move(handler); }
  void setOnRunTest(TestHandler handler) override { onRunTest = std::move(handler); }
  void setTarget(ports::HotkeyTarget) override {}
  void show() override {}
  void showSaveProblem(const std::string& message) override { problems.push_back(message); }
  SaveHandler onSave;
  TestHandler onRunTest;
  std::vector<std::string> problems;
};

TEST_F(Trial, TheOwnerStoresWhatIsSavedAndSaysWhenItCannotBeInstalled) {
  UserDefaults defaults("");
  ports::UserDefaultsStore store(defaults);
  HotkeyTrial trial(monitors_);
  FakePicker picker;
  ownPickerWithStore(picker, store, trial, monitors_);
  ASSERT_TRUE(picker.onSave && picker.onRunTest);

  picker.onSave(kTrialF15, ports::HotkeyTarget::dictation);
  EXPECT_EQ(HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()), kTrialF15);
  EXPECT_TRUE(picker.problems.empty());
  EXPECT_TRUE(monitors_.live().stopped);  // held only for the check

  // Saved all the same, as the feature would on applying it; the picker says why it will not fire.
  monitors_.taken[45] = true;
  picker.onSave(kTrialChord, ports::HotkeyTarget::speak);
  EXPECT_EQ(HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()), kTrialChord);
  EXPECT_EQ(picker.problems, std::vector<std::string>{"Could not register Ctrl+Alt+N (already in use)"});

  picker.onSave(HotkeyConfig::fnKey(), ports::HotkeyTarget::dictation);
  EXPECT_EQ(picker.problems.back(), kFnUnavailable);

  // Test runs a trial: the taken chord answers with its error.
  picker.onRunTest(kTrialChord, [this] { events_.push_back("fire"); }, [this] { events_.push_back("timeout"); },
                   [this](const std::string& why) { events_.push_back("error: " + why); });
  EXPECT_EQ(events_, std::vector<std::string>{"error: Could not register Ctrl+Alt+N (already in use)"});
  events_.clear();
  picker.onRunTest(kTrialF15, [this] { events_.push_back("fire"); }, [this] { events_.push_back("timeout"); },
                   [this](const std::string& why) { events_.push_back("error: " + why); });
  EXPECT_TRUE(trial.isRunning());
  monitors_.down();
  settle();
  EXPECT_EQ(events_, std::vector<std::string>{"fire"});
}

// A feature that listens for its key is handed the saved key instead of a
// trial install (which would find the key held by that very feature), and
// its answer is what the picker shows.
TEST_F(Trial, AFeatureThatListensInstallsTheSavedKeyItself) {
  UserDefaults defaults("");
  ports::UserDefaultsStore store(defaults);
  HotkeyTrial trial(monitors_);
  FakePicker picker;
  std::vector<HotkeyConfig> applied;
  std::optional<std::string> answer;
  SavedKeyAppliers appliers;
  appliers.speak = [&](const HotkeyConfig& config) {
    applied.push_back(config);
    return answer;
  };
  ownPickerWithStore(picker, store, trial, monitors_, appliers);

  monitors_.taken[45] = true;  // a trial install would fail on it
  picker.onSave(kTrialChord, ports::HotkeyTarget::speak);
  EXPECT_EQ(applied, std::vector<HotkeyConfig>{kTrialChord});
  EXPECT_TRUE(picker.problems.empty());
  EXPECT_EQ(HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()), kTrialChord);

  answer = "Could not register F15 (already in use)";
  picker.onSave(kTrialF15, ports::HotkeyTarget::speak);
  EXPECT_EQ(picker.problems, std::vector<std::string>{*answer});

  // Dictation has no applier here: its key is still only checked.
  picker.onSave(kTrialChord, ports::HotkeyTarget::dictation);
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_EQ(picker.problems.back(), "Could not register Ctrl+Alt+N (already in use)");
}

}  // namespace
}  // namespace murla::dictation
