// The agent CLI runner on real children: what the child gets (search path,
// standard input, arguments), what comes back, and that a time limit or a
// stop request ends the child's whole process group.
#include "core/tool_places.h"
#include "integrations/model/agent_cli_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

namespace murla::integrations {
namespace {

using namespace std::chrono_literals;

CliOutput ran(SystemRunner& runner, const std::vector<std::string>& argv, CliLimits limits = {60000ms, {}}) {
  Result<CliOutput> r = runner.run(argv, limits);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : CliOutput{};
}

bool ends(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(AgentCliRunner, EmptyArgvStartsNothing) {
  SystemRunner runner(std::nullopt, "/home/u");
  const CliOutput out = ran(runner, {});
  EXPECT_EQ(out.exitCode, 127);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "empty argv");
}

TEST(AgentCliRunner, TheChildGetsTheExtendedPathAndNoInput) {
  for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("/usr/bin::/bin:.")}) {
    SystemRunner runner(path, "/home/u");
    EXPECT_EQ(runner.searchPath(), childSearchPath(path, "/home/u"));
    EXPECT_EQ(ran(runner, {"sh", "-c", "printf %s \"$PATH\""}).out, runner.searchPath());
  }
  SystemRunner runner;
  // A program reading its input sees end of file at once instead of waiting.
  const CliOutput read = ran(runner, {"sh", "-c", "cat; readlink /proc/self/fd/0"});
  EXPECT_EQ(read.out, "/dev/null\n");
}

TEST(AgentCliRunner, OutputComesBackWholeAndStrict) {
  SystemRunner runner;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::int32_t status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a line keeps its newline", {"echo", "hello"}, 0, "hello\n", ""},
      {"status 3 is a result", {"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {"words reach the program unexpanded", {"printf", "%s|", "a b", "$HOME", "*", "`id`"}, 0, "a b|$HOME|*|`id`|", ""},
      {"invalid UTF-8 empties its stream only", {"sh", "-c", "printf 'ok\\377'; printf 'fine' >&2; exit 4"}, 4, "",
       "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutput out = ran(runner, c.argv);
    EXPECT_EQ(out.exitCode, c.status);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
    EXPECT_FALSE(out.timedOut);
  }
  // A megabyte on standard error alone never stalls the child.
  const CliOutput big = ran(runner, {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2"});
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, std::string(1048576, 'e'));
  // A program that is not there is the launcher's answer, not a failure to start.
  const CliOutput missing = ran(runner, {"murla-no-such-program"});
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_NE(missing.err.find("murla-no-such-program"), std::string::npos);
}

TEST(AgentCliRunner, TheTimeLimitEndsTheWholeGroup) {
  SystemRunner runner;
  // The grandchild keeps the pipes open and would outlive its parent. On a
  // busy machine the limit can come before the shell has started it and
  // printed its pid; then the run is tried again with a longer limit.
  std::string printed;
  for (const std::chrono::milliseconds limit : {300ms, 1000ms, 3000ms, 10000ms, 30000ms}) {
    SCOPED_TRACE(limit.count());
    const CliOutput out = ran(runner, {"sh", "-c", "sleep 60 & echo $!; sleep 60"}, {limit, {}});
    EXPECT_TRUE(out.timedOut);
    EXPECT_EQ(out.exitCode, SIGTERM);
    printed = out.out;
    if (!printed.empty()) break;
  }
  ASSERT_FALSE(printed.empty()) << "the shell never printed the grandchild's pid";
  const pid_t grandchild = static_cast<pid_t>(std::stol(printed));
  EXPECT_TRUE(ends(grandchild, 30000ms)) << "the grandchild still runs";
}

TEST(AgentCliRunner, AStopRequestEndsTheChild) {
  SystemRunner runner;
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return runner.run({"sleep", "60"}, {std::nullopt, stop.get_token()}); });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the stop did not end the run";
  const Result<CliOutput> out = running.get();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->timedOut);
}

}  // namespace
}  // namespace murla::integrations
