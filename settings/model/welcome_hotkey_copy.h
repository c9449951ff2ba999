#pragma once
// The words the welcome window uses for the user's hot keys: the
// speak-selection shortcut and the dictation key as the menu and the picker
// name them ("Alt+Super+S"), and the sentence that says how to dictate with
// the dictation key in its mode. The operations without a config read the
// stored hot keys every time.

#include "keys/hotkey_config.h"
#include "ports/dictation_control.h"

#include <string>

namespace murla::settings {

struct WelcomeHotkeyCopy {
  static std::string speakShortcut(const ports::DefaultsStore& store);
  static std::string dictationShortcut(const ports::DefaultsStore& store);
  static std::string dictationInstruction(const ports::DefaultsStore& store);

  // A chord in Linux words from its key and modifiers, whatever its stored
  // label says ("Option+Cmd+S" and "⌥⌘S" both read "Alt+Super+S"); other
  // bindings by their label ("F13", "fn").
  static std::string speakLabel(const keys::HotkeyConfig& config);
  static std::string dictationInstruction(const keys::HotkeyConfig& config);

  // The talk section's rows for the dictation key `key` and what dictation
  // stands on: its chip, the line beside it (how to dictate, or, for a key
  // that is not heard, why and what to do) and the setup line (where the
  // model comes from, that it is already there, or that whisper-cli is
  // missing and how to get it).
  struct Talk {
    std::string keyChip;
    std::string keyLine;
    std::string setupLine;
    bool operator==(const Talk&) const = default;
  };
  static Talk talk(const keys::HotkeyConfig& key, const ports::DictationSetup& setup);
};

}  // namespace murla::settings
