#include "platform/captured_run.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

using namespace murla::platform;
using namespace std::chrono_literals;

namespace {

using murla::test_support::processEnds;

CapturedRun sh(const std::string& script, CaptureOptions options = {}) {
  return runCapturingOutput("/bin/sh", {"-c", script}, options);
}

// Runs `run` on a thread of its own; nothing when it has not returned within
// a minute (a hang shows as a failure, not as a stuck test).
std::optional<CapturedRun> returns(std::function<CapturedRun()> run) {
  auto done = std::async(std::launch::async, std::move(run));
  if (done.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return done.get();
}

}  // namespace

// More than a pipe holds on both streams at once, then the exit: every byte
// of each stream, in order, and the status.
TEST(CapturedRun, DrainsBothStreamsWhileTheChildWrites) {
  struct Case {
    const char* script;
    std::int32_t status;
    std::size_t out;
    std::size_t err;
  };
  const Case cases[] = {
      {"head -c 262144 /dev/zero | tr '\\0' A; head -c 32768 /dev/zero | tr '\\0' B >&2", 0, 262144, 32768},
      {"head -c 300000 /dev/zero | tr '\\0' B >&2; head -c 70000 /dev/zero | tr '\\0' A; exit 3", 3, 70000, 300000},
      {"exit 0", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = returns([&] { return sh(c.script); });
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->launched()) << r->launchError;
    EXPECT_FALSE(r->timedOut);
    EXPECT_FALSE(r->signalled);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->output, std::string(c.out, 'A'));
    EXPECT_EQ(r->errors, std::string(c.err, 'B'));
  }
}

TEST(CapturedRun, AMissingProgramIsALaunchErrorWithNothingCaptured) {
  CapturedRun r = runCapturingOutput("/no/such/program", {"x"});
  EXPECT_FALSE(r.launched());
  EXPECT_NE(r.launchError.find("/no/such/program"), std::string::npos) << r.launchError;
  EXPECT_TRUE(r.output.empty());
  EXPECT_TRUE(r.errors.empty());
}

TEST(CapturedRun, EnvironmentIsInheritedUnlessOneIsGiven) {
  ::setenv("MURLA_CAPTURED_RUN_PROBE", "inherited", 1);
  CapturedRun inherited = runCapturingOutput("/usr/bin/env", {});
  EXPECT_NE(inherited.output.find("MURLA_CAPTURED_RUN_PROBE=inherited"), std::string::npos);

  CaptureOptions none;
  none.environment = std::map<std::string, std::string>{};
  CapturedRun empty = runCapturingOutput("/usr/bin/env", {}, none);
  ASSERT_TRUE(empty.launched()) << empty.launchError;
  EXPECT_EQ(empty.output, "");

  CaptureOptions one;
  one.environment = std::map<std::string, std::string>{{"ONLY", "this"}};
  CapturedRun given = runCapturingOutput("/usr/bin/env", {}, one);
  EXPECT_EQ(given.output, "ONLY=this\n");
}

// At the limit the group gets SIGTERM; a child that ignores it gets SIGKILL
// a second later. Either way the output written so far comes back. On a busy
// machine the limit can come before the shell has set its trap and said so;
// the run is then tried again with a longer limit.
TEST(CapturedRun, TheTimeLimitTerminatesThenKills) {
  struct Case {
    const char* script;
    int signal;
  };
  const Case cases[] = {
      {"echo started; sleep 30", SIGTERM},
      {"trap '' TERM; echo started; while :; do sleep 1; done", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::optional<CapturedRun> r;
    for (const double limit : {0.5, 2.0, 8.0, 30.0}) {
      SCOPED_TRACE(limit);
      CaptureOptions options;
      options.timeout = limit;
      r = returns([&] { return sh(c.script, options); });
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->timedOut);
      EXPECT_TRUE(r->signalled);
      if (r->output == "started\n") break;
      EXPECT_EQ(r->output, "") << "only nothing or the whole line";
    }
    EXPECT_EQ(r->output, "started\n") << "the shell never got going before the limit";
    EXPECT_EQ(r->status, c.signal);
  }
}

// A grandchild in a session of its own keeps both pipes open after the child
// has exited: the call still returns, with the child's status and output.
TEST(CapturedRun, AGrandchildHoldingThePipesDoesNotHoldTheCall) {
  auto r = returns([] { return sh("setsid sleep 30 & echo $!; echo out-done; echo err-done >&2; exit 4"); });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->launched()) << r->launchError;
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->status, 4);
  EXPECT_NE(r->output.find("out-done\n"), std::string::npos);
  EXPECT_EQ(r->errors, "err-done\n");
  const pid_t grandchild = std::atoi(r->output.c_str());
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(murla::test_support::processEnds(grandchild, 5s));
}

TEST(CapturedRun, OutputBeyondTheKeptBytesIsDropped) {
  CaptureOptions options;
  options.keepBytes = 1000;
  CapturedRun r = sh("head -c 500000 /dev/zero | tr '\\0' A; echo tail >&2", options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(1000, 'A'));
  EXPECT_EQ(r.errors, "tail\n");
}
