// The companion tool's command line and the start-at-login entry.
#include "core/companion_calls.h"
#include "core/file_sink.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace murla {
namespace {

// Sets one variable at a time and asks whether starting the tool is switched off.
TEST(CompanionCalls, SpawnSwitch) {
  struct Case {
    const char* name;
    const char* value;
    bool disabled;
  };
  // TTS_DISABLE_CTL counts with "1" but not with "true". A self-test variable counts by its name,
  // even with the value "0": it has to start with TTS_, end in _SELFTEST and have something
  // between, so TTS_SELFTEST, XTTS_FOO_SELFTEST and TTS_FOO_SELFTESTS leave the switch alone.
  const std::vector<Case> cases = {
      {"TTS_DISABLE_CTL", "1", true},      {"TTS_DISABLE_CTL", "true", false}, {"TTS_FOO_SELFTEST", "0", true},
      {"TTS_SELFTEST", "1", false},        {"XTTS_FOO_SELFTEST", "1", false},  {"TTS_FOO_SELFTESTS", "1", false},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(CompanionCalls::ctlSpawnDisabled(), c.disabled) << c.name << "=" << c.value;
    ::unsetenv(c.name);
  }
  // Also fails if the surrounding environment already holds such a variable, so the tests must be
  // started without one.
  EXPECT_FALSE(CompanionCalls::ctlSpawnDisabled());
}

// Every argument reaches the tool as one word, whatever it holds: nothing is
// pasted into a shell line.
TEST(CompanionCalls, ArgumentsAreNeverShellWords) {
  const std::string dir = platform::tempDir() + "ctl-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string out = dir + "/args.txt";
  const std::string marker = dir + "/pwned";
  const std::string node = dir + "/fake-node";
  // The fake node writes its arguments to a .tmp file and renames it, so the wait below, which
  // looks only for the final name, cannot read half a list.
  test_support::writeFile(node, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\nmv '" +
                                    out + ".tmp' '" + out + "'\n");
  ::chmod(node.c_str(), 0755);
  ::setenv("TTS_CTL_CMD", (node + " " + dir + "/ctl.js").c_str(), 1);
  // If a shell ever parsed this word, the semicolon or the $(...) would create the marker file.
  const std::string evil = "ab; touch " + marker + " $(touch " + marker + ") 'q\" *";
  CompanionCalls::runCtl({"unpair", evil});
  ::unsetenv("TTS_CTL_CMD");
  platform::runMainLoopFor(60, [&] { return std::filesystem::exists(out); });
  EXPECT_EQ(test_support::readFile(out), dir + "/ctl.js\nunpair\n" + evil + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// TTS_CTL_CMD is a shell-style line: a bare program name is found on the
// PATH. What the tool prints lands in the log, never in the terminal the
// service was started from (the words of its quit-time "stop-daemon", say).
TEST(CompanionCalls, ABareProgramIsFoundOnThePathAndItsWordsGoToTheLog) {
  const std::string dir = platform::tempDir() + "ctl-bare-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/bin");
  const std::string ran = dir + "/ran";
  // The process id keeps the name from matching a program that is already on the PATH.
  const std::string name = "murla-test-node-" + std::to_string(::getpid());
  // One line goes to each output stream, and the file "ran" is made last, as proof that the script
  // was started.
  test_support::writeFile(dir + "/bin/" + name, "#!/bin/sh\necho 'no bridge daemon running'\necho 'a warning' >&2\n"
                                                "touch '" + ran + "'\n");
  ::chmod((dir + "/bin/" + name).c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The old PATH stays behind the new folder because the script itself needs to find touch.
  test_support::ScopedEnv path("PATH", (dir + "/bin:" + oldPath).c_str());
  test_support::ScopedEnv command("TTS_CTL_CMD", (name + " " + dir + "/ctl.js").c_str());
  auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink) << "the unit tests log to a file";
  // Flushed first, so the size taken next covers all earlier lines and only text added after it is
  // searched.
  sink->flush();
  const std::size_t logBefore = test_support::readFile(sink->filePath()).size();

  // Our own stdout and stderr, caught in a file for the length of the call.
  std::fflush(stdout);
  // Text still buffered from before must leave now, or it would end up in the file that stands in
  // for the terminal.
  std::fflush(stderr);
  const std::string terminal = dir + "/terminal";
  const int caught = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(caught, 0);
  // Copies of the real descriptors, needed to put them back after the call.
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(caught, 1);
  ::dup2(caught, 2);
  CompanionCalls::runCtl({"stop-daemon"});
  const bool said = platform::runMainLoopFor(60, [&] {
    // The sink is flushed on every turn, since lines it still holds would not be seen in the file.
    sink->flush();
    const std::string added = test_support::readFile(sink->filePath()).substr(logBefore);
    return test_support::pathExists(ran) && added.find("no bridge daemon running") != std::string::npos &&
           added.find("a warning") != std::string::npos;
  });
  // Buffered output belongs to the caught file, so it is pushed out before the descriptors are
  // switched back.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(caught);

  // The checks wait until here, so that their messages reach the real output.
  EXPECT_TRUE(test_support::pathExists(ran)) << "the bare program name was not found on the PATH";
  EXPECT_TRUE(said) << "the tool's words did not reach the log";
  EXPECT_EQ(test_support::readFile(terminal).find("no bridge daemon running"), std::string::npos)
      << "the tool wrote into the service's terminal";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace murla
