// The exit path runs every registered flush; one that takes no time (the
// control socket's removal) runs before those that may wait, so that a quit
// watchdog ending a slow exit cannot leave it undone.
#include "platform/process_exit.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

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

// Whether the main thread sleeps (state S in /proc): in these children the
// test body runs on it, and its thread id is the process id.
bool mainThreadSleeps() {
  const std::string stat = test_support::readFile("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'S';
}

void waitUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Two ways out at once. The quit watchdog flushing while the main thread
// comes free and leaves too: the watchdog's flushes all complete and its
// status is the process's. The main thread stuck in a flush: the watchdog
// leaves at once. A flush that itself leaves: at once as well.
TEST(ProcessExit, OnlyTheWatchdogsOwnSecondCallCutsTheFlushes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)();
    int status;
    const char* output;
  };
  static std::atomic<bool> watchdogFlushing{false};
  static std::atomic<bool> mainLeaving{false};
  static std::atomic<bool> mainStuck{false};
  const Case cases[] = {
      {"the main thread comes free while the watchdog flushes",
       [] {
         platform::registerExitFlush(test_support::scratchRemoval());
         platform::registerExitFlush([] {
           watchdogFlushing = true;
           // Until the main thread's own call has been made and holds.
           waitUntil([] { return mainLeaving.load() && mainThreadSleeps(); });
           std::fputs("now-playing written; ", stderr);
         });
         platform::registerLastExitFlush([] { std::fputs("chunk files removed", stderr); });
         platform::armWatchdog(std::chrono::milliseconds(0), [] { platform::exitProcess(5); });
         waitUntil([] { return watchdogFlushing.load(); });
         mainLeaving = true;
         platform::exitProcess(3);
       },
       5, "now-playing written; chunk files removed"},
      {"the main thread is stuck in a flush",
       [] {
         platform::registerExitFlush(test_support::scratchRemoval());
         platform::registerExitFlush([] {
           std::fputs("stuck; ", stderr);
           mainStuck = true;
           for (;;) ::pause();
         });
         platform::armWatchdog(std::chrono::milliseconds(0), [] {
           waitUntil([] { return mainStuck.load(); });
           std::fputs("watchdog; ", stderr);
           platform::exitProcess(5);
         });
         platform::exitProcess(3);
       },
       5, "stuck; watchdog; "},
      {"a flush leaves by itself",
       [] {
         platform::registerExitFlush(test_support::scratchRemoval());
         platform::registerExitFlush([] { platform::exitProcess(6); });
         platform::exitProcess(3);
       },
       6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(c.status), c.output);
  }
}

}  // namespace
}  // namespace murla
