// Where the outputs play: silent while no sound server has answered, said
// once with its cause; asked again when a chunk opens, at most every few
// seconds; and the server's side once the server answers with an output,
// for new outputs and for silent ones already playing (which keep time when
// the server's side cannot take them after all). The server's answers come
// from a question of the test's own; no server runs in the unit tests'
// scratch home.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/sound_server.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murla {
namespace {

using platform::AudioOutput;
using platform::SoundServer;
using platform::SoundServerAnswer;
using Backend = AudioOutput::Backend;

class AudioOutputBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SoundServer::_test_setQuestion([this] {
      ++asked;
      SoundServerAnswer answer;
      if (serverThere) {
        answer.reachable = true;
        answer.outputs = 1;
        answer.server = "unix:/test/pulse/native";
      } else {
        answer.cause = "no sound server is running (Connection refused)";
      }
      return answer;
    });
    // A watch lasts as long as the process: one, into storage that does too.
    static bool watching = false;
    if (!watching) {
      watching = true;
      AudioOutput::watchBackend(
          [](Backend backend, const std::string& detail) { toldSoFar().emplace_back(backend, detail); });
    }
    toldSoFar().clear();
  }
  void TearDown() override { SoundServer::_test_setQuestion(nullptr); }

  static std::vector<std::pair<Backend, std::string>>& toldSoFar() {
    static std::vector<std::pair<Backend, std::string>> told;
    return told;
  }

  std::atomic<int> asked{0};
  std::atomic<bool> serverThere{false};
  std::vector<std::pair<Backend, std::string>>& told = toldSoFar();
};

TEST_F(AudioOutputBackendTest, SilentWhileNoServerAnswersSaidOnceWithItsCauseAndAskedAgainLater) {
  EXPECT_TRUE(told.empty()) << "nothing is settled before the server answers";
  EXPECT_EQ(AudioOutput::backend(), Backend::silent);
  EXPECT_FALSE(AudioOutput::silentCause());
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return !told.empty(); }));
  const std::string cause = "no sound server is running (Connection refused)";
  ASSERT_EQ(told, (std::vector<std::pair<Backend, std::string>>{{Backend::silent, cause}}));
  EXPECT_EQ(AudioOutput::silentCause(), cause);
  EXPECT_EQ(asked.load(), 1);

  // A chunk that opens at once asks nothing new; one a few seconds later does.
  const std::string tone = queue_test::tone("backend-tone.wav", 0.3);
  auto soon = AudioOutput::open(tone);
  ASSERT_TRUE(soon);
  ASSERT_TRUE(soon->play());
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(asked.load(), 1);
  platform::runMainLoopFor(platform::SoundServer::kAskAgainAfter.count() / 1000.0 + 0.3);
  auto later = AudioOutput::open(tone);
  ASSERT_TRUE(later);
  EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return asked.load() == 2; }));
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(told.size(), 1u) << "still silent: said once";
}

TEST_F(AudioOutputBackendTest, AServerThatAnswersLaterTakesNewOutputsAndTheSilentOnesKeepTimeIfItCannot) {
  EXPECT_EQ(AudioOutput::backend(), Backend::silent);
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return SoundServer::known().has_value(); }));
  // A chunk playing silently when the server comes.
  auto playing = AudioOutput::open(queue_test::tone("backend-long.wav", 1.5));
  ASSERT_TRUE(playing);
  std::optional<bool> finished;
  playing->setOnFinished([&](bool ok) { finished = ok; });
  ASSERT_TRUE(playing->play());

  serverThere = true;
  SoundServer::ask(platform::Millis(0));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return !told.empty() && told.back().first == Backend::sink; }));
  EXPECT_EQ(told.back(), (std::pair<Backend, std::string>{Backend::sink, "unix:/test/pulse/native"}));
  const std::size_t toldThen = told.size();
  EXPECT_EQ(AudioOutput::backend(), Backend::sink);
  EXPECT_FALSE(AudioOutput::silentCause());

  // New outputs go to the server's side, which here finds no server to
  // play into and says so (a silent output would play): play() returns
  // before the stream is tried, and the output is then told it did not
  // start and ends unsuccessfully.
  auto fresh = AudioOutput::open(queue_test::tone("backend-fresh.wav", 0.3));
  ASSERT_TRUE(fresh);
  std::optional<bool> freshStarted;
  std::optional<bool> freshFinished;
  fresh->setOnStarted([&](bool ok) { freshStarted = ok; });
  fresh->setOnFinished([&](bool ok) { freshFinished = ok; });
  EXPECT_TRUE(fresh->play());

  // The one that was playing could not move: it keeps time to its end.
  EXPECT_TRUE(playing->isPlaying());

  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return freshFinished.has_value(); }));
  EXPECT_EQ(freshStarted, false);
  EXPECT_EQ(freshFinished, false);
  EXPECT_NE(fresh->playError().find("sound server"), std::string::npos) << fresh->playError();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return finished.has_value(); }));
  EXPECT_TRUE(*finished);
  EXPECT_DOUBLE_EQ(playing->currentTime(), 0.0);

  // Once chosen, the server stays: a later answer without it changes nothing.
  serverThere = false;
  SoundServer::ask(platform::Millis(0));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return asked.load() == 3; }));
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(AudioOutput::backend(), Backend::sink);
  EXPECT_EQ(told.size(), toldThen);
}

}  // namespace
}  // namespace murla
