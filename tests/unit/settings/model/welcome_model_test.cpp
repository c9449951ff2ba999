#include "settings/model/welcome_model.h"

#include "core/json.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "platform/dispatch.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace murla::settings {
namespace {

// The state model uses the same path as ServiceState, so a test can prepare the state there before
// building this and read it back afterwards. Nothing here creates dir; the controller has to do
// that before a cache file can appear in it.
struct Model {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("wm-" + std::to_string(::getpid()));
  std::shared_ptr<VoicePreviewController> preview =
      std::make_shared<VoicePreviewController>(VoicePreviewController::makeSynthesisQueue(), dir.string());
  std::shared_ptr<ports::StateModel> state =
      std::make_shared<test_support::StoreStateModel>(std::make_shared<FileStateStore>(ServiceState::path()));
  std::vector<std::function<void()>> ends;
  Model() {
    preview->setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      std::ofstream(path, std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
    });
    preview->setPlayer([this](const std::string&, std::function<void()> ended) { ends.push_back(ended); });
  }
  ~Model() { std::filesystem::remove_all(dir); }
};

// Four voices are offered. A current voice outside them is put in front as a fifth row, so that
// the picker can show it: "bm_george" has a label of its own, while the unknown "Kore" is shown by
// its id.
TEST(WelcomeViewModel, PickerListsTheChosenVoiceFirstWhenItIsNotOffered) {
  Model m;
  WelcomeViewModel offered(m.preview, m.state, "bf_emma");
  ASSERT_EQ(offered.pickerItems().size(), 4u);
  EXPECT_EQ(offered.pickerItems()[0], (WelcomeViewModel::PickerItem{"af_heart", "Heart (warm American female)"}));
  WelcomeViewModel george(m.preview, m.state, "bm_george");
  ASSERT_EQ(george.pickerItems().size(), 5u);
  EXPECT_EQ(george.pickerItems()[0], (WelcomeViewModel::PickerItem{"bm_george", "George (British male)"}));
  WelcomeViewModel unknown(m.preview, m.state, "Kore");
  EXPECT_EQ(unknown.pickerItems()[0], (WelcomeViewModel::PickerItem{"Kore", "Kore (current voice)"}));
}

TEST(WelcomeViewModel, HearPlaysAtTheStateSpeedAndSetVoiceLeavesSpeedAndSample) {
  std::filesystem::create_directories(std::filesystem::path(ServiceState::path()).parent_path());
  // Written before the view model exists, and different from the usual speed of 1, so that the
  // cache name ending in "@1.25.wav" proves where the speed came from.
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["speed"] = 1.25; }));
  Model m;
  WelcomeViewModel vm(m.preview, m.state, "af_heart");
  std::vector<WelcomeViewModel::Phase::Kind> phases;
  // The observer is told the current phase on registering, which is why the expected list starts
  // with idle before loading.
  vm.observePhase([&](const WelcomeViewModel::Phase& p) { phases.push_back(p.kind); });
  vm.hearOrStop();
  EXPECT_EQ(vm.phase().kind, WelcomeViewModel::Phase::Kind::loading);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return vm.phase().kind == WelcomeViewModel::Phase::Kind::playing; }));
  EXPECT_TRUE(std::filesystem::exists(m.dir / "af_heart@1.25.wav"));
  // Changing the voice in the middle of a sample must not stop it, nor start the new voice: the
  // phase stays playing and the list below has no second loading.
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
