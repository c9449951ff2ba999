#pragma once
// The words the welcome window uses for the user's hot keys: the
// speak-selection shortcut in glyph form ("⌥⌘S"), the dictation key's label
// and the sentence that says how to dictate with it in its mode. The
// operations without a config read the stored hot keys every time.

#include "dictation/model/hotkey_config.h"

#include <string>
#include <string_view>

namespace murla::settings {

struct WelcomeHotkeyCopy {
  static std::string speakShortcut(const ports::DefaultsStore& store);
  static std::string dictationShortcut(const ports::DefaultsStore& store);
  static std::string dictationInstruction(const ports::DefaultsStore& store);

  static std::string speakLabel(const dictation::HotkeyConfig& config);
  // Modifier words joined by "+" become glyphs; a label with no "+" or one
  // already in glyph form passes unchanged.
  static std::string glyphify(std::string_view label);
  static std::string dictationInstruction(const dictation::HotkeyConfig& config);
};

}  // namespace murla::settings
