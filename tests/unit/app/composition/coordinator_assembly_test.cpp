// The coordinator as the composition root assembles it: a part left out is
// named before anything is built, the coordinator works with the components
// it is handed, and a quit ends them in the root's order.
#include "app/composition/coordinator_assembly.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/attached_sessions.h"
#include "app/coordinator/coordinator_engines.h"
#include "app/coordinator/state_file.h"
#include "core/state_store.h"
#include "playback/audio_queue.h"
#include "speech/speech_worker.h"
#include "tests/unit/app/coordinator/scratch_files.h"
#include "tests/unit/app/coordinator/test_coordinator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace murla::app {
namespace {

using scratch_files::home;
using scratch_files::stateObject;

struct RecordingShell : ports::Shell {
  std::vector<std::function<void()>> stops;
  void addWorkerStop(std::function<void()> stop) override { stops.push_back(std::move(stop)); }
  void quitNow() override {}
  void quitFromMenu() override {}
};

struct CountingWorker : speech::SpeechWorker {
  int stops = 0;
  bool startAndWaitReady() override { return false; }
  bool readyNow() const override { return false; }
  bool synthCombinedToFile(const std::string&, const std::string&, double, const std::string&,
                           std::string*) override {
    return false;
  }
  void stop() override { ++stops; }
};

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CoordinatorAssembly, APartLeftOutIsNamedBeforeAnythingIsBuilt) {
  struct Case {
    const char* name;
    std::function<void(CoordinatorParts&)> drop;
  };
  const Case cases[] = {
      {"captions", [](CoordinatorParts& p) { p.captions.reset(); }},
      {"narration", [](CoordinatorParts& p) { p.narration = nullptr; }},
      {"oneShotEngine", [](CoordinatorParts& p) { p.oneShotEngine.reset(); }},
      {"menu", [](CoordinatorParts& p) { p.menu.reset(); }},
      {"shell", [](CoordinatorParts& p) { p.shell.reset(); }},
      {"seams.speak", [](CoordinatorParts& p) { p.seams.speak.reset(); }},
      {"seams.search", [](CoordinatorParts& p) { p.seams.search.reset(); }},
      {"seams.inject", [](CoordinatorParts& p) { p.seams.inject.reset(); }},
      {"spawnDisabled", [](CoordinatorParts& p) { p.spawnDisabled = nullptr; }},
      {"startAtLogin", [](CoordinatorParts& p) { p.startAtLogin = nullptr; }},
      {"windows", [](CoordinatorParts& p) { p.windows.reset(); }},
      {"stateFile", [](CoordinatorParts& p) { p.stateFile.reset(); }},
      {"queues.workerStart", [](CoordinatorParts& p) { p.queues.workerStart.reset(); }},
      {"queues.workerStop", [](CoordinatorParts& p) { p.queues.workerStop.reset(); }},
      {"queues.play", [](CoordinatorParts& p) { p.queues.play.reset(); }},
      {"queues.nowPlaying", [](CoordinatorParts& p) { p.queues.nowPlaying.reset(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CoordinatorParts parts = testParts();
    k.drop(parts);
    try {
      (void)buildCoordinatorComponents(home() + "/missing.sock", parts);
      ADD_FAILURE() << "built without " << k.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("coordinator part missing: ") + k.name);
    }
  }
}

TEST(CoordinatorAssembly, TheCoordinatorWorksWithTheComponentsItIsHanded) {
  const std::string socket = home() + "/handed.sock";
  CoordinatorParts parts = testParts();
  CoordinatorComponents components = buildCoordinatorComponents(socket, parts);
  const auto* queue = components.queue.get();
  const auto* history = components.history.get();
  const auto* snapshot = components.nowPlayingSnapshot.get();
  const auto* index = components.sessionIndex.get();
  const auto* desktopSearch = components.desktopSearch.get();
  const auto* sessions = components.sessions.get();
  const auto* engines = components.engines.get();
  const auto* playback = components.playback.get();
  const auto* menu = components.menu.get();
  auto co = AppCoordinator::create(socket, std::move(parts), std::move(components));
  EXPECT_EQ(co->queue().get(), queue);
  EXPECT_EQ(co->messageHistoryQueue().get(), history);
  EXPECT_EQ(co->nowPlayingSnapshot().get(), snapshot);
  EXPECT_EQ(co->sessionIndex().get(), index);
  EXPECT_EQ(co->desktopSearch().get(), desktopSearch);
  EXPECT_EQ(&co->sessions(), sessions);
  EXPECT_EQ(&co->engines(), engines);
  EXPECT_EQ(&co->playback(), playback);
  EXPECT_EQ(&co->menuReflector(), menu);
  // The handed queue is the one the coordinator plays through.
  co->setVolume(30);
  EXPECT_FLOAT_EQ(co->queue()->volume(), 0.3f);
}

// The socket first (a quit its watchdog cuts short leaves none with nobody
// behind it), then where narration stands, then the worker; handed to the
// shell by the start, not before. Each step is judged by what it did: the
// socket file gone, a write queued before the quit on disk, the worker told
// to stop; and each only after its own step, so a step left out or moved
// shows.
TEST(CoordinatorAssembly, AQuitEndsTheSocketThenWritesTheStateThenStopsTheWorker) {
  auto shell = std::make_shared<RecordingShell>();
  auto worker = std::make_shared<CountingWorker>();
  CoordinatorParts parts = testParts();
  parts.shell = shell;
  parts.worker = worker;
  const std::string socket = home() + "/quit.sock";
  CoordinatorComponents components = buildCoordinatorComponents(socket, parts);
  const std::shared_ptr<StateFile> stateFile = components.stateFile;
  auto co = AppCoordinator::create(socket, std::move(parts), std::move(components));
  EXPECT_TRUE(shell->stops.empty());
  co->start();
  // The fourth, the pairing daemon's stop through the companion tool, is
  // run by the quit roads' end-to-end test.
  ASSERT_EQ(shell->stops.size(), 4u);
  ASSERT_TRUE(present(socket));

  ASSERT_NE(stateObject().value("volume", 0), 37);

  // A write queued before the quit, held back on the writes' queue until the
  // first step is judged. Once let go it still waits a little, or until the
  // second step has been judged: a second step that did not wait for it
  // returns, and is judged, before the write can land.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool judged = false;
  stateFile->onWriteQueue([&] {
    std::unique_lock<std::mutex> lock(m);
    // Bounded, so a quit whose steps are out of order still ends.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    // Shorter than the quit's bound for what is pending.
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return judged; });
  });
  stateFile->set(StateChange().volume(37));
  const auto queuedWriteOnDisk = [] { return stateObject().value("volume", 0) == 37; };
  const auto let = [&](bool& flag) {
    {
      std::lock_guard<std::mutex> lock(m);
      flag = true;
    }
    cv.notify_all();
  };

  shell->stops[0]();
  EXPECT_FALSE(present(socket)) << "the first step ends the socket";
  EXPECT_FALSE(queuedWriteOnDisk()) << "the queued write lands at the second step, not the first";
  EXPECT_EQ(worker->stops, 0);

  let(open);
  shell->stops[1]();
  const bool landed = queuedWriteOnDisk();
  let(judged);
  EXPECT_TRUE(landed) << "the second step waits for the writes queued before it";
  EXPECT_EQ(worker->stops, 0) << "the worker stops at the third step, not the second";

  shell->stops[2]();
  EXPECT_EQ(worker->stops, 1) << "the third step stops the worker";
  stateFile->flush();  // nothing of the test left on the writes' queue
}

}  // namespace
}  // namespace murla::app
