// The coordinator's state file (state_file.cpp): its writes hold the main
// queue only briefly while another process holds the lock, and go to the
// store it is handed.
#include "core/json.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "playback/audio_queue.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <semaphore>
#include <thread>

namespace murla::app {
namespace {

using namespace coordinator_harness;

TEST(CoordinatorStateWrites, AStuckLockHoldsTheMainQueueOnlyBriefly) {
  Harness h;
  auto co = h.make();
  writeFile(ServiceState::path(), R"({"paused": false})");
  // Another process's lock: held by a thread of ours that never lets go
  // while the calls below run.
  std::binary_semaphore held{0}, done{0};
  std::thread peer([&] {
    StateLock::acquireBlocking(ServiceState::path(), 1);
    held.release();
    done.acquire();
    StateLock::release(ServiceState::path());
  });
  held.acquire();
  const auto t0 = std::chrono::steady_clock::now();
  co->togglePause();
  co->setVolume(40);
  writeFile(claudeTranscript("/p", "s4"), "");
  co->attachSessionLocal("s4", "/p", "", "claude-code", "", "");
  co->detachSessionLocal("s4");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done.release();
  peer.join();
  // Each call gives up after its short wait; had any waited the full lock
  // time-out, the calls together would take longer than that.
  EXPECT_LT(seconds, StateLock::defaultTimeout);
  // The in-memory change stands; the file keeps what it had.
  EXPECT_TRUE(co->isPaused());
  EXPECT_FLOAT_EQ(co->queue()->volume(), 0.4f);
  EXPECT_EQ(json::getBool(stateObject(), "paused"), false);
  EXPECT_EQ(co->activeNativeTailerCount(), 0u);
}

// What the coordinator writes goes to the store it is handed, never to the
// default file behind it.
TEST(CoordinatorStateWrites, GoToTheStoreItIsHandedIn) {
  OverItsOwnStore o;
  o.co->setVolume(45);
  o.co->showCaptions();
  o.co->playback().setSpeed(1.25);
  o.co->_testFlushStateWrites();
  const Json obj = o.store->object();
  EXPECT_EQ(obj.value("volume", 0), 45);
  EXPECT_EQ(obj.value("captions", false), true);
  EXPECT_EQ(obj.value("speed", 0.0), 1.25);
  EXPECT_EQ(readFile(ServiceState::path()), R"({"volume": 10})");
}

}  // namespace
}  // namespace murla::app
