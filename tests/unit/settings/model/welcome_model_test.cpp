#include "settings/model/welcome_hotkey_copy.h"
#include "settings/model/welcome_model.h"

#include "core/json.h"
#include "core/service_state.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

struct Model {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("wm-" + std::to_string(::getpid()));
  std::shared_ptr<VoicePreviewController> preview = std::make_shared<VoicePreviewController>(dir.string());
  std::vector<std::function<void()>> ends;
  Model() {
    preview->setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      std::ofstream(path, std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
    });
    preview->setPlayer([this](const std::string&, std::function<void()> ended) { ends.push_back(ended); });
  }
  ~Model() { std::filesystem::remove_all(dir); }
};

TEST(WelcomeViewModel, PickerListsTheChosenVoiceFirstWhenItIsNotOffered) {
  Model m;
  WelcomeViewModel offered(m.preview, "bf_emma");
  ASSERT_EQ(offered.pickerItems().size(), 4u);
  EXPECT_EQ(offered.pickerItems()[0], (WelcomeViewModel::PickerItem{"af_heart", "Heart (warm American female)"}));
  WelcomeViewModel george(m.preview, "bm_george");
  ASSERT_EQ(george.pickerItems().size(), 5u);
  EXPECT_EQ(george.pickerItems()[0], (WelcomeViewModel::PickerItem{"bm_george", "George (British male)"}));
  WelcomeViewModel unknown(m.preview, "Kore");
  EXPECT_EQ(unknown.pickerItems()[0], (WelcomeViewModel::PickerItem{"Kore", "Kore (current voice)"}));
}

TEST(WelcomeViewModel, HearPlaysAtTheStateSpeedAndSetVoiceLeavesSpeedAndSample) {
  std::filesystem::create_directories(std::filesystem::path(ServiceState::path()).parent_path());
  ASSERT_TRUE(ServiceState::update([](Json& obj) { obj["speed"] = 1.25; }));
  Model m;
  WelcomeViewModel vm(m.preview, "af_heart");
  std::vector<WelcomeViewModel::Phase::Kind> phases;
  vm.observePhase([&](const WelcomeViewModel::Phase& p) { phases.push_back(p.kind); });
  vm.hearOrStop();
  EXPECT_EQ(vm.phase().kind, WelcomeViewModel::Phase::Kind::loading);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return vm.phase().kind == WelcomeViewModel::Phase::Kind::playing; }));
  EXPECT_TRUE(std::filesystem::exists(m.dir / "af_heart@1.25.wav"));
  vm.setVoice("bf_emma");
  EXPECT_EQ(vm.voiceId(), "bf_emma");
  EXPECT_EQ(vm.phase().kind, WelcomeViewModel::Phase::Kind::playing);
  EXPECT_EQ(ServiceState::read().voice, "bf_emma");
  EXPECT_EQ(ServiceState::read().speed, 1.25);
  vm.hearOrStop();  // stops
  EXPECT_EQ(vm.phase().kind, WelcomeViewModel::Phase::Kind::idle);
  const std::vector<WelcomeViewModel::Phase::Kind> want{
      WelcomeViewModel::Phase::Kind::idle, WelcomeViewModel::Phase::Kind::loading,
      WelcomeViewModel::Phase::Kind::playing, WelcomeViewModel::Phase::Kind::idle};
  EXPECT_EQ(phases, want);
}

}  // namespace
}  // namespace murla::settings
