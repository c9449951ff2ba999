/*
 * Ties the welcome window to a preview controller: the controller's state changes are reduced to a
 * Phase and passed to the phase observers, then to the onChange callback. The button and the
 * picker act on the controller and the shared state. hearOrStop() does not set the phase itself;
 * that follows from what the controller reports.
 */
#include "settings/model/welcome_model.h"

#include "core/state_store.h"
#include "platform/dispatch.h"
#include "settings/model/settings_policy.h"
#include "speech/voice_catalog.h"

namespace murla::settings {

using State = VoicePreviewController::State;

WelcomeViewModel::Phase WelcomeViewModel::phaseFor(const State& state) {
  switch (state.kind) {
    case State::Kind::idle: return {Phase::Kind::idle, {}};
    case State::Kind::loading: return {Phase::Kind::loading, {}};
    case State::Kind::playing: return {Phase::Kind::playing, {}};
    case State::Kind::error: return {Phase::Kind::error, state.message};
  }
  return {};
}

// voiceId_ is declared before state_ and so is initialised first, while the state parameter has
// not been moved from yet; reordering the members would break this.
WelcomeViewModel::WelcomeViewModel(std::shared_ptr<VoicePreviewController> preview,
                                   std::shared_ptr<ports::StateModel> state, std::string initialVoiceId)
    : voiceId_(initialVoiceId.empty() ? state->state().voice : std::move(initialVoiceId)),
      preview_(std::move(preview)),
      state_(std::move(state)) {
  MURLA_ASSERT_MAIN_THREAD();
  // observe() does not report the current state, so it is read once here.
  phase_ = phaseFor(preview_->state());
  previewToken_ = preview_->observe([this](const State& state) {
    phase_ = phaseFor(state);
    changed();
  });
}

// The observer holds a bare this, so it must be gone before the object is.
WelcomeViewModel::~WelcomeViewModel() { preview_->unobserve(previewToken_); }

int WelcomeViewModel::observePhase(std::function<void(const Phase&)> observer) {
  MURLA_ASSERT_MAIN_THREAD();
  observer(phase_);  // the current phase first
  phaseObservers_.emplace_back(nextToken_, std::move(observer));
  return nextToken_++;
}

void WelcomeViewModel::unobservePhase(int token) {
  MURLA_ASSERT_MAIN_THREAD();
  std::erase_if(phaseObservers_, [token](const auto& entry) { return entry.first == token; });
}

void WelcomeViewModel::changed() {
  const auto observers = phaseObservers_;
  for (const auto& [token, observer] : observers) observer(phase_);
  if (onChange_) onChange_();
}

void WelcomeViewModel::hearOrStop() {
  MURLA_ASSERT_MAIN_THREAD();
  // Idle and error both lead on to play(), so a press after a failure tries again.
  if (phase_.kind == Phase::Kind::loading || phase_.kind == Phase::Kind::playing) {
    preview_->stop();
    return;
  }
  preview_->play(voiceId_, state_->state().speed);
}

void WelcomeViewModel::setVoice(const std::string& voiceId) {
  MURLA_ASSERT_MAIN_THREAD();
  voiceId_ = voiceId;
  // The phase has not changed, so the phase observers are left out. voiceId() already gives the
  // new voice here, while the shared state is written afterwards.
  if (onChange_) onChange_();
  state_->set(StateChange().voice(voiceId));
}

std::vector<WelcomeViewModel::PickerItem> WelcomeViewModel::pickerItems() const {
  auto text = [](std::string_view name, std::string_view descriptor) {
    return std::string(name) + " (" + std::string(descriptor) + ")";
  };
  std::vector<PickerItem> items;
  bool listed = false;
  for (const auto& entry : speech::VoiceCatalog::onboarding()) {
    items.push_back({std::string(entry.id), text(entry.name, entry.descriptor)});
    listed = listed || entry.id == voiceId_;
  }
  // An id the catalog does not know is shown as itself, as in "xy (current voice)".
  if (!listed) {
    const auto* known = speech::VoiceCatalog::entry(voiceId_);
    items.insert(items.begin(), {voiceId_, known ? text(known->name, known->descriptor) : text(voiceId_, "current voice")});
  }
  return items;
}

}  // namespace murla::settings
