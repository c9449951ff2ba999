#include "settings/model/welcome_hotkey_copy.h"

#include "core/user_defaults.h"

#include <gtest/gtest.h>

namespace murla::settings {
namespace {

using dictation::Binding;
using dictation::FunctionKey;
using dictation::HotkeyConfig;
using dictation::Mode;

TEST(WelcomeHotkeyCopy, GlyphifyReplacesWholeWordsOnly) {
  const std::pair<const char*, const char*> rows[] = {
      {"Option+Cmd+S", "\u2325\u2318S"},
      {"Control+Shift+D", "\u2303\u21E7D"},
      {"Ctrl+Alt+Cmd+K", "\u2303\u2325\u2318K"},
      {"Option+Space", "\u2325Space"},
      {"\u2303\u2325D", "\u2303\u2325D"},
      {"fn", "fn"},
      {"F13", "F13"},
      {"Cmd", "Cmd"},
      {"cmd+shift+k", "cmdshiftk"},
      {"+Cmd+S+", "\u2318S"},
      {" Cmd+S", " CmdS"},
      {"\u21E7\u2318+", "\u21E7\u2318+"},  // a recorded chord on the "+" key keeps its key
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(WelcomeHotkeyCopy::glyphify(in), out) << in;
}

TEST(WelcomeHotkeyCopy, SpeakLabelAndInstructions) {
  EXPECT_EQ(WelcomeHotkeyCopy::speakLabel(HotkeyConfig::speakDefault()), "\u2325\u2318S");
  EXPECT_EQ(WelcomeHotkeyCopy::speakLabel({Binding::chord(2, 0, "\u2303\u2325D"), Mode::toggle}), "\u2303\u2325D");
  const std::string toggle = WelcomeHotkeyCopy::dictationInstruction(HotkeyConfig::defaultConfig());
  EXPECT_EQ(toggle,
            "Tap fn to start dictating, talk, tap again to stop and paste. (Prefer hold-to-talk? Switch modes in "
            "Settings.)");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction({Binding::function(FunctionKey::f13), Mode::hold}),
            "Hold F13 and talk. Release to paste.");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction({Binding::chord(2, 0x900, "Option+Cmd+D"), Mode::hold}),
            "Hold Option+Cmd+D and talk. Release to paste.");
}

TEST(WelcomeHotkeyCopy, StoredKeysAreReadEveryTime) {
  UserDefaults defaults{""};
  ports::UserDefaultsStore store{defaults};
  EXPECT_EQ(WelcomeHotkeyCopy::speakShortcut(store), "\u2325\u2318S");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationShortcut(store), "fn");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction(store).rfind("Tap fn to start", 0), 0u);
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.save(store);
  EXPECT_EQ(WelcomeHotkeyCopy::dictationShortcut(store), "F13");
  EXPECT_EQ(WelcomeHotkeyCopy::dictationInstruction(store), "Hold F13 and talk. Release to paste.");
}

}  // namespace
}  // namespace murla::settings
