#pragma once
// The welcome window's voice picker and its "Hear how it sounds" button: the
// chosen voice (written to the shared state at once) and a phase that mirrors
// the model's own voice preview. Main queue only.

#include "ports/state_model.h"
#include "settings/model/voice_preview.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murla::settings {

class WelcomeViewModel {
 public:
  struct Phase {
    enum class Kind { idle, loading, playing, error };
    Kind kind = Kind::idle;
    std::string message;
    bool operator==(const Phase&) const = default;
  };
  struct PickerItem {
    std::string id;
    std::string text;  // "Heart (warm American female)"
    bool operator==(const PickerItem&) const = default;
  };

  // `state` gives the previews' speed; `initialVoiceId` empty: the voice it
  // gives.
  WelcomeViewModel(std::shared_ptr<VoicePreviewController> preview, std::shared_ptr<ports::StateModel> state,
                   std::string initialVoiceId = {});
  ~WelcomeViewModel();
  WelcomeViewModel(const WelcomeViewModel&) = delete;
  WelcomeViewModel& operator=(const WelcomeViewModel&) = delete;

  const Phase& phase() const { return phase_; }
  const std::string& voiceId() const { return voiceId_; }
  VoicePreviewController& preview() { return *preview_; }
  // Called after every change of the phase or the voice.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  int observePhase(std::function<void(const Phase&)> observer);
  void unobservePhase(int token);

  // Plays the chosen voice at the shared state's speed, or stops the sample.
  void hearOrStop();
  // Chooses a voice: sets "voice" in the shared state; a playing sample
  // goes on.
  void setVoice(const std::string& voiceId);
  // The four first-run voices, with the chosen one first when it is not
  // among them.
  std::vector<PickerItem> pickerItems() const;

  static Phase phaseFor(const VoicePreviewController::State& state);

 private:
  void changed();

  Phase phase_;
  std::string voiceId_;
  std::shared_ptr<VoicePreviewController> preview_;
  std::shared_ptr<ports::StateModel> state_;
  int previewToken_ = 0;
  std::function<void()> onChange_;
  std::vector<std::pair<int, std::function<void(const Phase&)>>> phaseObservers_;
  int nextToken_ = 1;
};

}  // namespace murla::settings
