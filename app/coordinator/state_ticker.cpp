/*
 * Carries the state file's model to playback, captions, sessions and the menu on a repeating
 * timer. A tick takes one reading and passes it on by pointer, so its steps judge the same state;
 * null means there was no model, and the default settings are applied instead. The class itself
 * writes back in one place, the delayed clear of a speak error, which goes through the file's
 * writer and is cancelled by a generation count when another error replaces it.
 */
#include "app/coordinator/state_ticker.h"

#include "core/json.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "playback/narration_ducker.h"
#include "transcripts/harness_theme.h"

namespace murla::app {

std::shared_ptr<StateTicker> StateTicker::create(std::shared_ptr<StateFile> stateFile,
                                                 std::shared_ptr<AudioQueue> queue, ports::Captions& captions,
                                                 std::shared_ptr<AttachedSessions> sessions,
                                                 std::shared_ptr<MenuReflector> menu) {
  return std::shared_ptr<StateTicker>(
      new StateTicker(std::move(stateFile), std::move(queue), captions, std::move(sessions), std::move(menu)));
}

StateTicker::StateTicker(std::shared_ptr<StateFile> stateFile, std::shared_ptr<AudioQueue> queue,
                         ports::Captions& captions, std::shared_ptr<AttachedSessions> sessions,
                         std::shared_ptr<MenuReflector> menu)
    : stateFile_(std::move(stateFile)),
      queue_(std::move(queue)),
      captions_(captions),
      sessions_(std::move(sessions)),
      menu_(std::move(menu)) {}

StateTicker::~StateTicker() = default;

void StateTicker::start() {
  if (timer_) return;
  // The timer belongs to this object, so a strong capture would form a cycle and neither would
  // ever be freed.
  std::weak_ptr<StateTicker> weak = weak_from_this();
  // The tick leads the main queue's beat: the sessions' polls, on the same
  // beat, come with every other one of its ticks rather than between them.
  timer_ = std::make_unique<platform::RepeatingTimer>(
      platform::Millis(kStateTickMs),
      [weak] {
        if (auto self = weak.lock()) self->applyState();
      },
      platform::OnBeat::lead);
  timer_->start();
}

void StateTicker::applyState() {
  const auto tick = stateFile_->read();
  const StateTick* t = tick ? &*tick : nullptr;
  const ServiceState state = tick ? tick->state : ServiceState();

  // The file holds a percentage and the queue takes a fraction: 80 becomes 0.8.
  queue_->setVolume(static_cast<float>(state.volume) / 100.0f);
  queue_->setMuted(state.muted);
  captions_.showSpeed(state.speed);
  // Compared with the queue's own state, so a pause flag changed while ducked is not lost: the
  // first tick after the release still sees the difference and applies it.
  const bool ducked = ducker_ && ducker_->isDucked();
  if (!ducked && state.paused != queue_->paused()) {
    queue_->setPaused(state.paused);
    captions_.showPaused(state.paused);
  }
  if (!state.captions && captions_.isVisible()) captions_.hide();
  else if (state.captions && !captions_.isVisible()) captions_.show();
  // Comes after the visibility step, so the banner shows even with captions switched off. An error
  // below replaces its text and counter when both are set.
  if (state.synthesizing) {
    captions_.showText("Synthesizing\u2026");
    captions_.showCounter("\u23F3");
    captions_.show();
  }
  if (!state.lastSpeakError.empty()) {
    captions_.showMessage(text::withoutCodeMarks(state.lastSpeakError));
    captions_.showCounter("\u26A0");
    captions_.show();
    scheduleErrorClear(state.lastSpeakError);
  }

  sessions_->observeAttachedIds(stateFile_->sessions(t).attachedIds());
  sessions_->keepSessionsListed(t);
  menu_->refreshOnTick(t);
  sessions_->maybeAutoAttachSoleSession(t);
  applyHarnessTheme(t);
  if (afterTick) afterTick();
}

void StateTicker::scheduleErrorClear(const std::string& error) {
  // The same error seen on later ticks keeps its clear; a different one gets
  // its own full time, and the older clear no longer applies.
  if (errorClearPending_ && error == errorToClear_) return;
  errorClearPending_ = true;
  errorToClear_ = error;
  // Error A takes generation 1; if B is seen 1.5 s later it takes 2. A's callback at 4 s finds 2
  // and returns, and B is cleared at 5.5 s.
  const std::uint64_t generation = ++errorClearGeneration_;
  std::weak_ptr<StateTicker> weak = weak_from_this();
  platform::postMainAfter(platform::Millis(kErrorClearMs), [weak, generation, error] {
    auto self = weak.lock();
    if (!self || generation != self->errorClearGeneration_) return;
    // Reset so that the same text, written again later, gets a new clear.
    self->errorClearPending_ = false;
    self->stateFile_->change("clear error", [error](Json& obj) {
      // Only the error this clear is for: one written since the tick saw it
      // stays for its own time (the next tick schedules its clear).
      const auto shown = obj.find(state_keys::lastSpeakError);
      if (shown == obj.end() || !shown->is_string() || shown->get<std::string>() != error) return;
      StateChange().lastSpeakError("").synthesizing(false).applyTo(obj);
    });
    // Readings include changes still waiting, so the menu need not wait for the disk.
    self->menu_->refresh();
  });
}

void StateTicker::applyHarnessTheme(const StateTick* tick) {
  std::string source(transcripts::kDefaultAgentId);
  if (tick) {
    source = SessionRules::themeSource(*tick->obj);
  } else if (auto read = stateFile_->read()) {
    // Without a tick a fresh reading is tried; if that is empty too, the default agent's theme
    // stays.
    source = SessionRules::themeSource(*read->obj);
  }
  captions_.showTheme(HarnessTheme::current(source));
}

}  // namespace murla::app
