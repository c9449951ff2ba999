// Hot-key configurations: their stored JSON read back byte for byte, every
// malformed or foreign document read as the default, labels stored and in
// Linux words, and which bindings can be held.
#include "keys/hotkey_config.h"

#include "core/user_defaults.h"

#include <gtest/gtest.h>

namespace murla::keys {
namespace {

// A store in memory only.
struct MemoryDefaults {
  UserDefaults defaults{""};
  // Built from defaults, so it must stay declared after it: members are constructed in order and
  // destroyed in reverse.
  ports::UserDefaultsStore store{defaults};
};

// 0x1800 is Control (0x1000) plus Option (0x800). The stored label uses the Mac symbols, which is
// why its display label differs.
const HotkeyConfig kCtrlAltN{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle};

TEST(HotkeyConfig, DefaultsAndEachKindOfBindingAreStoredInTheirJsonForm) {
  // The comparison is with the exact text, so member order and the lack of spaces are part of the
  // format. 2304 is 0x900, Option (0x800) plus Command (0x100).
  EXPECT_EQ(HotkeyConfig::defaultConfig().toJson(),
            R"({"binding":{"chord":{"keyCode":2,"label":"Option+Cmd+D","modifiers":2304}},"mode":"toggle"})");
  // The Linux wording is for display only; the stored label stays Option+Cmd+D.
  EXPECT_EQ(HotkeyConfig::defaultConfig().binding.displayLabel(), "Alt+Super+D");
  EXPECT_EQ(HotkeyConfig::fnKey().toJson(), R"({"binding":{"modifier":{"_0":"fn"}},"mode":"toggle"})");
  EXPECT_EQ(HotkeyConfig::speakDefault().toJson(),
            R"({"binding":{"chord":{"keyCode":1,"label":"Option+Cmd+S","modifiers":2304}},"mode":"toggle"})");
  // A function key is stored by its numeric code, 105 for F13, and not by its name.
  EXPECT_EQ((HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.toJson()),
            R"({"binding":{"function":{"_0":105}},"mode":"hold"})");
}

TEST(HotkeyConfig, SavedConfigurationsComeBackEqual) {
  MemoryDefaults d;
  const HotkeyConfig configs[] = {
      HotkeyConfig::defaultConfig(),
      HotkeyConfig::fnKey(),
      {Binding::function(FunctionKey::f13), Mode::hold},
      {Binding::chord(49, 0x100, "\u2318Space"), Mode::toggle},
      kCtrlAltN,
  };
  // Every configuration goes under the same storage key, so each save also has to replace the one
  // before it.
  for (const HotkeyConfig& c : configs) {
    c.save(d.store, HotkeyConfig::speakStorageKey);
    // The fallback equals the first configuration, so for that one a failed load would go
    // unnoticed; the others differ from it and show a real read.
    const HotkeyConfig back = HotkeyConfig::load(d.store, HotkeyConfig::speakStorageKey, HotkeyConfig::defaultConfig());
    EXPECT_EQ(back, c) << c.toJson();
    EXPECT_EQ(back.binding.label(), c.binding.label());
  }
  // The default key is the dictation key.
  kCtrlAltN.save(d.store);
  EXPECT_EQ(HotkeyConfig::load(d.store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()), kCtrlAltN);
}

TEST(HotkeyConfig, NothingUsableStoredGivesTheDefault) {
  MemoryDefaults d;
  const std::string_view key = HotkeyConfig::dictationStorageKey;
  // Deliberately not defaultConfig(): a load that returned the built-in default instead of the
  // fallback it was given would fail here.
  const HotkeyConfig fallback = HotkeyConfig::speakDefault();
  EXPECT_EQ(HotkeyConfig::load(d.store, key, fallback), fallback);  // nothing stored

  // 105 is a valid function key code, but a bare number is not a stored document and must not be
  // taken for F13.
  d.store.setNumber(key, 105);
  EXPECT_EQ(HotkeyConfig::load(d.store, key, fallback), fallback);  // not text
  d.store.setBoolean(key, true);
  EXPECT_EQ(HotkeyConfig::load(d.store, key, fallback), fallback);

  // Each document is rejected as a whole; no part of it is mixed with the fallback. Two known
  // binding kinds side by side are ambiguous and refused. The key code 4294967296 is 2^32, one
  // more than 32 bits can hold, so cutting it down would wrongly give key 0.
  const char* documents[] = {
      "hello",
      "[]",
      R"({"binding":{"function":{"_0":105}}})",                                        // no mode
      R"({"mode":"toggle"})",                                                          // no binding
      R"({"binding":{"function":{"_0":105}},"mode":"Hold"})",                          // mode's case
      R"({"binding":{"function":{"_0":105},"chord":{"keyCode":1,"modifiers":0,"label":"x"}},"mode":"hold"})",
      R"({"binding":{},"mode":"hold"})",
      R"({"binding":{"other":{"_0":105}},"mode":"hold"})",
      R"({"binding":{"function":{"_0":99}},"mode":"hold"})",                           // no such key
      R"({"binding":{"function":{"_0":"105"}},"mode":"hold"})",
      R"({"binding":{"function":{"_0":105.5}},"mode":"hold"})",
      R"({"binding":{"modifier":{"_0":"shift"}},"mode":"hold"})",
      R"({"binding":{"chord":{"keyCode":1,"modifiers":2304}},"mode":"toggle"})",       // no label
      R"({"binding":{"chord":{"keyCode":-1,"modifiers":2304,"label":"x"}},"mode":"toggle"})",
      R"({"binding":{"chord":{"keyCode":4294967296,"modifiers":2304,"label":"x"}},"mode":"toggle"})",
      R"({"binding":{"chord":{"keyCode":1,"modifiers":2304,"label":7}},"mode":"toggle"})",
      R"({"binding":"function","mode":"toggle"})",
  };
  for (const char* doc : documents) {
    d.store.setString(key, doc);
    EXPECT_EQ(HotkeyConfig::load(d.store, key, fallback), fallback) << doc;
  }
}

TEST(HotkeyConfig, ReadersAcceptAnyKeyOrderSpacingAndExtraMembers) {
  // Extra members are ignored at each level, even an unknown kind beside the known one in the
  // binding. That differs from two known kinds together, which are refused.
  const auto f17 = HotkeyConfig::fromJson(R"( { "mode" : "hold", "extra": 1,
      "binding" : { "function" : { "_0" : 64, "x": true }, "unknown": {} } } )");
  ASSERT_TRUE(f17);
  EXPECT_EQ(*f17, (HotkeyConfig{Binding::function(FunctionKey::f17), Mode::hold}));
  // Both ends of the number range are accepted: key code 0 and the largest 32-bit value for the
  // modifiers.
  const auto chord = HotkeyConfig::fromJson(R"({"binding":{"chord":{"label":"L","modifiers":4294967295,"keyCode":0}},"mode":"toggle"})");
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->binding.chordValue().modifiers, 4294967295u);
}

TEST(HotkeyConfig, LabelsAndWhatEachBindingSupports) {
  struct Case {
    Binding binding;
    std::string label;
    std::string display;
    // The expected answer for both usesEventTap() and supportsHoldMode(). It is true for fn and
    // the function keys and false for chords, so a chord cannot be held.
    bool eventTap;
  };
  const Case cases[] = {
      {Binding::modifier(ModifierKey::fn), "fn", "fn", true},
      {Binding::function(FunctionKey::f13), "F13", "F13", true},
      {Binding::function(FunctionKey::f19), "F19", "F19", true},
      {kCtrlAltN.binding, "\u2303\u2325N", "Ctrl+Alt+N", false},
      {HotkeyConfig::speakDefault().binding, "Option+Cmd+S", "Alt+Super+S", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.binding.label(), c.label);
    EXPECT_EQ(c.binding.displayLabel(), c.display);
    EXPECT_EQ(c.binding.usesEventTap(), c.eventTap);
    EXPECT_EQ(c.binding.supportsHoldMode(), c.eventTap);
  }
  // The label takes part in equality.
  EXPECT_NE(Binding::chord(1, 0x900, "a"), Binding::chord(1, 0x900, "b"));
}

TEST(HotkeyConfig, FunctionKeysByStoredCodeAndXkbName) {
  // The codes are listed from F13 to F19 and do not rise with the key number, so the position
  // gives the name: index 4 holds 64, which is F17.
  const std::uint32_t codes[] = {105, 107, 113, 106, 64, 79, 80};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto key = functionKeyFromCode(codes[i]);
    ASSERT_TRUE(key);
    EXPECT_EQ(row(*key).label, "F" + std::to_string(13 + i));
    EXPECT_EQ(row(*key).xkbName, "FK" + std::to_string(13 + i));
  }
  EXPECT_FALSE(functionKeyFromCode(99));
  // The low 32 bits of this value are 105, so a lookup that narrowed it first would wrongly return
  // F13.
  EXPECT_FALSE(functionKeyFromCode(105ull + (1ull << 32)));
}

}  // namespace
}  // namespace murla::keys
