// User defaults are written on the store's own queue: a change made on the
// main queue reaches the disk without the main loop turning, and the exit
// writes what the standard store still holds.
#include "core/json.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"
#include "platform/process_exit.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace murla {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string freshPath(const std::string& name) {
  return test_support::freshFolder("defaults-queue-" + name) + "/defaults.json";
}

// Blocks the calling thread, without running the main loop, until `done`
// holds; false after 20 s.
template <typename F>
bool blockUntil(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(UserDefaultsQueue, AMainQueueChangeIsWrittenWithoutTheMainLoop) {
  ASSERT_TRUE(platform::isMainThread());
  const std::string path = freshPath("no-loop");
  UserDefaults d(path);
  d.setString("TTSCaptionsWindowOrigin", "{10, 20}");
  d.setNumber("TTSCaptionsFontSize", 30);
  EXPECT_TRUE(d.hasPendingChanges());
  // The main thread sleeps here: only a write off the main queue can land.
  ASSERT_TRUE(blockUntil([&] { return !d.hasPendingChanges(); }));
  const auto object = json::parseObject(test_support::readFile(path));
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["TTSCaptionsWindowOrigin"], "{10, 20}");
  EXPECT_EQ((*object)["TTSCaptionsFontSize"], 30);
}

// The process ends right after a change on the main queue, long before the
// store's delayed write: the exit writes it.
TEST(UserDefaultsQueue, TheExitWritesTheStandardStoresLastChange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has a standard store of its own: it leaves a copy here.
  const std::string copy = test_support::sharedWithDeathTestChild("MURLA_DEFAULTS_EXIT_COPY", freshPath("exit"));
  EXPECT_EXIT(
      {
        UserDefaults& standard = UserDefaults::standard();  // registers its exit flush first
        const std::string written = standard.path();
        platform::registerExitFlush([written, copy] {
          std::error_code ec;
          fs::copy_file(written, copy, fs::copy_options::overwrite_existing, ec);
        });
        platform::registerExitFlush(test_support::scratchRemoval());
        standard.setString("TTSLastSettingsPane", "voices");
        platform::exitProcess(standard.hasPendingChanges() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(UserDefaults(copy).string("TTSLastSettingsPane"), "voices");
}

}  // namespace
}  // namespace murla
