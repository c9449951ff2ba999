/*
 * Translates between stored hot keys and X11 chords by scanning one fixed table of rows. Key codes
 * and keysyms are looked up in either direction, while modifier masks are mapped bit by bit, apart
 * from the table. chordFor() joins the two for grabbing a chord, and linuxChordLabel() joins them
 * for display. A key the table lacks gives no chord but still gets a label.
 */
#include "keys/key_table.h"

#include <cstdio>

namespace murla::keys {

// Built on the first call and kept for the process, so the reference stays valid. The searches
// below take the first match, so a key code or keysym entered twice would hide its later row.
const std::vector<KeyRow>& keyTable() {
  // Key codes of the ANSI layout, each with the X symbol its unshifted key
  // gives on a US keyboard.
  static const std::vector<KeyRow> rows = {
      {0, 0x61, "A"},   {1, 0x73, "S"},   {2, 0x64, "D"},   {3, 0x66, "F"},   {4, 0x68, "H"},
      {5, 0x67, "G"},   {6, 0x7a, "Z"},   {7, 0x78, "X"},   {8, 0x63, "C"},   {9, 0x76, "V"},
      {11, 0x62, "B"},  {12, 0x71, "Q"},  {13, 0x77, "W"},  {14, 0x65, "E"},  {15, 0x72, "R"},
      {16, 0x79, "Y"},  {17, 0x74, "T"},  {18, 0x31, "1"},  {19, 0x32, "2"},  {20, 0x33, "3"},
      {21, 0x34, "4"},  {22, 0x36, "6"},  {23, 0x35, "5"},  {24, 0x3d, "="},  {25, 0x39, "9"},
      {26, 0x37, "7"},  {27, 0x2d, "-"},  {28, 0x38, "8"},  {29, 0x30, "0"},  {30, 0x5d, "]"},
      {31, 0x6f, "O"},  {32, 0x75, "U"},  {33, 0x5b, "["},  {34, 0x69, "I"},  {35, 0x70, "P"},
      {36, 0xff0d, "Return"},           {37, 0x6c, "L"},  {38, 0x6a, "J"},  {39, 0x27, "'"},
      {40, 0x6b, "K"},  {41, 0x3b, ";"},  {42, 0x5c, "\\"}, {43, 0x2c, ","},  {44, 0x2f, "/"},
      {45, 0x6e, "N"},  {46, 0x6d, "M"},  {47, 0x2e, "."},  {48, 0xff09, "Tab"},
      {49, 0x20, "Space"},              {50, 0x60, "`"},  {51, 0xff08, "Backspace"},
      {53, 0xff1b, "Esc"},
      {65, 0xffae, "Num ."},            {67, 0xffaa, "Num *"},            {69, 0xffab, "Num +"},
      {71, 0xff7f, "Num Lock"},         {75, 0xffaf, "Num /"},            {76, 0xff8d, "Num Enter"},
      {78, 0xffad, "Num -"},            {81, 0xffbd, "Num ="},            {82, 0xffb0, "Num 0"},
      {83, 0xffb1, "Num 1"},            {84, 0xffb2, "Num 2"},            {85, 0xffb3, "Num 3"},
      {86, 0xffb4, "Num 4"},            {87, 0xffb5, "Num 5"},            {88, 0xffb6, "Num 6"},
      {89, 0xffb7, "Num 7"},            {91, 0xffb8, "Num 8"},            {92, 0xffb9, "Num 9"},
      {122, 0xffbe, "F1"},              {120, 0xffbf, "F2"},              {99, 0xffc0, "F3"},
      {118, 0xffc1, "F4"},              {96, 0xffc2, "F5"},               {97, 0xffc3, "F6"},
      {98, 0xffc4, "F7"},               {100, 0xffc5, "F8"},              {101, 0xffc6, "F9"},
      {109, 0xffc7, "F10"},             {103, 0xffc8, "F11"},             {111, 0xffc9, "F12"},
      {105, 0xffca, "F13"},             {107, 0xffcb, "F14"},             {113, 0xffcc, "F15"},
      {106, 0xffcd, "F16"},             {64, 0xffce, "F17"},              {79, 0xffcf, "F18"},
      {80, 0xffd0, "F19"},              {90, 0xffd1, "F20"},
      {114, 0xff63, "Insert"},          {115, 0xff50, "Home"},            {116, 0xff55, "Page Up"},
      {117, 0xffff, "Delete"},          {119, 0xff57, "End"},             {121, 0xff56, "Page Down"},
      {123, 0xff51, "Left"},            {124, 0xff53, "Right"},           {125, 0xff54, "Down"},
      {126, 0xff52, "Up"},
  };
  return rows;
}

// The result is an optional because 0 cannot mean "not found": key code 0 is the A key.
std::optional<std::uint32_t> keysymForKeyCode(std::uint32_t keyCode) {
  for (const KeyRow& row : keyTable())
    if (row.keyCode == keyCode) return row.keysym;
  return std::nullopt;
}

std::optional<std::uint32_t> keyCodeForKeysym(std::uint32_t keysym) {
  // The table holds unshifted symbols, so a capital is lowered first: 'F' is 0x46, plus 0x20 gives
  // 0x66, which finds key code 3. Other shifted symbols are not folded, so '!' finds nothing.
  if (keysym >= 'A' && keysym <= 'Z') keysym += 'a' - 'A';
  for (const KeyRow& row : keyTable())
    if (row.keysym == keysym) return row.keyCode;
  return std::nullopt;
}

// Each bit is tested by itself, so they combine freely: 0x300 holds 0x100 and 0x200 and gives
// Super with Shift.
std::uint32_t chordModifiersFromCarbon(std::uint32_t carbonMask) {
  std::uint32_t out = 0;
  if (carbonMask & kCarbonCommand) out |= platform::kChordSuper;
  if (carbonMask & kCarbonShift) out |= platform::kChordShift;
  if (carbonMask & kCarbonOption) out |= platform::kChordAlt;
  if (carbonMask & kCarbonControl) out |= platform::kChordControl;
  return out;
}

// The reverse of chordModifiersFromCarbon() for the four modifiers both sides know. A mask sent
// there and back loses its other bits, so compare masks only after the same trip.
std::uint32_t carbonFromChordModifiers(std::uint32_t chordModifiers) {
  std::uint32_t out = 0;
  if (chordModifiers & platform::kChordSuper) out |= kCarbonCommand;
  if (chordModifiers & platform::kChordShift) out |= kCarbonShift;
  if (chordModifiers & platform::kChordAlt) out |= kCarbonOption;
  if (chordModifiers & platform::kChordControl) out |= kCarbonControl;
  return out;
}

// Only the key can make this fail. A mask with none of the four known bits still gives a chord,
// one without modifiers.
std::optional<platform::KeyChord> chordFor(std::uint32_t keyCode, std::uint32_t carbonMask) {
  const auto keysym = keysymForKeyCode(keyCode);
  if (!keysym) return std::nullopt;
  return platform::KeyChord{*keysym, chordModifiersFromCarbon(carbonMask)};
}

// The order of the tests is the order of the words. Key code 3 with mask 0x300 skips Ctrl and Alt,
// adds "Super+" and "Shift+", then finds the row named F: "Super+Shift+F".
std::string linuxChordLabel(std::uint32_t keyCode, std::uint32_t carbonMask) {
  std::string label;
  if (carbonMask & kCarbonControl) label += "Ctrl+";
  if (carbonMask & kCarbonOption) label += "Alt+";
  if (carbonMask & kCarbonCommand) label += "Super+";
  if (carbonMask & kCarbonShift) label += "Shift+";
  for (const KeyRow& row : keyTable()) {
    if (row.keyCode == keyCode) return label + std::string(row.name);
  }
  // The longest text is "Key 0x", eight hex digits and the closing zero, 15 bytes, so 24 leave
  // room.
  char unknown[24];
  std::snprintf(unknown, sizeof unknown, "Key 0x%x", keyCode);
  return label + unknown;
}

}  // namespace murla::keys
