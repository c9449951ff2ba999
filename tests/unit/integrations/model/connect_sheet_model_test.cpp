// The connect sheet's flow over a scripted `claude`: the check when it
// appears, the installation's live log and outcome, Cancel stopping the
// installation and checking again, a hung command ending the check, the
// close action's flag.
#include "integrations/model/connect_sheet_model.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

namespace murla::integrations {
namespace {

using namespace std::chrono_literals;
using View = ClaudeCodeConnectSheetModel::View;

// Joins an argv with single spaces. The result is the key for the scripted answers and the form in
// which calls are recorded.
std::string words(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& w : argv) line += (line.empty() ? "" : " ") + w;
  return line;
}

// A `claude` scripted per command line; a command marked to hang waits for
// its stop (or, with a limit, times out as the real runner would).
class FakeClaude : public ClaudeCodeRunner {
 public:
  // The defaults describe a command that succeeds silently, which is also what an unscripted
  // command gets.
  struct Answer {
    std::int32_t code = 0;
    std::string out{};
    std::string err{};
    bool hang = false;
  };
  void answer(const std::string& command, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(a);
  }
  // The lookup takes the lock briefly and copies the answer. A hanging command then waits for its
  // stop or its limit, whichever comes first.
  Result<CliOutput> run(const std::vector<std::string>& argv, const CliLimits& limits) override {
    Answer a;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(words(argv));
      // The map's operator[] inserts a default answer for an unknown command, so `which claude`
      // succeeds in tests that do not script it.
      a = answers_[words(argv)];
    }
    if (a.hang) {
      // A steady clock keeps the wait independent of changes to the system time. Without a limit
      // the hang ends after an hour at the latest.
      const auto deadline = std::chrono::steady_clock::now() + limits.timeout.value_or(3600s);
      std::unique_lock lock(mutex_);
      // If the stop was already requested, the callback runs right here in the constructor, on
      // this thread and with the mutex held. It must therefore not lock the mutex itself.
      std::stop_callback wake(limits.stop, [this] { woken_.notify_all(); });
      // The wait releases the mutex, so the test can read calls() while the command hangs. The
      // predicate guards against spurious wakeups.
      woken_.wait_until(lock, deadline, [&] { return limits.stop.stop_requested(); });
      CliOutput out{SIGTERM, "", ""};
      (limits.stop.stop_requested() ? out.cancelled : out.timedOut) = true;
      // Counts hung commands that have ended, by a stop or by their limit; the mutex is held again
      // after the wait.
      ++stopped_;
      return out;
    }
    return CliOutput{a.code, a.out, a.err};
  }
  std::vector<std::string> calls() {
    // A copy is returned under the lock, because a run may append to the list at the same moment.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
  int stopped_ = 0;
};

const std::string kWhichLine = "which claude";
const std::string kJsonLine = "claude plugin list --json";
const std::string kAddLine = "claude plugin marketplace add brindlecot/murla-plugin";
const std::string kInstallLine = "claude plugin install tts@murla";

class ConnectSheetModelTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClaudeCodeConnectSheetModel> make(std::chrono::milliseconds detectLimit = 20s) {
    ClaudeCodeConnectSheetModel::Setup setup;
    // Reads the member when the model asks for a runner, so a test that swaps in a fresh
    // FakeClaude must do so before that.
    setup.makeRunner = [this] { return claude; };
    setup.defaults = store;
    setup.detectLimit = detectLimit;
    auto model = std::make_unique<ClaudeCodeConnectSheetModel>(setup, [this] { ++closed; });
    // The callback needs a plain pointer, as the unique_ptr itself is returned to the test. Each
    // change records the view at that moment, which lets a test look for views that have since
    // passed.
    model->onChange = [this, m = model.get()] { views.push_back(m->view()); };
    return model;
  }
  // The model's answers arrive through the main loop, so a test has to run it rather than sleep.
  // The 30 seconds only bound a failing test; a met condition ends the wait early.
  bool settle(const std::function<bool()>& until) { return platform::runMainLoopFor(30, until); }

  // Shared ownership lets the model's runner outlive a swap of this member.
  std::shared_ptr<FakeClaude> claude = std::make_shared<FakeClaude>();
  std::shared_ptr<ports::DefaultsStore> store = test_support::memoryDefaults();
  std::vector<View> views;
  int closed = 0;
};

TEST_F(ConnectSheetModelTest, TheCheckPicksTheView) {
  struct Case {
    const char* name;
    std::map<std::string, FakeClaude::Answer> answers;
    View view;
  };
  // Commands left out succeed silently, so three of the cases need no entry for `which`. The error
  // case has to fail both listings, since the plain one is tried when the JSON one fails.
  const Case cases[] = {
      {"not installed", {{kWhichLine, {1}}}, View::notInstalled},
      {"plugin missing", {{kJsonLine, {0, "[]"}}}, View::install},
      {"plugin present", {{kJsonLine, {0, R"([{"name":"tts","marketplace":"murla"}])"}}}, View::success},
      {"check failed", {{kJsonLine, {1, "", "boom"}}, {"claude plugin list", {1, "", "plain boom"}}}, View::error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claude = std::make_shared<FakeClaude>();
    for (const auto& [command, a] : c.answers) claude->answer(command, a);
    auto model = make();
    // Loading is the view as long as no status is known, even before the sheet appears.
    EXPECT_EQ(model->view(), View::loading);
    model->appear();
    ASSERT_TRUE(settle([&] { return model->state().status.has_value(); }));
    EXPECT_EQ(model->view(), c.view);
    model->appear();  // a second appearance checks nothing
    platform::runMainLoopFor(0.05);
    EXPECT_EQ(claude->calls().front(), kWhichLine);
    if (c.view == View::error) {
      EXPECT_EQ(model->state().status->message, "plain boom");
    }
  }
}

TEST_F(ConnectSheetModelTest, InstallShowsEveryLineThenTheOutcome) {
  claude->answer(kJsonLine, {0, "[]"});
  claude->answer(kAddLine, {0, "Added marketplace murla\n"});
  claude->answer(kInstallLine, {0, "Installed tts\n"});
  auto model = make();
  model->appear();
  ASSERT_TRUE(settle([&] { return model->view() == View::install; }));
  model->runInstall();
  // Set by runInstall itself: the main loop has not run in between.
  EXPECT_TRUE(model->state().installing);
  EXPECT_EQ(model->view(), View::installing);
  ASSERT_TRUE(settle([&] { return model->state().installFinished; }));
  EXPECT_EQ(model->state().installOutput,
            (std::vector<std::string>{"$ " + kAddLine, "Added marketplace murla", "$ " + kInstallLine, "Installed tts"}));
  EXPECT_FALSE(model->state().installError);
  EXPECT_FALSE(model->state().installing);
  // The status is still the one from the check before the installation, since finishing does not
  // trigger a new check.
  EXPECT_EQ(model->state().status, ClaudeCodeStatus::pluginMissing()) << "the status stays; the view shows the end";
  EXPECT_EQ(model->view(), View::installing);
}

TEST_F(ConnectSheetModelTest, AFailedStepEndsTheInstallWithItsError) {
  claude->answer(kJsonLine, {0, "[]"});
  claude->answer(kAddLine, {2});
  auto model = make();
  model->appear();
  ASSERT_TRUE(settle([&] { return model->view() == View::install; }));
  model->runInstall();
  ASSERT_TRUE(settle([&] { return model->state().installFinished; }));
  EXPECT_EQ(model->state().installOutput, std::vector<std::string>{"$ " + kAddLine});
  EXPECT_EQ(model->state().installError, "`" + kAddLine + "` exited with code 2.");
  // The view stays on the installation after a failure too, so the log and the error remain in
  // sight.
  EXPECT_EQ(model->view(), View::installing);
  for (const auto& call : claude->calls()) EXPECT_NE(call, kInstallLine) << "the second step never ran";
}

TEST_F(ConnectSheetModelTest, CancelStopsTheInstallAndChecksAgain) {
  claude->answer(kJsonLine, {0, "[]"});
  claude->answer(kAddLine, {0, "Added\n"});
  // The second step hangs, which leaves the installation reliably in the middle when Cancel comes.
  claude->answer(kInstallLine, {0, "", "", true});
  auto model = make();
  model->appear();
  ASSERT_TRUE(settle([&] { return model->view() == View::install; }));
  model->runInstall();
  // The fake records a command before it hangs, so seeing the install line last means that the
  // step has begun. The list is copied once because two calls() would return two different
  // vectors.
  ASSERT_TRUE(settle([&] {
    auto calls = claude->calls();
    return !calls.empty() && calls.back() == kInstallLine;
  }));
  // The marketplace step went through meanwhile: the plugin is still missing.
  model->cancelInstall();
  // Visible at once, while the running step has yet to stop.
  EXPECT_TRUE(model->state().cancelling);
  ASSERT_TRUE(settle([&] { return claude->stopped() == 1; })) << "the running step was not stopped";
  ASSERT_TRUE(settle([&] { return model->view() == View::install; }));
  EXPECT_TRUE(model->state().installOutput.empty());
  EXPECT_FALSE(model->state().installing);
  EXPECT_FALSE(model->state().installFinished);
  const auto calls = claude->calls();
  // Every check begins with `which claude`: once when the sheet appeared and once after the
  // cancel.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kWhichLine), 2) << "checked again after the cancel";
  EXPECT_NE(std::find(views.begin(), views.end(), View::loading), views.end());
  EXPECT_EQ(closed, 0) << "Cancel leaves the sheet open on what is installed";
}

TEST_F(ConnectSheetModelTest, AHungClaudeEndsTheCheckWithAMessage) {
  claude->answer(kJsonLine, {0, "", "", true});
  // A real wait of one second: the limit reaches the fake through its run limits and ends the hang
  // as a timeout.
  auto model = make(1000ms);
  model->appear();
  ASSERT_TRUE(settle([&] { return model->state().status.has_value(); }));
  EXPECT_EQ(model->view(), View::error);
  EXPECT_EQ(model->state().status->message.rfind("`" + kJsonLine + "` did not answer within 1 s and was stopped.", 0), 0u)
      << model->state().status->message;
}

TEST_F(ConnectSheetModelTest, ClosingTheWindowStopsTheCheckAndDropsItsAnswer) {
  claude->answer(kWhichLine, {0, "", "", true});
  auto model = make();
  model->appear();
  // The command must be running before the window closes, or there would be nothing to stop.
  ASSERT_TRUE(settle([&] { return !claude->calls().empty(); }));
  model->windowClosed();
  ASSERT_TRUE(settle([&] { return claude->stopped() == 1; }));
  // Gives a late answer time to come through the main loop before the status is checked.
  platform::runMainLoopFor(0.1);
  EXPECT_FALSE(model->state().status) << "an answer came after the window went";
  model.reset();  // destroying the model never waits for its queue
}

TEST_F(ConnectSheetModelTest, CloseRecordsTheStepAndTogglesAreLocal) {
  // The showcase model is handed its status and has no way to make a runner, so appearing must not
  // start a check.
  auto model = ClaudeCodeConnectSheetModel::forShowcase(ClaudeCodeStatus::pluginMissing(), {nullptr, store});
  model->appear();
  platform::runMainLoopFor(0.05);
  EXPECT_TRUE(claude->calls().empty());
  EXPECT_EQ(model->view(), View::install);
  model->toggleCommands();
  EXPECT_TRUE(model->state().showCommands);
  model->toggleCommands();
  EXPECT_FALSE(model->state().showCommands);

  auto shown = make();
  // nullopt means the flag was never written, which differs from false; creating a model must not
  // write it.
  EXPECT_EQ(store->boolean(ClaudeCodeFirstRun::firstRunKey), std::nullopt);
  shown->close();
  EXPECT_EQ(store->boolean(ClaudeCodeFirstRun::firstRunKey), true);
  EXPECT_EQ(closed, 1);
  // The key is stored in the user's defaults. Under another text, a flag saved earlier would no
  // longer be found.
  EXPECT_EQ(std::string(ClaudeCodeFirstRun::firstRunKey), "murla.firstRun.connectShown");
  EXPECT_EQ(ClaudeCodeConnectSheetModel::installCommandsText(),
            "claude plugin marketplace add brindlecot/murla-plugin\nclaude plugin install tts@murla");
}

}  // namespace
}  // namespace murla::integrations
