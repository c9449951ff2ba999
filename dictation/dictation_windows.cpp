/*
 * Opens the dialogs of dictation for the menu and the settings. The picker is built once and kept;
 * its handlers hold weak pointers to the live dictation and fall back to a plain check or trial of
 * the key when it is gone. The microphone test leaves the main queue for its own and posts its
 * outcome back, while downloads are handed on to their own helper.
 */
#include "dictation/dictation_windows.h"

#include "core/json.h"
#include "core/log.h"
#include "dictation/hotkey_picker_window.h"
#include "keys/key_monitors.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"

#include <stdexcept>

namespace murla::dictation {

using keys::HotkeyConfig;

// The queue for the downloads is read from the member because the argument has already been moved
// from; this relies on parts_ being declared before downloads_.
DictationWindows::DictationWindows(Parts parts) : parts_(std::move(parts)), downloads_(parts_.modelDownloads) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!parts_.modelDownloads || !parts_.micTests)
    throw std::invalid_argument("the dictation windows' download and microphone-test queues are not set");
  if (!parts_.defaults) throw std::invalid_argument("the dictation windows' defaults store is not set");
}

DictationWindows::~DictationWindows() = default;

void DictationWindows::openHotkeyPicker(ports::HotkeyTarget target) {
  MURLA_ASSERT_MAIN_THREAD();
  ports::DefaultsStore& store = *parts_.defaults;
  if (!picker_) {
    picker_ = std::make_unique<HotkeyPickerWindow>(
        HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()), store);
    SavedKeyAppliers appliers;
    appliers.speak = [apply = parts_.applySpeakKey](const HotkeyConfig& config) -> std::optional<std::string> {
      if (apply) return apply(config);
      return HotkeyTrial::installationProblem(config);
    };
    std::weak_ptr<DictationCoordinator> weak = parts_.dictation;
    // The live dictation holds its key: it stores and installs the new one.
    appliers.dictation = [weak](const HotkeyConfig& config) -> std::optional<std::string> {
      if (auto d = weak.lock()) {
        // The error is asked for after the key is applied, so it tells of the new key and not of
        // the one before.
        d->applyHotkey(config);
        return d->hotkeyError();
      }
      return HotkeyTrial::installationProblem(config);
    };
    ownPickerWithStore(*picker_, store, hotkeyTrial_, keys::KeyMonitors::system(), std::move(appliers));
    // The live dictation key lets go while a key is tried, or trying it
    // again would find it in use.
    picker_->setOnRunTest([this, weak](const HotkeyConfig& config, std::function<void()> onFire,
                                       std::function<void()> onTimeout,
                                       std::function<void(const std::string&)> onError) {
      if (auto d = weak.lock())
        d->runHotkeyTest(config, DictationCoordinator::kHotkeyTestTimeout, std::move(onFire), std::move(onTimeout),
                         std::move(onError));
      else
        hotkeyTrial_.run(config, HotkeyTrial::kDefaultLimit, std::move(onFire), std::move(onTimeout),
                         std::move(onError));
    });
  }
  // Sets the target on a reused picker too: that reloads the key from the store, so edits left by
  // a cancelled visit are gone.
  picker_->setTarget(target);
  picker_->show();
}

void DictationWindows::downloadModel(bool shown, QWidget* parent) {
  MURLA_ASSERT_MAIN_THREAD();
  downloads_.start(shown, parent);
}

void DictationWindows::testMicrophone() {
  MURLA_ASSERT_MAIN_THREAD();
  if (!parts_.dictation) return;
  std::weak_ptr<DictationCoordinator> weak = parts_.dictation;
  // Two seconds of recording and a recognition: a queue of its own.
  parts_.micTests->async([weak, showNote = parts_.showNote] {
    // The strong pointer is taken on the queue and kept for the whole test, which blocks here for
    // the recording and the recognition.
    auto d = weak.lock();
    if (!d) return;
    const ports::DictationControl::MicTestOutcome outcome = d->runMicTest();
    Log::shared()
        ->child({{"class", "AppCoordinator"}})
        ->info("microphone test", {{"result", {{"heard", outcome.heard}, {"text", outcome.text}}}});
    platform::postMain([outcome, showNote] {
      if (showNote) showNote(outcome.title, outcome.text);
    });
  });
}

}  // namespace murla::dictation
