/*
 * Checks the words with which the welcome window explains the speak and dictation keys. A key
 * configuration, given directly or read from the defaults store, becomes a label, and the label
 * goes into an instruction that depends on whether the key toggles or is held. The talk section
 * combines this with the facts about hearing and the recognizer, and puts the reason in place of
 * the instruction where something is lacking.
 */
#include "settings/model/welcome_hotkey_copy.h"

#include "core/user_defaults.h"

#include <gtest/gtest.h>

namespace murla::settings {
namespace {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;

TEST(WelcomeHotkeyCopy, ChordsReadAsTheMenuAndPickerNameThem) {
  // Whatever form the stored label has (words, recorded glyphs), the chip
  // names the chord by its key and modifiers in Linux words.
  const std::pair<HotkeyConfig, const char*> rows[] = {
      {HotkeyConfig::speakDefault(), "Alt+Super+S"},
      {{Binding::chord(1, 0x900, "\u2325\u2318S"), Mode::toggle}, "Alt+Super+S"},
      {{Binding::chord(2, 0x1200, "Control+Shift+D"), Mode::toggle}, "Ctrl+Shift+D"},
      {{Binding::chord(2, 0x1800, "\u2303\u2325D"), Mode::toggle}, "Ctrl+Alt+D"},
      {{Binding::chord(49, 0x300, "\u21E7\u2318Space"), Mode::toggle}, "Super+Shift+Space"},
      {{Binding::function(FunctionKey::f13), Mode::hold}, "F13"},
      {HotkeyConfig::fnKey(), "fn"},
  };
  for (const auto& [config, label] : rows) EXPECT_EQ(WelcomeHotkeyCopy::speakLabel(config), label) << label;
  // A second pass over the same rows makes sure that no modifier glyph, and neither "Cmd" nor
  // "Option", slips from the stored label into the text.
  for (const auto& [config, label] : rows) {
    const std::string s = WelcomeHotkeyCopy::speakLabel(config);
    for (const char* glyph : {"\u2303", "\u2325", "\u21E7", "\u2318", "Cmd", "Option"})
      EXPECT_EQ(s.find(glyph), std::string::npos) << s;
  }
}

TEST(WelcomeHotkeyCopy, Instructions) {
  const std::string toggle = WelcomeHotkeyCopy::dictationInstruction(HotkeyConfig::defaultConfig());
  EXPECT_EQ(toggle,
            "Tap Alt+Super+D to start dictating, talk, tap again to stop and paste. (Prefer hold-to-talk? Switch "
            "modes in Settings.)");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction({Binding::function(FunctionKey::f13), Mode::hold}),
            "Hold F13 and talk. Release to paste.");
  // The same chord as the default, but held: the mode picks the sentence, and the stored
  // "Option+Cmd+D" still reads as Alt+Super+D.
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction({Binding::chord(2, 0x900, "Option+Cmd+D"), Mode::hold}),
            "Hold Alt+Super+D and talk. Release to paste.");
}

// The talk section follows what dictation stands on: a key that is not heard
// says why and what to do instead of how to use it, and a missing whisper-cli
// is said with how to get it instead of where the model comes from.
TEST(WelcomeHotkeyCopy, TheTalkSectionFollowsTheFacts) {
  // With both facts in order, the section shows the instruction and the download hint; the texts
  // of the facts do not appear, and the model size is put in as it stands.
  ports::DictationSetup ready;
  ready.hearing = {true, "Alt+Super+D is heard in every window"};
  ready.recognizer = {true, "whisper-cli found: /usr/local/bin/whisper-cli"};
  ready.modelSize = "about 466 MiB";
  EXPECT_EQ(WelcomeHotkeyCopy::talk(HotkeyConfig::defaultConfig(), ready),
            (WelcomeHotkeyCopy::Talk{
                "Alt+Super+D",
                "Tap Alt+Super+D to start dictating, talk, tap again to stop and paste. (Prefer hold-to-talk? Switch "
                "modes in Settings.)",
                "First time only: open the tray's Dictation menu and choose Download model (about 466 MiB). Runs "
                "fully on-device after that."}));
  ports::DictationSetup lacking = ready;
  lacking.hearing = {false, "The fn key cannot be seen on Linux; choose another key"};
  lacking.recognizer = {false, "whisper-cli is not installed: build it from whisper.cpp"};
  const WelcomeHotkeyCopy::Talk t = WelcomeHotkeyCopy::talk(HotkeyConfig::fnKey(), lacking);
  // The chip goes on naming the chosen key even though it cannot be heard. Both reasons are given
  // without a full stop, and the section adds one to each.
  EXPECT_EQ(t.keyChip, "fn");
  EXPECT_EQ(t.keyLine, "The fn key cannot be seen on Linux; choose another key.");
  EXPECT_EQ(t.setupLine, "whisper-cli is not installed: build it from whisper.cpp.");
}

TEST(WelcomeHotkeyCopy, StoredKeysAreReadEveryTime) {
  UserDefaults defaults{""};
  ports::UserDefaultsStore store{defaults};
  // Nothing has been saved yet, so both shortcuts come from the default configurations.
  EXPECT_EQ(WelcomeHotkeyCopy::speakShortcut(store), "Alt+Super+S");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationShortcut(store), "Alt+Super+D");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction(store).rfind("Tap Alt+Super+D to start", 0), 0u);
  // Saved without a key name, the configuration goes to dictation; the speak shortcut needs its
  // own storage key, as below. The next calls must show the new key, so a label kept from the
  // first reading would fail.
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.save(store);
  EXPECT_EQ(WelcomeHotkeyCopy::dictationShortcut(store), "F13");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction(store), "Hold F13 and talk. Release to paste.");
  HotkeyConfig{Binding::chord(1, 0x1100, "\u2303\u2318S"), Mode::toggle}.save(store, HotkeyConfig::speakStorageKey);
  EXPECT_EQ(WelcomeHotkeyCopy::speakShortcut(store), "Ctrl+Super+S");
}

}  // namespace
}  // namespace murla::settings
