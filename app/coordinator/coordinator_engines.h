#pragma once
// The coordinator's speech engines outside narration itself: the one-shot
// engine (warm-up, cancelling, the history's re-synthesis) and the
// persistent worker (its start-up at launch and at each attach, its stop
// when the last session goes). The worker's start may wait minutes and its
// stop seconds: each runs on a serial queue of its own, never on the
// shared worker pool.
//
// Made through create(); work it hands out holds it weakly and does nothing
// once it is gone. Main queue only, except where a member says otherwise.

#include "app/coordinator/coordinator_parts.h"
#include "ports/state_model.h"
#include "playback/message_history_queue.h"

#include <functional>
#include <memory>

namespace murla::speech {
class SpeechEngine;
class SpeechWorker;
}  // namespace murla::speech

namespace murla::app {

class CoordinatorEngines : public std::enable_shared_from_this<CoordinatorEngines> {
 public:
  // `worker` may be null. `spawnDisabled` is asked at every use; `state`
  // (the model of the state file) gives the voice settings of each
  // re-synthesis. The worker's start and
  // stop run on `queues.workerStart` and `queues.workerStop`.
  static std::shared_ptr<CoordinatorEngines> create(std::shared_ptr<speech::SpeechEngine> oneShot,
                                                    std::shared_ptr<speech::SpeechWorker> worker,
                                                    std::function<bool()> spawnDisabled,
                                                    std::shared_ptr<const ports::StateModel> state,
                                                    const CoordinatorQueues& queues);

  const std::shared_ptr<speech::SpeechEngine>& oneShot() const { return oneShot_; }
  bool spawnDisabled() const { return spawnDisabled_(); }

  // Loads the one-shot script's model ahead of the first request, in the
  // background; nothing while spawning is disabled.
  void warmOneShot();
  // Starts the worker and warms the one-shot engine, side by side. Returns
  // whether a prewarm was started; with spawning disabled nothing starts
  // and `onReady` is never called. Otherwise `onReady` (when given) runs
  // once on the main queue after the worker's start-up ended, ready or not.
  bool prewarm(std::function<void()> onReady);
  // Stops the worker in the background; a later synthesis starts a new one.
  void stopWorkerLater();
  // The worker's stop as the quit sequence runs it (blocking); nothing once
  // the engines are gone.
  std::function<void()> workerStop() const;
  // Ends the one-shot run under way.
  void cancelCurrent();
  // The history's re-synthesis: the text into a WAV at the path, with the
  // voice, speed and volume of the settings at the call. Blocks its caller
  // (the re-synthesis queue); false once the engines are gone.
  MessageHistoryQueue::SynthFunction makeResynthSynth();

 private:
  CoordinatorEngines(std::shared_ptr<speech::SpeechEngine> oneShot, std::shared_ptr<speech::SpeechWorker> worker,
                     std::function<bool()> spawnDisabled, std::shared_ptr<const ports::StateModel> state,
                     const CoordinatorQueues& queues);

  const std::shared_ptr<speech::SpeechEngine> oneShot_;
  const std::shared_ptr<speech::SpeechWorker> worker_;
  const std::function<bool()> spawnDisabled_;
  const std::shared_ptr<const ports::StateModel> state_;
  const std::shared_ptr<platform::SerialQueue> startQueue_;
  const std::shared_ptr<platform::SerialQueue> stopQueue_;
};

}  // namespace murla::app
