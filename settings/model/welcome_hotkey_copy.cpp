/*
 * Builds the welcome window's wording from hot key configs and the state of the dictation setup.
 * The operations given a store first load the config, then use the same label or sentence as those
 * given a config, so both routes read alike.
 */
#include "settings/model/welcome_hotkey_copy.h"

namespace murla::settings {

using keys::HotkeyConfig;

std::string WelcomeHotkeyCopy::speakLabel(const HotkeyConfig& config) { return config.binding.displayLabel(); }

std::string WelcomeHotkeyCopy::dictationInstruction(const HotkeyConfig& config) {
  const std::string label = config.binding.displayLabel();
  // Any mode other than hold gets the tap wording.
  if (config.mode == keys::Mode::hold) return "Hold " + label + " and talk. Release to paste.";
  return "Tap " + label +
         " to start dictating, talk, tap again to stop and paste. (Prefer hold-to-talk? Switch modes in Settings.)";
}

WelcomeHotkeyCopy::Talk WelcomeHotkeyCopy::talk(const HotkeyConfig& key, const ports::DictationSetup& setup) {
  Talk t;
  t.keyChip = key.binding.displayLabel();
  // A key that is not heard shows its reason in place of the instruction; the full stop is added
  // here, so the setup's texts are expected without one.
  t.keyLine = setup.hearing.ok ? dictationInstruction(key) : setup.hearing.text + ".";
  // The recognizer outranks the model: when neither is ok, only the recognizer's text is shown.
  if (!setup.recognizer.ok) {
    t.setupLine = setup.recognizer.text + ".";
  } else if (setup.model.ok) {
    t.setupLine = "The dictation model is downloaded. Runs fully on-device.";
  } else {
    t.setupLine = "First time only: open the tray's Dictation menu and choose Download model (" + setup.modelSize +
                  "). Runs fully on-device after that.";
  }
  return t;
}

std::string WelcomeHotkeyCopy::speakShortcut(const ports::DefaultsStore& store) {
  return speakLabel(HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()));
}

std::string WelcomeHotkeyCopy::dictationShortcut(const ports::DefaultsStore& store) {
  return HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig())
      .binding.displayLabel();
}

std::string WelcomeHotkeyCopy::dictationInstruction(const ports::DefaultsStore& store) {
  return dictationInstruction(
      HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()));
}

}  // namespace murla::settings
