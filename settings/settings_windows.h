#pragma once
// The settings window and the welcome window as the program opens them: the
// settings window made on first use, its panes' voice previews sharing one
// player over narration's warm worker, and the welcome window configured
// once. The settings' own actions (the setup list, start at login, the log
// folder) are filled here; what the panes start in other features comes in
// `actions`, and the model's download and the updates note are shown in
// front of the settings window. Main queue only.

#include "ports/state_model.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/integration_sheets.h"
#include "ports/paired_devices.h"
#include "ports/settings.h"
#include "ports/terminal_skill.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace murla::speech {
class SpeechWorker;
}

namespace murla::settings {

class SettingsWindowController;
class VoicePreviewController;
struct PaneContext;

class SettingsWindows {
 public:
  struct Parts {
    ports::DefaultsStore* store = nullptr;
    std::shared_ptr<ports::IntegrationSheets> sheets;
    // Narration's persistent worker, which the previews use while it is warm.
    std::shared_ptr<speech::SpeechWorker> worker;
    // Where the previews synthesise (VoicePreviewController::makeSynthesisQueue);
    // required.
    std::shared_ptr<platform::WorkerQueue> previews;
    std::shared_ptr<ports::DictationSetupFacts> dictationSetup;
    std::shared_ptr<ports::PairedDevices> devices;
    std::optional<ports::TerminalSkillContent> terminalSkill;
    std::string lexiconDir;
    // What the panes start in other features: connecting and pairing,
    // revoking a device, the hot-key picker and the microphone test.
    ports::SettingsActions actions;
    // The model's download and the updates note, in front of `parent`.
    std::function<void(QWidget* parent)> downloadModel;
    std::function<void(QWidget* parent)> showUpdatesNote;
  };

  // Configures the welcome window. `state`: the shared state file's
  // settings, which the panes and the welcome window show and set.
  SettingsWindows(std::shared_ptr<ports::StateModel> state, Parts parts);
  ~SettingsWindows();
  SettingsWindows(const SettingsWindows&) = delete;
  SettingsWindows& operator=(const SettingsWindows&) = delete;

  // On `pane`, or the last pane shown.
  void showSettings(std::optional<ports::SettingsPane> pane);
  void showWelcome();
  // The settings window; null until it is first shown.
  QWidget* window() const;

 private:
  PaneContext context();
  std::shared_ptr<VoicePreviewController> preview();

  const std::shared_ptr<ports::StateModel> state_;
  Parts parts_;
  std::shared_ptr<VoicePreviewController> sharedPreview_;
  std::unique_ptr<SettingsWindowController> window_;
  // Start at login is written off the main queue.
  platform::SerialQueue loginQueue_{"murla.login-item"};
};

}  // namespace murla::settings
