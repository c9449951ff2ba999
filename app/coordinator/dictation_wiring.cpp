// Dictation as the coordinator ties it to narration: narration holds still
// while the user dictates, spoken commands steer the audio queue, and the
// menu's dictation section and the indicator follow dictation's state.
#include "app/coordinator/app_coordinator.h"

#include "app/coordinator/menu_reflector.h"
#include "core/json.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"

#include <algorithm>

namespace murla::app {

// Builds the table at the first call and hands out the same one afterwards.
const ports::VoiceCommandDispatch& AppCoordinator::voiceCommandDispatch() {
  MURLA_ASSERT_MAIN_THREAD();
  if (voiceCommandDispatch_) return *voiceCommandDispatch_;
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  // Wraps a body so that it gets the coordinator first, then whatever arguments the entry is
  // called with. The capture must be weak: the table is a member, so a strong pointer in it would
  // keep the coordinator alive for good.
  auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };
  ports::VoiceCommandDispatch d;
  d.skip = with([](AppCoordinator& c) { c.components_.queue->skip(); });
  d.setPaused = with([](AppCoordinator& c, bool paused) { c.components_.playback->applyPauseState(paused); });
  d.setMuted = with([](AppCoordinator& c, bool muted) {
    // toggleMute() takes no target value, so it is called only when the wanted state differs from
    // the queue's. Asking for mute twice leaves it muted.
    if (muted != c.components_.queue->muted()) c.components_.playback->toggleMute();
  });
  d.adjustVolume = with([](AppCoordinator& c, int step) {
    // Keeps the sum within 0 to 100: at volume 95 a step of 10 makes 105 and is passed on as 100.
    c.components_.playback->setVolume(std::clamp(c.components_.stateFile->state().volume + step, 0, 100));
  });
  d.restart = with([](AppCoordinator& c) { c.components_.queue->restartCurrent(); });
  // Takes the same route as the menu's stop, not the queue alone.
  d.clear = with([](AppCoordinator& c) { c.stopNarration(); });
  voiceCommandDispatch_ = std::move(d);
  return *voiceCommandDispatch_;
}

void AppCoordinator::wireDictation() {
  // Comes before the test below, so the ticker has its ducker even when there is no dictation.
  components_.ticker->setDucker(components_.ducker);
  if (!parts_.dictation) return;
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  parts_.dictation->setOnStateChange([weak](const ports::DictationState& state) {
    if (auto self = weak.lock()) self->handleDictationState(state);
  });
  parts_.dictation->setOnVoiceCommand([weak](ports::VoiceCommand command) {
    if (auto self = weak.lock()) self->voiceCommandDispatch().dispatch(command);
  });
}

void AppCoordinator::handleDictationState(const ports::DictationState& state) {
  // Read again at each state change and set before duck(), so a setting changed since the last
  // dictation already counts for this one.
  components_.ducker->setEnabled(components_.stateFile->state().duckOnDictation);
  // Transcribing matches neither branch, so the duck made while recording lasts through it. Going
  // from recording to transcribing to neither calls duck() at the first state and unduck() only at
  // the last.
  if (state.isRecording())
    components_.ducker->duck();
  else if (!state.isTranscribing())
    components_.ducker->unduck();  // narration stays held until the dictation is over
  refreshDictation();
}

void AppCoordinator::refreshDictation() {
  MURLA_ASSERT_MAIN_THREAD();
  components_.menu->refresh();
  // The menu has been refreshed either way; only the indicator needs both parts, one to ask and
  // one to show the answer.
  if (!parts_.dictation || !parts_.dictationIndicator) return;
  const ports::DictationStatus status = parts_.dictation->status();
  // The pill wears the colours of the agent being narrated.
  parts_.dictationIndicator->setTheme(captionWindow_->theme().id);
  parts_.dictationIndicator->update(status.state);
  parts_.dictationIndicator->setHotkeyHint(status.hotkeyLabel);
}

}  // namespace murla::app
