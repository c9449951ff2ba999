/*
 * Keeps slow speech calls off the main thread: the one-shot warm-up goes to the shared worker
 * pool, the worker's start and stop each go to the serial queue given for them, and re-synthesis
 * blocks whichever thread calls the returned function. Queued closures lock their weak pointers
 * only when they run, so a job still waiting in a queue does not keep the engines alive. The
 * members they then read are const and set in the constructor, so reading those pointers from
 * another thread needs no lock.
 */
#include "app/coordinator/coordinator_engines.h"

#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "platform/dispatch.h"
#include "speech/speech_engine.h"
#include "speech/speech_worker.h"
#include "speech/voice_catalog.h"

#include <stdexcept>

#include <sys/stat.h>

namespace murla::app {

std::shared_ptr<CoordinatorEngines> CoordinatorEngines::create(std::shared_ptr<speech::SpeechEngine> oneShot,
                                                               std::shared_ptr<speech::SpeechWorker> worker,
                                                               std::function<bool()> spawnDisabled,
                                                               std::shared_ptr<const ports::StateModel> state,
                                                               const CoordinatorQueues& queues) {
  return std::shared_ptr<CoordinatorEngines>(
      new CoordinatorEngines(std::move(oneShot), std::move(worker), std::move(spawnDisabled), std::move(state), queues));
}

CoordinatorEngines::CoordinatorEngines(std::shared_ptr<speech::SpeechEngine> oneShot,
                                       std::shared_ptr<speech::SpeechWorker> worker,
                                       std::function<bool()> spawnDisabled, std::shared_ptr<const ports::StateModel> state,
                                       const CoordinatorQueues& queues)
    : oneShot_(std::move(oneShot)),
      worker_(std::move(worker)),
      spawnDisabled_(std::move(spawnDisabled)),
      state_(std::move(state)),
      startQueue_(queues.workerStart),
      stopQueue_(queues.workerStop) {
  MURLA_ASSERT_MAIN_THREAD();
  // Checked once here because prewarm() and stopWorkerLater() dereference the queues without a
  // test of their own.
  if (!startQueue_ || !stopQueue_) throw std::invalid_argument("the worker's start and stop queues are not set");
}

void CoordinatorEngines::warmOneShot() {
  MURLA_ASSERT_MAIN_THREAD();
  // Asked here as well as in prewarm(), since this can be called on its own. If the answer changed
  // between the two, the worker would start without the warm-up.
  if (spawnDisabled()) return;
  // The warm-up starts the script and returns at once.
  std::weak_ptr<speech::SpeechEngine> engine = oneShot_;
  platform::WorkerQueue::shared().async([engine] {
    if (auto e = engine.lock()) e->warmup();
  });
}

bool CoordinatorEngines::prewarm(std::function<void()> onReady) {
  MURLA_ASSERT_MAIN_THREAD();
  if (spawnDisabled()) return false;
  std::weak_ptr<CoordinatorEngines> weak = weak_from_this();
  startQueue_->async([weak, onReady] {
    std::shared_ptr<speech::SpeechWorker> worker;
    // `self` lives only until the end of this if statement. The long wait below therefore keeps
    // the worker alive but not the engines, which can be released meanwhile.
    if (auto self = weak.lock()) worker = self->worker_;
    else return;
    // The result is dropped, so `onReady` follows a failed start too. With no worker there is
    // nothing to wait for and it is posted at once.
    if (worker) worker->startAndWaitReady();
    if (!onReady) return;
    platform::postMain([weak, onReady] {
      // Tested again on the main queue, because the engines may have gone during the wait or while
      // this call was queued.
      if (!weak.expired()) onReady();
    });
  });
  warmOneShot();
  return true;
}

void CoordinatorEngines::stopWorkerLater() {
  MURLA_ASSERT_MAIN_THREAD();
  // A null worker gives an empty weak pointer whose lock() fails, so it needs no test of its own.
  // Capturing the worker instead of `this` means the queued job never touches the engines object.
  std::weak_ptr<speech::SpeechWorker> worker = worker_;
  stopQueue_->async([worker] {
    if (auto w = worker.lock()) w->stop();
  });
}

std::function<void()> CoordinatorEngines::workerStop() const {
  MURLA_ASSERT_MAIN_THREAD();
  std::weak_ptr<speech::SpeechWorker> worker = worker_;
  return [worker] {
    if (auto w = worker.lock()) w->stop();
  };
}

void CoordinatorEngines::cancelCurrent() {
  MURLA_ASSERT_MAIN_THREAD();
  oneShot_->cancelCurrent();
}

MessageHistoryQueue::SynthFunction CoordinatorEngines::makeResynthSynth() {
  MURLA_ASSERT_MAIN_THREAD();
  std::weak_ptr<CoordinatorEngines> weak = weak_from_this();
  return [weak](const std::string& text, const std::string& outputWav) -> bool {
    // Held until the function returns, so the one-shot engine and the state model outlive a
    // synthesis under way.
    auto self = weak.lock();
    if (!self) return false;
    const auto log = Log::shared()->child({{"class", "AppCoordinator"}, {"method", "resynthSynth"}});
    const speech::SpeechConfig config = speech::speechConfigOf(self->state_->state());
    bool produced = false;
    std::string cause;
    try {
      self->oneShot_->synthesize(text, config, speech::SynthesisSink::file(outputWav), speech::Chunking::combined,
                                 [&](const speech::SynthChunk& chunk) {
                                   // Counts only a chunk that names exactly the requested path;
                                   // one with no URL or with another path leaves `produced` false.
                                   if (chunk.url && *chunk.url == outputWav) produced = true;
                                 });
    } catch (const std::exception& e) {
      // A failed synthesis is logged, not thrown at the caller. `cause` stays empty when synthesis
      // returned normally but no file came of it.
      cause = e.what();
    }
    struct stat st {};
    // Both are needed: the chunk shows that the engine reported the file, stat() that it exists at
    // the path.
    if (produced && ::stat(outputWav.c_str(), &st) == 0) {
      log->info("resynth done", {{"input", {{"text", text}}}, {"result", {{"ok", true}}}});
      return true;
    }
    log->warn("resynth produced no audio", {{"input", {{"text", text}}}, {"cause", cause}});
    return false;
  };
}

}  // namespace murla::app
