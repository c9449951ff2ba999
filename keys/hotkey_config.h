#pragma once
// Which key starts dictation or speak-selection, and whether it toggles or
// is held: a small value kept as compact JSON in the user defaults, one key
// per feature. The stored form keeps the Mac key codes, Carbon masks and
// chord labels as saved; Linux words are for display only (displayLabel).

#include "ports/defaults_store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace murla::keys {

// A modifier watched on its own. Only fn exists, and X11 cannot see it.
enum class ModifierKey { fn };

enum class FunctionKey { f13, f14, f15, f16, f17, f18, f19 };

struct FunctionKeyRow {
  FunctionKey key;
  std::uint32_t keyCode;     // the stored (Mac virtual) key code
  std::string_view label;    // "F13"
  std::string_view xkbName;  // the XKB key name of the physical key ("FK13")
};

// F13 to F19 in order.
const std::array<FunctionKeyRow, 7>& functionKeys();
const FunctionKeyRow& row(FunctionKey key);
// The key whose stored code is `keyCode`; nothing for any other number.
std::optional<FunctionKey> functionKeyFromCode(std::uint64_t keyCode);

struct Chord {
  std::uint32_t keyCode = 0;
  std::uint32_t modifiers = 0;  // Carbon mask
  std::string label;            // shown and stored verbatim
  bool operator==(const Chord&) const = default;
};

class Binding {
 public:
  static Binding modifier(ModifierKey key) { return Binding(key); }
  static Binding function(FunctionKey key) { return Binding(key); }
  static Binding chord(std::uint32_t keyCode, std::uint32_t modifiers, std::string label) {
    return Binding(Chord{keyCode, modifiers, std::move(label)});
  }

  bool isModifier() const { return std::holds_alternative<ModifierKey>(value_); }
  bool isFunction() const { return std::holds_alternative<FunctionKey>(value_); }
  bool isChord() const { return std::holds_alternative<Chord>(value_); }
  // Only valid for the matching kind.
  FunctionKey functionKey() const { return std::get<FunctionKey>(value_); }
  const Chord& chordValue() const { return std::get<Chord>(value_); }

  // The stored label: "F13", "fn", or the chord's label.
  std::string label() const;
  // In the desktop's words: a chord as "Super+Shift+F"; the others as label().
  std::string displayLabel() const;
  // Watched through its press and its release (fn and function keys), so it
  // can be held; a chord reports presses only.
  bool usesEventTap() const { return !isChord(); }
  bool supportsHoldMode() const { return usesEventTap(); }

  bool operator==(const Binding&) const = default;

 private:
  using Value = std::variant<ModifierKey, FunctionKey, Chord>;
  explicit Binding(Value value) : value_(std::move(value)) {}
  Value value_;
};

enum class Mode { toggle, hold };

struct HotkeyConfig {
  Binding binding = Binding::modifier(ModifierKey::fn);
  Mode mode = Mode::toggle;

  static constexpr std::string_view dictationStorageKey = "tts.dictation.hotkey.v1";
  static constexpr std::string_view speakStorageKey = "tts.speak.hotkey.v1";

  // The dictation default: X11 never sees the fn key, so the chord
  // Alt+Super+D (stored as Option+Command+D), toggle.
  static HotkeyConfig defaultConfig();
  // The fn key, toggle: a binding kept from elsewhere, never heard here.
  static HotkeyConfig fnKey();
  // The speak-selection default: Option+Command+S, toggle.
  static HotkeyConfig speakDefault();

  // The compact JSON document stored for it.
  std::string toJson() const;
  // Nothing unless the document is exactly a configuration (one binding
  // case, a known mode, in-range numbers); unknown members are ignored.
  static std::optional<HotkeyConfig> fromJson(std::string_view text);

  // What is stored under `key`, or `fallback` when nothing usable is.
  // Nothing is logged or written back.
  static HotkeyConfig load(const ports::DefaultsStore& store, std::string_view key, const HotkeyConfig& fallback);
  void save(ports::DefaultsStore& store, std::string_view key = dictationStorageKey) const;

  bool operator==(const HotkeyConfig&) const = default;
};

}  // namespace murla::keys
