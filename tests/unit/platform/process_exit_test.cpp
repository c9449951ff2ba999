// The exit path runs every registered flush; one that takes no time (the
// control socket's removal) runs before those that may wait, so that a quit
// watchdog ending a slow exit cannot leave it undone.
#include "platform/process_exit.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace murla {
namespace {

TEST(ProcessExit, QuickFlushesRunBeforeTheOthersAndAllRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::registerExitFlush(test_support::scratchRemoval());
        platform::registerExitFlush([] { std::fputs("slow-1 ", stderr); });
        platform::registerQuickExitFlush([] { std::fputs("quick-1 ", stderr); });
        platform::registerExitFlush([] { std::fputs("slow-2 ", stderr); });
        platform::registerQuickExitFlush([] { std::fputs("quick-2 ", stderr); });
        platform::exitProcess(4);
      },
      ::testing::ExitedWithCode(4), "quick-2 quick-1 slow-1 slow-2 ");
}

}  // namespace
}  // namespace murla
