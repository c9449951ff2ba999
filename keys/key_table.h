#pragma once
// Stored hot keys keep the key codes and modifier masks of their saved form
// (a Mac virtual key code, a Carbon modifier mask); this table turns them
// into what X11 grabs (a key symbol and modifiers by meaning) and back, and
// names a chord in Linux words for display ("Super+Shift+F"). Command is
// Super, Option is Alt, Control is Ctrl, Shift is Shift.

#include "platform/global_hotkey.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::keys {

// Carbon modifier mask bits.
inline constexpr std::uint32_t kCarbonCommand = 0x100;
inline constexpr std::uint32_t kCarbonShift = 0x200;
inline constexpr std::uint32_t kCarbonOption = 0x800;
inline constexpr std::uint32_t kCarbonControl = 0x1000;

struct KeyRow {
  std::uint32_t keyCode;  // the stored (Mac virtual) key code
  std::uint32_t keysym;   // X11 key symbol, unshifted
  std::string_view name;  // as a Linux label shows it
};

// Every key a chord may use, one row each.
const std::vector<KeyRow>& keyTable();

std::optional<std::uint32_t> keysymForKeyCode(std::uint32_t keyCode);
// Letters in either case give their key.
std::optional<std::uint32_t> keyCodeForKeysym(std::uint32_t keysym);

// Carbon mask <-> platform::ChordModifier bits; other bits are dropped.
std::uint32_t chordModifiersFromCarbon(std::uint32_t carbonMask);
std::uint32_t carbonFromChordModifiers(std::uint32_t chordModifiers);

// The chord to grab for a stored key code and mask; nothing for a key the
// table lacks.
std::optional<platform::KeyChord> chordFor(std::uint32_t keyCode, std::uint32_t carbonMask);

// "Super+Shift+F", "Alt+Super+S": the modifiers (Ctrl, Alt, Super, Shift)
// then the key;
// "Key 0x7f" for a key code the table lacks.
std::string linuxChordLabel(std::uint32_t keyCode, std::uint32_t carbonMask);

}  // namespace murla::keys
