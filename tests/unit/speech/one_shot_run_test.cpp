// The one-shot run: a child that hangs past its time limit, and the last line
// of its output.
#include "platform/child_process.h"
#include "speech/one_shot_run.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace murla::speech {
namespace {

using namespace std::chrono_literals;
using namespace engine_test;
using test_support::readFile;

TEST(OneShotRun, TimeLimitEndsAHungChildAndCleansUp) {
  EXPECT_EQ(oneshot::timeLimitFor(""), 120s);
  EXPECT_EQ(oneshot::timeLimitFor("h\xC3\xA9llo"), 120s + 5 * 250ms);

  Fixture f;
  oneshot::Request request;
  const std::string folder = oneshot::newRunFolder("murla-kokoro-");
  const std::string grandchild = f.path("grandchild.pid");
  request.textFile = folder + "/text";
  request.text = "x";
  request.outPath = f.path("out.wav");
  request.spawnFailed = "spawn failed: ";
  request.timeLimit = 300ms;
  request.plan.executablePath = "/bin/sh";
  // A grandchild that keeps the output open for ten minutes: the run ends
  // only if the whole process group is stopped.
  request.plan.arguments = {"-c", "sleep 600 & echo $! > '" + grandchild + "'; wait"};
  CurrentChild current;
  auto running = std::async(std::launch::async, [&] { return failureOf([&] { oneshot::run(request, current); }); });
  const bool ended = running.wait_for(60s) == std::future_status::ready;
  const pid_t sleeper = std::stoi("0" + readFile(grandchild));
  if (!ended && sleeper > 0) ::kill(sleeper, SIGKILL);  // lets the run end after the failure
  ASSERT_TRUE(ended) << "the run waited for the grandchild";
  auto error = running.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload(), "timed out after 300 ms");
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(current.get(), nullptr);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(test_support::processEnds(sleeper, 60s)) << "the grandchild outlived the run";
}

// A cancel reaches the latest call only, also when it comes between the
// start of the call and the start of its child.
TEST(OneShotRun, CancelIsForTheLatestCallEvenBeforeItsChildStarts) {
  auto sleeper = [] {
    platform::ChildOptions o;
    o.program = "/bin/sleep";
    o.args = {"600"};
    return std::make_shared<platform::Child>(o);
  };
  struct Case {
    const char* name;
    bool begun;                 // a call has begun when the cancel comes
    bool cancelBeforeChild;     // the cancel comes before set()
    bool newChildEnds;
  };
  const Case cases[] = {
      {"cancel while idle", false, true, false},
      {"cancel between begin and set", true, true, true},
      {"cancel after set", true, false, true},
  };
  for (const auto& c : cases) {
    CurrentChild current;
    auto earlier = sleeper();
    current.begin();
    current.set(earlier);
    current.clearIf(earlier);  // the earlier call is over
    if (c.begun) current.begin();
    if (c.cancelBeforeChild) current.terminate();
    auto fresh = sleeper();
    ASSERT_TRUE(fresh->started());
    if (!c.begun) current.begin();
    current.set(fresh);
    if (!c.cancelBeforeChild) current.terminate();
    EXPECT_EQ(fresh->wait(c.newChildEnds ? std::optional<platform::Millis>(60s) : platform::Millis(300)),
              c.newChildEnds)
        << c.name;
    fresh->terminateThenKill(platform::Millis(200));
    EXPECT_TRUE(fresh->wait(60s));
    earlier->terminateThenKill(platform::Millis(200));
  }

  // Once a later call has begun, a cancel never reaches the one before it.
  CurrentChild current;
  auto earlier = sleeper();
  current.begin();
  current.set(earlier);
  current.begin();
  current.terminate();
  EXPECT_FALSE(earlier->wait(platform::Millis(200))) << "the earlier call's child was cancelled";
  earlier->terminateThenKill(platform::Millis(200));
  EXPECT_TRUE(earlier->wait(60s));
}

TEST(OneShotRun, LastLine) {
  struct Case {
    std::string output;
    std::string tail;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n\r\n", ""},
      {"one\ntwo", "two"},
      {"one\ntwo\n\n", "two"},
      {"a\rb\r\n", "b"},
      {"a\vb\fc\f", "c"},
      {"a\xC2\x85" "b\xC2\x85", "b"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "b"},
      {"  spaced  \n", "  spaced  "},
      {"ok\n\xFF\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(oneshot::lastLine(c.output), c.tail) << c.output;
}

}  // namespace
}  // namespace murla::speech
