// Stored chords (Mac key codes, Carbon masks) to X11 grabs and back, and
// their Linux labels.
#include "keys/key_table.h"

#include <gtest/gtest.h>

#include <set>

using namespace murla;
using namespace murla::keys;

// Checks that stored key codes and modifier masks translate to X11 symbols and chord modifiers and
// back without loss, and that their labels read as on Linux. The first test walks the whole table,
// where a duplicate code or symbol would make the way back ambiguous.
TEST(KeyTable, EveryRowMapsBothWays) {
  std::set<std::uint32_t> codes;
  std::set<std::uint32_t> syms;
  for (const KeyRow& row : keyTable()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(codes.insert(row.keyCode).second) << "one row per key code";
    EXPECT_TRUE(syms.insert(row.keysym).second) << "one row per symbol";
    EXPECT_EQ(keysymForKeyCode(row.keyCode), row.keysym);
    EXPECT_EQ(keyCodeForKeysym(row.keysym), row.keyCode);
  }
  EXPECT_EQ(keyCodeForKeysym('F'), 3u) << "a capital letter gives its key";
  EXPECT_EQ(keysymForKeyCode(10), std::nullopt) << "no key there on an ANSI keyboard";
}

TEST(KeyTable, ModifiersAndLabels) {
  struct Case {
    std::uint32_t keyCode;
    std::uint32_t carbon;
    std::uint32_t chord;
    const char* label;
  };
  using namespace murla::platform;
  const Case cases[] = {
      {3, 0x300, kChordSuper | kChordShift, "Super+Shift+F"},
      {1, 0x900, kChordSuper | kChordAlt, "Alt+Super+S"},
      {49, 0x1000, kChordControl, "Ctrl+Space"},
      {122, 0x1a00, kChordControl | kChordAlt | kChordShift, "Ctrl+Alt+Shift+F1"},
      {105, 0, 0, "F13"},
      {126, 0x100, kChordSuper, "Super+Up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // For example, 0x900 is 0x800 (Alt) plus 0x100 (Super). The reverse call must give 0x900
    // again.
    EXPECT_EQ(chordModifiersFromCarbon(c.carbon), c.chord);
    EXPECT_EQ(carbonFromChordModifiers(c.chord), c.carbon);
    // The order of names is fixed by the label code, not by the mask's bits.
    EXPECT_EQ(linuxChordLabel(c.keyCode, c.carbon), c.label);
    const auto chord = chordFor(c.keyCode, c.carbon);
    ASSERT_TRUE(chord.has_value());
    EXPECT_EQ(chord->modifiers, c.chord);
  }
  EXPECT_EQ(chordModifiersFromCarbon(0x80 | 0x400), 0u) << "other bits are dropped";
  EXPECT_EQ(linuxChordLabel(3, kCarbonCommand | kCarbonShift), "Super+Shift+F");  // the search chord
  // A code without a table row still gets a label, with its number in hex, but no chord that could
  // be grabbed.
  EXPECT_EQ(linuxChordLabel(10, 0x100), "Super+Key 0xa");
  EXPECT_FALSE(chordFor(10, 0x100).has_value());
}
