// The companion tool's command line and the start-at-login entry.
#include "core/companion_calls.h"
#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace murla {
namespace {

TEST(CompanionCalls, SpawnSwitch) {
  struct Case {
    const char* name;
    const char* value;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"TTS_DISABLE_CTL", "1", true},      {"TTS_DISABLE_CTL", "true", false}, {"TTS_FOO_SELFTEST", "0", true},
      {"TTS_SELFTEST", "1", false},        {"XTTS_FOO_SELFTEST", "1", false},  {"TTS_FOO_SELFTESTS", "1", false},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(CompanionCalls::ctlSpawnDisabled(), c.disabled) << c.name << "=" << c.value;
    ::unsetenv(c.name);
  }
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
  test_support::writeFile(node, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\nmv '" +
                                    out + ".tmp' '" + out + "'\n");
  ::chmod(node.c_str(), 0755);
  ::setenv("TTS_CTL_CMD", (node + " " + dir + "/ctl.js").c_str(), 1);
  const std::string evil = "ab; touch " + marker + " $(touch " + marker + ") 'q\" *";
  CompanionCalls::runCtl({"unpair", evil});
  ::unsetenv("TTS_CTL_CMD");
  platform::runMainLoopFor(60, [&] { return std::filesystem::exists(out); });
  EXPECT_EQ(test_support::readFile(out), dir + "/ctl.js\nunpair\n" + evil + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace murla
