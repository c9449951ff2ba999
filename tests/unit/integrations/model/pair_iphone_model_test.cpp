// The Pair-iPhone flow over real pairing files in a scratch folder, with a
// clock and a companion tool of the test's own.
#include "integrations/model/pair_iphone_model.h"
#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace murla::integrations {
namespace {

using namespace std::chrono_literals;
using S = PairIPhoneModel::Status;
using Clock = BridgePairing::Clock;

// Plays the daemon's part by writing its pid file and device list into a scratch folder, then
// checks how PairIPhoneModel moves between its states. A code is shown once a daemon is found, and
// pairing is recognised when the list grows beyond the count first read. Tests change the files or
// the fixture's clock and then call tick(), so countdowns need no real waiting. Only starting the
// daemon and closing the sheet run through the main loop.
std::string device(const std::string& label, double createdAt, const std::string& token) {
  return R"({"label":")" + label + R"(","createdAt":)" + std::to_string(createdAt) + R"(,"token":")" + token + R"("})";
}

class PairModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_support::freshFolder("pair-model") + "/tts";
    pairing = std::make_unique<BridgePairing>(dir);
  }
  std::unique_ptr<PairIPhoneModel> make() {
    PairIPhoneModel::Setup setup;
    // The model gets a plain pointer while the fixture keeps ownership, so models have to be
    // destroyed before the fixture is.
    setup.pairing = pairing.get();
    // Reads now at each call, so a test moves the model's time by adding to the member.
    setup.clock = [this] { return now; };
    // A fixed number makes the code predictable: 42 is padded to six digits, 000042.
    setup.random = [] { return 42; };
    // Looks at toolFound when called, so a test can take the tool away after the model is made.
    setup.resolveCtl = [this]() -> std::optional<CtlInvocation::Resolved> {
      if (!toolFound) return std::nullopt;
      return CtlInvocation::Resolved{"/usr/bin/node", "/opt/murla/ctl.js"};
    };
    // Calls whatever function the member holds at that moment. An empty string means the start
    // succeeded; other text is the reason it failed.
    setup.startDaemon = [this](const CtlInvocation::Resolved&, std::stop_token) { return startDaemon(); };
    // Has to stay well above the 100 ms after which the "comes up" case writes its pid file, yet
    // it is waited out in full when the daemon never appears.
    setup.daemonWait = 400ms;
    setup.pollInterval = 10ms;
    setup.closeDelay = 50ms;
    auto model = std::make_unique<PairIPhoneModel>(setup, [this] { ++closed; });
    return model;
  }
  // The test's own process id is used because it belongs to a process that is certainly running.
  void daemonRuns() { test_support::writeFile(pairing->pidPath(), std::to_string(::getpid()) + "\n"); }
  // Replaces the whole list on each call, so a device left out counts as removed. Labels go into
  // the JSON unescaped and must not contain quotes or backslashes.
  void devices(const std::vector<std::string>& list) {
    std::string text = R"({"tokens":[)";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
    test_support::writeFile(pairing->tokensPath(), text + "]}");
  }

  std::string dir;
  std::unique_ptr<BridgePairing> pairing;
  Clock::time_point now = Clock::time_point(1700000000s);
  bool toolFound = true;
  std::function<std::string()> startDaemon = [] { return std::string(); };
  int closed = 0;
};

TEST_F(PairModelTest, WithoutADaemonNoCodeIsMinted) {
  auto model = make();
  model->appear();
  EXPECT_EQ(model->state().status, S::daemonNotRunning);
  EXPECT_FALSE(test_support::readFile(pairing->activeCodePath()).size());
  EXPECT_TRUE(model->ctlResolvable());
  // The tool is looked up again on each question, not remembered from the first answer.
  toolFound = false;
  EXPECT_FALSE(model->ctlResolvable());
}

TEST_F(PairModelTest, ACodeCountsDownUntilTheListGrows) {
  daemonRuns();
  // Written before appear(), so these two become the baseline that later lists are measured
  // against.
  devices({device("Old A", 1, "aaaaaaaaaa"), device("Old B", 2, "bbbbbbbbbb")});
  auto model = make();
  model->appear();
  ASSERT_EQ(model->state().status, S::showingCode);
  EXPECT_EQ(model->state().initialTokenCount, 2u);
  EXPECT_EQ(model->state().code, "000042");
  // The six digits are shown in two groups of three with a thin space between them.
  EXPECT_EQ(model->codeDisplay(), "000\u2009042");
  EXPECT_EQ(model->countdownText(), "Expires in 5:00");
  EXPECT_NE(test_support::readFile(pairing->activeCodePath()).find("\"000042\""), std::string::npos);

  // A code lasts 300 s; after 48 s there are 252 s left, which is 4:12.
  now += 48s;
  model->tick();
  EXPECT_EQ(model->countdownText(), "Expires in 4:12");
  // One removed and one added between two ticks: the count alone decides.
  devices({device("Old A", 1, "aaaaaaaaaa"), device("Other", 5, "cccccccccc")});
  model->tick();
  EXPECT_EQ(model->state().status, S::showingCode);
  // Two new ones with the same, latest time: the first listed names the phone.
  devices({device("Old A", 1, "aaaaaaaaaa"), device("Other", 5, "cccccccccc"), device("Jo's iPhone", 9, "dddddddddd"),
           device("Twin", 9, "eeeeeeeeee")});
  model->tick();
  EXPECT_EQ(model->state().status, S::paired);
  EXPECT_EQ(model->state().pairedDeviceLabel, "Jo's iPhone");
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return closed == 1; })) << "the sheet closes after pairing";
}

TEST_F(PairModelTest, ExpiryAndLatePairing) {
  daemonRuns();
  auto model = make();
  model->appear();
  ASSERT_EQ(model->state().status, S::showingCode);
  EXPECT_EQ(model->state().initialTokenCount, 0u) << "no file: no devices";
  // One second before the end the code still counts. The next step reaches exactly 300 s, and that
  // already is the expiry.
  now += 299s;
  model->tick();
  EXPECT_EQ(model->state().status, S::showingCode);
  EXPECT_EQ(model->countdownText(), "Expires in 0:01");
  now += 1s;
  model->tick();
  EXPECT_EQ(model->state().status, S::codeExpired);
  // 330 s after minting the remaining time would be negative; the countdown stops at 0:00.
  now += 30s;
  model->tick();
  EXPECT_EQ(model->countdownText(), "Expires in 0:00");
  // The baseline was 0, so a single device is growth. Its empty label is kept and does not prevent
  // the pairing.
  devices({device("", 3, "abc")});
  model->tick();
  EXPECT_EQ(model->state().status, S::paired) << "pairing still counts after the expiry";
  EXPECT_EQ(model->state().pairedDeviceLabel, "");
}

TEST_F(PairModelTest, HalfWrittenDaemonFilesAreReadAgain) {
  test_support::writeFile(pairing->pidPath(), "");
  auto model = make();
  model->appear();
  EXPECT_EQ(model->state().status, S::checking) << "an empty pid file is not yet an answer";
  daemonRuns();
  // The list breaks off inside a member name, as if read while being written. The code is shown
  // all the same, but no count can be taken from it.
  test_support::writeFile(pairing->tokensPath(), R"({"tokens":[{"label":"A","createdAt":1,"tok)");
  model->tick();
  ASSERT_EQ(model->state().status, S::showingCode);
  EXPECT_EQ(model->state().initialTokenCount, std::nullopt) << "a cut list sets no baseline";
  model->tick();
  EXPECT_EQ(model->state().status, S::showingCode);
  // Had the cut list been counted as 0 devices, this one entry would look like a new phone. It
  // sets the baseline to 1 instead, and only the second device below is a pairing.
  devices({device("A", 1, "aaaaaaaaaa")});
  model->tick();
  EXPECT_EQ(model->state().status, S::showingCode) << "the first whole list is the baseline, not a pairing";
  EXPECT_EQ(model->state().initialTokenCount, 1u);
  devices({device("A", 1, "aaaaaaaaaa"), device("B", 2, "bbbbbbbbbb")});
  model->tick();
  EXPECT_EQ(model->state().status, S::paired);
}

TEST_F(PairModelTest, StartingTheDaemon) {
  struct Case {
    const char* name;
    bool toolFound;
    std::function<std::string()> start;
    S status;
    std::string message;
  };
  // Covers the ways a start can end. The timeout message says 5 s as fixed text, although this
  // setup waits only 400 ms.
  const Case cases[] = {
      {"no tool", false, [] { return std::string(); }, S::error, "Couldn\u2019t locate ctl.js to start the daemon."},
      {"cannot start", true, [] { return std::string("no such file"); }, S::error,
       "Couldn\u2019t start the daemon: no such file"},
      {"never comes up", true, [] { return std::string(); }, S::error,
       "Daemon didn\u2019t come up after 5 s. Check the daemon log at ~/.claude/tts/daemon.log."},
      {"comes up", true,
       [this] {
         // The pid file appears some time after the start was asked for, so the model has to keep
         // polling to find it.
         std::this_thread::sleep_for(100ms);
         daemonRuns();
         return std::string();
       },
       S::showingCode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pairing->pidPath().c_str());
    toolFound = c.toolFound;
    startDaemon = c.start;
    auto model = make();
    model->appear();
    ASSERT_EQ(model->state().status, S::daemonNotRunning);
    model->spawnDaemonAndRetry();
    // Without a tool the model may go straight to the error, so the state in between is checked
    // only when there is one.
    if (c.toolFound) {
      EXPECT_EQ(model->state().status, S::startingDaemon);
    }
    ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return model->state().status != S::startingDaemon; }));
    EXPECT_EQ(model->state().status, c.status);
    EXPECT_EQ(model->state().errorMessage, c.message);
  }
  // "New code" once the daemon has gone.
  daemonRuns();
  auto model = make();
  model->appear();
  ::unlink(pairing->pidPath().c_str());
  // Starting over checks for the daemon again, so the earlier success does not carry over to a new
  // code.
  model->startFlow();
  EXPECT_EQ(model->state().status, S::daemonNotRunning);
}

TEST_F(PairModelTest, ACodeThatCannotBeWrittenIsAnError) {
  daemonRuns();
  // A folder where the code file should be: the rename cannot replace it.
  std::filesystem::create_directories(pairing->activeCodePath());
  auto model = make();
  model->appear();
  EXPECT_EQ(model->state().status, S::error);
  // Only the beginning is compared, since the rest is the failure's own text.
  EXPECT_EQ(model->state().errorMessage.rfind("Couldn\u2019t save the pairing code: ", 0), 0u)
      << model->state().errorMessage;
}

TEST(PairModelText, CountdownAndCode) {
  const Clock::time_point t(1000s);
  EXPECT_EQ(PairIPhoneModel::countdownText(t, t + 252s), "Expires in 4:12");
  // Fractions of a second are dropped: 5.9 s left shows as 0:05.
  EXPECT_EQ(PairIPhoneModel::countdownText(t, t + 5s + 900ms), "Expires in 0:05");
  EXPECT_EQ(PairIPhoneModel::countdownText(t, t - 3s), "Expires in 0:00");
  EXPECT_EQ(PairIPhoneModel::countdownText(t, std::nullopt), "");
  EXPECT_EQ(PairIPhoneModel::codeDisplay(std::string("000042")), "000\u2009042");
  // Only a six-digit code is known to be split here; five characters come back unchanged, and no
  // code at all gives dashes.
  EXPECT_EQ(PairIPhoneModel::codeDisplay(std::string("12345")), "12345");
  EXPECT_EQ(PairIPhoneModel::codeDisplay(std::nullopt), "------");
  auto showcase = PairIPhoneModel::forShowcase(S::codeExpired);
  EXPECT_EQ(showcase->countdownText(), "Expires in 4:12");
  EXPECT_EQ(showcase->state().pairedDeviceLabel, PairIPhoneModel::kSampleLabel);
}

}  // namespace
}  // namespace murla::integrations
