#pragma once
// Dictation's dialogs as the menu and the settings open them: the hot-key
// picker, the model's download and the microphone test. A key saved in the
// picker goes to the feature that listens for it (the live dictation, or
// speak-selection through `applySpeakKey`), which installs it; while a key
// is tried, the live dictation key lets go of it. The microphone test runs
// on a queue of its own and its outcome is shown as a note. Main queue only.

#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/hotkey_trial.h"
#include "dictation/model_download_window.h"
#include "ports/dictation_control.h"

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace murla::dictation {

class HotkeyPickerWindow;

class DictationWindows {
 public:
  struct Parts {
    // The live dictation; null: keys are only checked and tried on their
    // own, and the microphone test does nothing.
    std::shared_ptr<DictationCoordinator> dictation;
    // Installs a saved speak-selection key and says why it could not;
    // unset: the key is only checked.
    SavedKeyApplier applySpeakKey;
    // Shows a note with a title and one line of text, on its own.
    std::function<void(const std::string& title, const std::string& text)> showNote;
    // Where the model's downloads run (minutes of network) and where the
    // microphone test records and recognises (seconds); both required.
    std::shared_ptr<platform::SerialQueue> modelDownloads;
    std::shared_ptr<platform::SerialQueue> micTests;
    // Where the picker reads and saves the keys; required.
    std::shared_ptr<ports::DefaultsStore> defaults;
  };

  explicit DictationWindows(Parts parts);
  ~DictationWindows();
  DictationWindows(const DictationWindows&) = delete;
  DictationWindows& operator=(const DictationWindows&) = delete;

  // The picker on `target`'s key, made on first use.
  void openHotkeyPicker(ports::HotkeyTarget target);
  // One download at a time: `shown` with a window in front of `parent`
  // (none: on its own) that reports a failure with a retry; otherwise quiet.
  void downloadModel(bool shown, QWidget* parent = nullptr);
  // Records two seconds, recognises them and shows what was heard.
  void testMicrophone();

 private:
  Parts parts_;
  HotkeyTrial hotkeyTrial_;  // outlives the picker that calls it
  std::unique_ptr<HotkeyPickerWindow> picker_;
  ModelDownloadWindows downloads_;
};

}  // namespace murla::dictation
