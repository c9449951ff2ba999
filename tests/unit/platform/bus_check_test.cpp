/*
 * Tests how the addresses of the session bus and the accessibility bus are chosen from the
 * environment, how an address is probed, and how BusCheck passes its answers on and reports
 * failures. The two lookup tests hand in a BusEnvironment they built, while the BusCheck tests set
 * the process's own variables through ScopedEnv. Those tests install a Reports object and reset
 * BusCheck before the first question, because an answer once found is kept and would leak from one
 * test into the next. Callbacks arrive only while the main loop runs, so a test asks, runs the
 * loop until its answers are in, and then looks at the answers and reports.
 */
#include "platform/bus_check.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace murla::platform {
namespace {

using test_support::ScopedEnv;
using test_support::UnixSocketFile;

// A message bus of the test's own, ended with the object. Its configuration
// offers no services to start, so that asking it for one starts nothing.
class PrivateBus {
 public:
  // Returns once the daemon has printed its address or has failed to. On failure address_ stays
  // empty, which the tests take as the sign to skip.
  explicit PrivateBus(const std::string& dir) {
    // The socket lies in dir itself, so two buses at once need two directories.
    test_support::writeFile(dir + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=)" + dir + R"(/test-bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    daemon_.setProgram("dbus-daemon");
    // Without forking, the daemon stays the direct child of daemon_, so the kill in the destructor
    // reaches it. Its address goes to standard output, which the loop below reads.
    daemon_.setArguments({QString::fromStdString("--config-file=" + dir + "/bus.conf"), "--nofork", "--print-address=1"});
    daemon_.start();
    if (!daemon_.waitForStarted(30000)) return;
    // Blank lines are passed over. The loop ends with the first line that has text, when the
    // daemon exits, or after 30 seconds without output.
    while (address_.empty() && daemon_.state() == QProcess::Running && daemon_.waitForReadyRead(30000)) {
      const std::string line = daemon_.readLine().trimmed().toStdString();
      if (!line.empty()) address_ = line;
    }
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished(30000);
  }
  const std::string& address() const { return address_; }

 private:
  QProcess daemon_;
  std::string address_;
};

// The unavailable reports made while the object lives.
class Reports {
 public:
  // Keeps each report as "queue: detail", the form the tests search, as in "session bus:
  // unix:path=...". Reports of other kinds are dropped, so the counts in the tests cover
  // unavailable ones alone.
  Reports() {
    setDispatchReporter([this](const DispatchReport& r) {
      if (r.kind != DispatchReport::Kind::unavailable) return;
      std::lock_guard lock(mutex_);
      seen_.push_back(r.queue + ": " + r.detail);
    });
  }
  // The reporter holds a pointer to this object, so it is taken away before the members it writes
  // to are gone.
  ~Reports() { setDispatchReporter({}); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Guards seen_ between the reporter and the test reading it; mutable so that the const seen()
  // can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Tells an unset variable from an empty one: {} at a call gives nullopt, while "" gives a value
// that holds an empty string. The arguments go by position, in the order of the fields of
// BusEnvironment.
BusEnvironment environment(std::optional<std::string> session, std::optional<std::string> a11y,
                           std::optional<std::string> runtime, std::optional<std::string> display,
                           std::optional<std::string> a11yDisplay = std::nullopt,
                           std::optional<std::string> wayland = std::nullopt) {
  return {std::move(session), std::move(a11y), std::move(runtime), std::move(display), std::move(a11yDisplay),
          std::move(wayland)};
}

TEST(BusCheck, TheSessionBusIsLookedForWhereLibdbusLooksForIt) {
  const std::string run = test_support::scratchDir("bus-run-");
  const std::string withSocket = test_support::scratchDir("bus-run-socket-");
  // Nobody listens on this socket. The lookup needs only to find a socket there, not to connect to
  // it.
  UnixSocketFile socket(withSocket + "/bus", false);
  ASSERT_TRUE(socket.ok());
  const std::string withFile = test_support::scratchDir("bus-run-file-");
  test_support::writeFile(withFile + "/bus", "");

  struct Case {
    const char* what;
    BusEnvironment env;
    std::string address;
  };
  // The order shows where two sources compete. An address wins over display :7 even though
  // /nowhere has no bus, so the lookup does not test it. The socket in withSocket also wins over
  // :7, and only with the socketless folder run does :7 lead to "autolaunch:".
  const Case cases[] = {
      {"nothing at all", environment({}, {}, {}, {}), ""},
      {"an address", environment("unix:path=/nowhere", {}, run, ":7"), "unix:path=/nowhere"},
      {"an empty address counts as none", environment("", {}, run, {}), ""},
      {"the runtime folder's socket", environment({}, {}, withSocket, ":7"), "unix:path=" + withSocket + "/bus"},
      {"a plain file is no bus", environment({}, {}, withFile, {}), ""},
      {"a display, for a bus started for it", environment({}, {}, run, ":7"), "autolaunch:"},
      {"an empty display", environment({}, {}, run, ""), ""},
      {"an empty runtime folder", environment({}, {}, "", {}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionBusAddress(c.env), c.address) << c.what;
}

TEST(BusCheck, TheAccessibilityBusIsLookedForInAtSpisOrder) {
  const std::string run = test_support::scratchDir("bus-a11y-");
  std::vector<std::string> asked;
  // Makes a fake reader of the root window property, which notes the display it was asked for and
  // returns a fixed value. The value is captured by copy because the parameter is gone once the
  // reader is returned.
  auto property = [&](std::optional<std::string> value) {
    return [&asked, value](const std::string& display) {
      asked.push_back(display);
      return value;
    };
  };
  using From = AccessibilityLookup::From;
  struct Case {
    const char* what;
    BusEnvironment env;
    std::optional<std::string> x11;
    From from;
    std::string address;
    // Empty means the reader must not be called at all.
    std::vector<std::string> displaysAsked;
  };
  // The property holds /x and the environment /a, so an answer from the wrong source shows.
  // Display ":1.2" must be asked for as ":1", and with AT_SPI_DISPLAY at ":4" the reader gets ":4"
  // instead of ":1". When the session bus is to be asked, the address stays empty, since the
  // lookup itself does not ask it.
  const Case cases[] = {
      {"the environment first", environment("unix:path=/s", "unix:path=/a", run, ":1"), "unix:path=/x", From::environment,
       "unix:path=/a", {}},
      {"then the root window, by display without screen", environment("unix:path=/s", "", run, ":1.2"),
       "unix:path=/x", From::x11, "unix:path=/x", {":1"}},
      {"AT_SPI_DISPLAY names the display", environment({}, {}, run, ":1", ":4"), "unix:path=/x", From::x11,
       "unix:path=/x", {":4"}},
      {"no property: the session bus is asked", environment("unix:path=/s", {}, run, ":1"), std::nullopt,
       From::sessionBus, "", {":1"}},
      {"under Wayland the root window is not read", environment("unix:path=/s", {}, run, ":1", {}, "wayland-0"),
       "unix:path=/x", From::sessionBus, "", {}},
      {"no display, a session bus", environment("unix:path=/s", {}, run, {}), "unix:path=/x", From::sessionBus, "",
       {}},
      {"nothing anywhere", environment({}, {}, run, {}), "unix:path=/x", From::nowhere, "", {}},
  };
  for (const Case& c : cases) {
    // The cases share one list, so displays from the case before must go.
    asked.clear();
    const AccessibilityLookup found = accessibilityBusLookup(c.env, property(c.x11));
    EXPECT_EQ(found.from, c.from) << c.what;
    EXPECT_EQ(found.address, c.address) << c.what;
    EXPECT_EQ(asked, c.displaysAsked) << c.what;
  }
}

TEST(BusCheck, AnAddressNobodyAnswersOnIsNotReachable) {
  const std::string dir = test_support::scratchDir("bus-dead-");
  UnixSocketFile leftOver(dir + "/left-over", false);
  // This one does listen, so a connection can be made but no reply follows; the probe has to end
  // by its time limit.
  UnixSocketFile silent(dir + "/silent", true);
  ASSERT_TRUE(leftOver.ok());
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* what;
    std::string address;
    // An empty string matches whatever reason is given, as find returns 0 for it; the check that
    // the reason is not empty still holds.
    std::string cause;  // part of the reason given
  };
  const Case cases[] = {
      {"no such socket", "unix:path=" + dir + "/none", "No such file"},
      {"a socket nobody listens on", "unix:path=" + dir + "/left-over", "refused"},
      {"a peer that never answers", "unix:path=" + dir + "/silent", ""},
      {"not an address", "nonsense", ""},
      {"nothing", "", "no address"},
  };
  for (const Case& c : cases) {
    const BusAnswer answer = probeBus(c.address, Millis(300));
    EXPECT_FALSE(answer.reachable) << c.what;
    EXPECT_EQ(answer.address, c.address) << c.what;
    EXPECT_FALSE(answer.cause.empty()) << c.what;
    EXPECT_NE(answer.cause.find(c.cause), std::string::npos) << c.what << ": " << answer.cause;
  }
}

TEST(BusCheck, ALiveBusAnswersAndTellsNoAccessibilityBusItDoesNotHave) {
  const std::string dir = test_support::scratchDir("bus-live-");
  PrivateBus bus(dir);
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start (Debian package dbus)";
  const BusAnswer answer = probeBus(bus.address(), Millis(20000));
  EXPECT_TRUE(answer.reachable) << answer.cause;
  std::string why;
  // The bus itself works, so the failure has to come from the missing name, and the reason must
  // say which name that was.
  EXPECT_FALSE(askAccessibilityBusAddress(bus.address(), Millis(20000), &why));
  EXPECT_NE(why.find("org.a11y.Bus"), std::string::npos) << why;  // nobody owns that name here
}

TEST(BusCheck, AStaleSessionAddressIsAnsweredOffTheMainQueueAndReportedOnce) {
  const std::string dir = test_support::scratchDir("bus-stale-");
  UnixSocketFile leftOver(dir + "/bus", false);
  ASSERT_TRUE(leftOver.ok());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str());
  // With no address of its own and no display to read, the accessibility bus can be looked for
  // only through the dead session bus.
  ScopedEnv a11y("AT_SPI_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  Reports reports;
  BusCheck::_test_reset();

  std::vector<BusAnswer> answers;
  // Two callers ask before anything is known. Both must get an answer, though the bus is reported
  // only once.
  BusCheck::whenKnown(BusCheck::Bus::session, [&](const BusAnswer& a) { answers.push_back(a); });
  BusCheck::whenKnown(BusCheck::Bus::session, [&](const BusAnswer& a) { answers.push_back(a); });
  EXPECT_TRUE(answers.empty()) << "answered inside the call";
  ASSERT_TRUE(runMainLoopFor(30, [&] { return answers.size() == 2; }));
  for (const BusAnswer& a : answers) {
    EXPECT_FALSE(a.reachable);
    EXPECT_NE(a.cause.find("refused"), std::string::npos) << a.cause;
  }
  // The caret follower asks its own bus through the session bus: no second line.
  std::optional<BusAnswer> a11yAnswer;
  BusCheck::whenKnown(BusCheck::Bus::accessibility, [&](const BusAnswer& a) { a11yAnswer = a; });
  ASSERT_TRUE(runMainLoopFor(30, [&] { return a11yAnswer.has_value(); }));
  EXPECT_FALSE(a11yAnswer->reachable);
  // Asked again later, the answer is the one already known.
  bool again = false;
  // Set only by an unreachable answer, so the wait below checks the content as well as the
  // arrival.
  BusCheck::whenKnown(BusCheck::Bus::session, [&](const BusAnswer& a) { again = !a.reachable; });
  ASSERT_TRUE(runMainLoopFor(30, [&] { return again; }));

  const auto seen = reports.seen();
  // Four questions were asked, three about the session bus and one about the accessibility bus,
  // and the one failure behind them gives one line.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("session bus: unix:path=" + dir + "/bus"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("without the speak method"), std::string::npos) << seen[0];
  BusCheck::_test_reset();
}

TEST(BusCheck, AStaleAccessibilityAddressIsReportedAndASessionBusIsNotNeededForIt) {
  const std::string dir = test_support::scratchDir("bus-stale-a11y-");
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // The folder holds no socket named bus, so with address and display unset no session bus can be
  // found.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
  ScopedEnv a11y("AT_SPI_BUS_ADDRESS", ("unix:path=" + dir + "/at-spi-gone").c_str());
  ScopedEnv display("DISPLAY", nullptr);
  Reports reports;
  BusCheck::_test_reset();

  std::optional<BusAnswer> answer;
  BusCheck::whenKnown(BusCheck::Bus::accessibility, [&](const BusAnswer& a) { answer = a; });
  ASSERT_TRUE(runMainLoopFor(30, [&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->reachable);
  // The reason names the variable the address came from, so that a reader of the report knows
  // which setting is stale.
  EXPECT_NE(answer->cause.find("AT_SPI_BUS_ADDRESS"), std::string::npos) << answer->cause;
  const auto seen = reports.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("accessibility bus"), std::string::npos) << seen[0];
  // No session bus configured: nobody asked for one.
  EXPECT_FALSE(BusCheck::known(BusCheck::Bus::session));
  BusCheck::_test_reset();
}

TEST(BusCheck, WithNothingToTryTheAnswerNeedsNoThreadAndIsNotReported) {
  const std::string dir = test_support::scratchDir("bus-none-");
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
  ScopedEnv a11y("AT_SPI_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  Reports reports;
  BusCheck::_test_reset();
  EXPECT_FALSE(BusCheck::sessionBusConfigured());

  int answers = 0;
  for (auto bus : {BusCheck::Bus::session, BusCheck::Bus::accessibility}) {
    // An unreachable answer adds 1 and a reachable one 100. Two correct answers make 2, while a
    // single reachable one gives at least 100 and the wait below fails.
    BusCheck::whenKnown(bus, [&](const BusAnswer& a) { answers += a.reachable ? 100 : 1; });
    // Known within the call: nothing was started to find it.
    ASSERT_TRUE(BusCheck::known(bus));
  }
  // Knowing the answer is not delivering it: even a ready answer waits for the main loop, so a
  // callback does not run inside the caller's own call.
  EXPECT_EQ(answers, 0) << "answered inside the call";
  ASSERT_TRUE(runMainLoopFor(30, [&] { return answers == 2; }));
  EXPECT_TRUE(reports.seen().empty());
  BusCheck::_test_reset();
}

TEST(BusCheck, ALiveSessionBusIsReachableAndAskedWhereTheAccessibilityBusIs) {
  const std::string dir = test_support::scratchDir("bus-through-");
  PrivateBus session(dir);
  if (session.address().empty()) GTEST_SKIP() << "dbus-daemon did not start (Debian package dbus)";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  ScopedEnv a11y("AT_SPI_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  Reports reports;
  BusCheck::_test_reset();
  // A live daemon on a busy machine may be slow, and a timeout here would look like a dead bus.
  BusCheck::_test_setTimeouts(Millis(20000), Millis(60000));

  std::optional<BusAnswer> sessionAnswer, a11yAnswer;
  BusCheck::whenKnown(BusCheck::Bus::session, [&](const BusAnswer& a) { sessionAnswer = a; });
  BusCheck::whenKnown(BusCheck::Bus::accessibility, [&](const BusAnswer& a) { a11yAnswer = a; });
  ASSERT_TRUE(runMainLoopFor(120, [&] { return sessionAnswer && a11yAnswer; }));
  EXPECT_TRUE(sessionAnswer->reachable) << sessionAnswer->cause;
  // This bus has no accessibility bus to hand out: said once, with why.
  EXPECT_FALSE(a11yAnswer->reachable);
  EXPECT_NE(a11yAnswer->cause.find("did not tell where it is"), std::string::npos) << a11yAnswer->cause;
  const auto seen = reports.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests that the line
  // begins with these words.
  EXPECT_EQ(seen[0].rfind("accessibility bus", 0), 0u) << seen[0];
  // The limits belong to BusCheck and not to this test, so shorter ones are set again for the
  // tests that follow.
  BusCheck::_test_setTimeouts(Millis(5000), Millis(15000));
  BusCheck::_test_reset();
}

}  // namespace
}  // namespace murla::platform
