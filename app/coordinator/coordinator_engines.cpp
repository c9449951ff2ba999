#include "app/coordinator/coordinator_engines.h"

#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "platform/dispatch.h"
#include "speech/speech_engine.h"
#include "speech/speech_worker.h"

#include <sys/stat.h>

namespace murla::app {

namespace {

// The worker's start-up waits until it is ready (up to two minutes) and its
// stop waits out a grace before the kill: waits, each on a queue of its own
// so neither holds the other up nor takes a thread of the shared pool. One
// of each for the process, never destroyed.
platform::SerialQueue& workerStartQueue() {
  static auto* queue = new platform::SerialQueue("murla.speech.worker.start");
  return *queue;
}

platform::SerialQueue& workerStopQueue() {
  static auto* queue = new platform::SerialQueue("murla.speech.worker.stop");
  return *queue;
}

}  // namespace

std::shared_ptr<CoordinatorEngines> CoordinatorEngines::create(std::shared_ptr<speech::SpeechEngine> oneShot,
                                                               std::shared_ptr<speech::SpeechWorker> worker,
                                                               std::function<bool()> spawnDisabled,
                                                               std::shared_ptr<StateStore> state) {
  return std::shared_ptr<CoordinatorEngines>(
      new CoordinatorEngines(std::move(oneShot), std::move(worker), std::move(spawnDisabled), std::move(state)));
}

CoordinatorEngines::CoordinatorEngines(std::shared_ptr<speech::SpeechEngine> oneShot,
                                       std::shared_ptr<speech::SpeechWorker> worker,
                                       std::function<bool()> spawnDisabled, std::shared_ptr<StateStore> state)
    : oneShot_(std::move(oneShot)),
      worker_(std::move(worker)),
      spawnDisabled_(std::move(spawnDisabled)),
      state_(std::move(state)) {}

void CoordinatorEngines::warmOneShot() {
  if (spawnDisabled()) return;
  // The warm-up starts the script and returns at once.
  std::weak_ptr<speech::SpeechEngine> engine = oneShot_;
  platform::WorkerQueue::shared().async([engine] {
    if (auto e = engine.lock()) e->warmup();
  });
}

bool CoordinatorEngines::prewarm(std::function<void()> onReady) {
  if (spawnDisabled()) return false;
  std::weak_ptr<CoordinatorEngines> weak = weak_from_this();
  workerStartQueue().async([weak, onReady] {
    std::shared_ptr<speech::SpeechWorker> worker;
    if (auto self = weak.lock()) worker = self->worker_;
    else return;
    if (worker) worker->startAndWaitReady();
    if (!onReady) return;
    platform::postMain([weak, onReady] {
      if (!weak.expired()) onReady();
    });
  });
  warmOneShot();
  return true;
}

void CoordinatorEngines::stopWorkerLater() {
  std::weak_ptr<speech::SpeechWorker> worker = worker_;
  workerStopQueue().async([worker] {
    if (auto w = worker.lock()) w->stop();
  });
}

std::function<void()> CoordinatorEngines::workerStop() const {
  std::weak_ptr<speech::SpeechWorker> worker = worker_;
  return [worker] {
    if (auto w = worker.lock()) w->stop();
  };
}

void CoordinatorEngines::cancelCurrent() { oneShot_->cancelCurrent(); }

MessageHistoryQueue::SynthFunction CoordinatorEngines::makeResynthSynth() {
  std::weak_ptr<CoordinatorEngines> weak = weak_from_this();
  return [weak](const std::string& text, const std::string& outputWav) -> bool {
    auto self = weak.lock();
    if (!self) return false;
    const auto log = Log::shared()->child({{"class", "AppCoordinator"}, {"method", "resynthSynth"}});
    const ServiceState state = self->state_->state();
    const speech::SpeechConfig config(speech::VoiceID(speech::VoiceID::Namespace::kokoro, state.voice), state.speed,
                                      state.volume);
    bool produced = false;
    std::string cause;
    try {
      self->oneShot_->synthesize(text, config, speech::SynthesisSink::file(outputWav), speech::Chunking::combined,
                                 [&](const speech::SynthChunk& chunk) {
                                   if (chunk.url && *chunk.url == outputWav) produced = true;
                                 });
    } catch (const std::exception& e) {
      cause = e.what();
    }
    struct stat st {};
    if (produced && ::stat(outputWav.c_str(), &st) == 0) {
      log->info("resynth done", {{"input", {{"text", text}}}, {"result", {{"ok", true}}}});
      return true;
    }
    log->warn("resynth produced no audio", {{"input", {{"text", text}}}, {"cause", cause}});
    return false;
  };
}

}  // namespace murla::app
