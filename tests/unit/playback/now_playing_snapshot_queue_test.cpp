// The now-playing snapshot is written off the main queue: an update there
// returns without waiting for the file's lock, the writes it asks for are
// coalesced with the latest values winning, a write outlives its writer, and
// the exit makes what is still to be written.
#include "core/json.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"
#include "platform/process_exit.h"
#include "playback/now_playing_snapshot.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>

namespace murla {
namespace {

using namespace std::chrono_literals;
using Cursor = NowPlayingSnapshotWriter::Cursor;
namespace fs = std::filesystem;

std::string scratch(const std::string& name) {
  return test_support::freshFolder("np-queue-" + name) + "/now-playing.json";
}

Json document(const std::string& path) {
  return json::parseObject(test_support::readFile(path)).value_or(Json::object());
}

// Another program's hold on the snapshot's lock, from a thread of its own,
// until release().
class LockHolder {
 public:
  explicit LockHolder(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      StateLock::acquireBlocking(path_, 5.0);
      held_.release();
      letGo_.acquire();
      StateLock::release(path_);
    });
    held_.acquire();
  }
  ~LockHolder() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    letGo_.release();
    thread_.join();
  }

 private:
  std::string path_;
  std::binary_semaphore held_{0};
  std::binary_semaphore letGo_{0};
  std::thread thread_;
};

TEST(NowPlayingSnapshotQueue, MainQueueUpdatesWaitForNoLockAndTheLatestValuesWin) {
  ASSERT_TRUE(platform::isMainThread());
  const std::string path = scratch("latest");
  NowPlayingSnapshotWriter w(NowPlayingSnapshotWriter::makeWriteQueue(), path);
  {
    LockHolder other(path);
    for (int i = 1; i <= 5; ++i) w.updateCursor("s-" + std::to_string(i), Cursor::history(i, 9), i, i, 9);
    w.updatePlayback("playing", "m-last", 0.5, 3.0, 1, 2, false);
    // Were the writes made here, each would have waited out the lock.
    EXPECT_EQ(w.rev(), 0) << "an update on the main queue wrote before returning";
    EXPECT_FALSE(fs::exists(path));
  }
  w.flush();
  // One write may have begun waiting before the rest came; all others
  // joined the one after it.
  EXPECT_GE(w.rev(), 1);
  EXPECT_LE(w.rev(), 2);
  const Json doc = document(path);
  EXPECT_EQ(doc.value("rev", -1), w.rev());
  EXPECT_EQ(doc.value("sessionId", ""), "s-5");
  EXPECT_EQ(doc["cursor"].value("messageIndex", -1), 5);
  EXPECT_EQ(doc.value("newLiveCount", -1), 5);
  EXPECT_EQ(doc.value("messageId", ""), "m-last");
  EXPECT_EQ(doc["cursor"].value("chunkIndex", -1), 1);
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST(NowPlayingSnapshotQueue, UpdatesAfterAWriteBeganGetAWriteOfTheirOwn) {
  const std::string path = scratch("after");
  NowPlayingSnapshotWriter w(NowPlayingSnapshotWriter::makeWriteQueue(), path);
  w.updateCursor("first", Cursor::idle(), 0, 0, 0);
  w.flush();
  ASSERT_EQ(w.rev(), 1);
  w.updateCursor("second", Cursor::live(), 0, 0, 4);
  w.flush();
  EXPECT_EQ(w.rev(), 2);
  EXPECT_EQ(document(path).value("sessionId", ""), "second");
  // An unchanged playback slice still writes nothing.
  w.updatePlayback("playing", "m", 0.2, 3.0, 0, 1, false);
  w.updatePlayback("playing", "m", 0.4, 3.0, 0, 1, false);
  w.flush();
  EXPECT_EQ(w.rev(), 3);
}

TEST(NowPlayingSnapshotQueue, AWriteAskedForOutlivesItsWriter) {
  const std::string path = scratch("outlives");
  const auto writes = NowPlayingSnapshotWriter::makeWriteQueue();
  {
    LockHolder other(path);
    NowPlayingSnapshotWriter w(writes, path);
    w.updateCursor("gone-before-written", Cursor::live(), 1, 2, 3);
  }
  // Writers sharing a queue: flushing any waits for them all.
  NowPlayingSnapshotWriter(writes, scratch("outlives-other")).flush();
  EXPECT_EQ(document(path).value("sessionId", ""), "gone-before-written");
}

// The process ends right after an update on the main queue while another
// program holds the lock for a moment: the exit waits for the write.
TEST(NowPlayingSnapshotQueue, TheExitMakesTheWriteStillToCome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = test_support::sharedWithDeathTestChild("MURLA_NP_EXIT_FILE", scratch("exit"));
  EXPECT_EXIT(
      {
        platform::registerExitFlush(test_support::scratchRemoval());
        std::atomic<bool> held{false};
        std::thread other([&] {
          StateLock::acquireBlocking(path, 5.0);
          held = true;
          std::this_thread::sleep_for(300ms);
          StateLock::release(path);
        });
        other.detach();
        while (!held.load()) std::this_thread::sleep_for(1ms);
        NowPlayingSnapshotWriter w(NowPlayingSnapshotWriter::makeWriteQueue(), path);
        w.updateCursor("written-at-exit", Cursor::history(3, 4), 0, 0, 0);
        platform::exitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(document(path).value("sessionId", ""), "written-at-exit");
}

}  // namespace
}  // namespace murla
