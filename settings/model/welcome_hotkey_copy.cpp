#include "settings/model/welcome_hotkey_copy.h"

#include <array>
#include <utility>

namespace murla::settings {

using dictation::HotkeyConfig;

namespace {

struct GlyphRow {
  std::string_view word;
  std::string_view glyph;
};

constexpr std::array<GlyphRow, 8> kGlyphs{{
    {"Control", "\u2303"},
    {"Ctrl", "\u2303"},
    {"Option", "\u2325"},
    {"Opt", "\u2325"},
    {"Alt", "\u2325"},
    {"Shift", "\u21E7"},
    {"Command", "\u2318"},
    {"Cmd", "\u2318"},
}};

// A recorded chord's label starts with the glyph of a held modifier; its key
// may itself be "+", which must not be taken for a separator.
bool isGlyphForm(std::string_view label) {
  for (std::string_view glyph : {"\u2303", "\u2325", "\u21E7", "\u2318"}) {
    if (label.substr(0, glyph.size()) == glyph) return true;
  }
  return false;
}

}  // namespace

std::string WelcomeHotkeyCopy::glyphify(std::string_view label) {
  if (label.find('+') == std::string_view::npos || isGlyphForm(label)) return std::string(label);
  std::string out;
  std::size_t start = 0;
  while (start <= label.size()) {
    std::size_t end = label.find('+', start);
    if (end == std::string_view::npos) end = label.size();
    const std::string_view piece = label.substr(start, end - start);
    if (!piece.empty()) {
      std::string_view replaced = piece;
      for (const GlyphRow& row : kGlyphs) {
        if (!row.word.empty() && row.word == piece) {
          replaced = row.glyph;
          break;
        }
      }
      out += replaced;
    }
    start = end + 1;
  }
  return out;
}

std::string WelcomeHotkeyCopy::speakLabel(const HotkeyConfig& config) { return glyphify(config.binding.label()); }

std::string WelcomeHotkeyCopy::dictationInstruction(const HotkeyConfig& config) {
  const std::string label = config.binding.label();
  if (config.mode == dictation::Mode::hold) return "Hold " + label + " and talk. Release to paste.";
  return "Tap " + label +
         " to start dictating, talk, tap again to stop and paste. (Prefer hold-to-talk? Switch modes in Settings.)";
}

std::string WelcomeHotkeyCopy::speakShortcut(const ports::DefaultsStore& store) {
  return speakLabel(HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()));
}

std::string WelcomeHotkeyCopy::dictationShortcut(const ports::DefaultsStore& store) {
  return HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()).binding.label();
}

std::string WelcomeHotkeyCopy::dictationInstruction(const ports::DefaultsStore& store) {
  return dictationInstruction(
      HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()));
}

}  // namespace murla::settings
