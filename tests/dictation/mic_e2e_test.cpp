// The microphone through a real sound server (tests/audio/with-mic.sh with
// MIC_SIGNAL=ramp: sample n of what the microphone hears holds n modulo
// 65536): a recording is 16 kHz mono 16-bit audio without a gap or a
// repeat, the next recording reuses the open device and holds none of the
// first one's audio, and the length cap keeps exactly its 60 s (here scaled
// down) for the owner. Without an input device, starting fails at once with
// a message about the microphone; against a sound server that hangs, it
// gives up within its limit (tests/dictation/with-stalled-server.sh). The
// setup list's microphone row says which of the two the sound server has.
#include "dictation/model/mic_capture.h"
#include "dictation/model/setup_facts.h"
#include "platform/sound_server.h"

#include "core/user_defaults.h"
#include "platform/audio_input.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace murla::dictation {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint16_t> samples(const std::string& pcm) {
  std::vector<std::uint16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                        static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
  return out;
}

// Places where the ramp does not go on by one.
int breaks(const std::vector<std::uint16_t>& s) {
  int n = 0;
  for (std::size_t i = 1; i < s.size(); ++i) n += static_cast<std::uint16_t>(s[i] - s[i - 1]) != 1;
  return n;
}

class RealMicrophone : public ::testing::Test {
 protected:
  MicCapture::Options options() {
    MicCapture::Options o;
    o.defaults = &store_;
    o.input = [this] {
      ++opened_;
      return platform::AudioInput::openDefault();
    };
    return o;
  }
  std::atomic<int> opened_{0};
  UserDefaults defaults_{""};
  ports::UserDefaultsStore store_{defaults_};
};

TEST_F(RealMicrophone, RecordingsHoldTheirOwnUnbrokenAudio) {
  MicCapture mic(options());
  ASSERT_FALSE(mic.start());
  std::this_thread::sleep_for(700ms);
  const std::string first = mic.stop();
  std::this_thread::sleep_for(300ms);  // heard while open, not recording
  ASSERT_FALSE(mic.start());
  std::this_thread::sleep_for(500ms);
  const std::string second = mic.stop();

  EXPECT_EQ(opened_, 1);  // the second recording used the open device
  ASSERT_EQ(first.size() % 2, 0u);
  const auto a = samples(first);
  const auto b = samples(second);
  // At least half of what was asked for arrived, on a loaded machine too.
  ASSERT_GT(a.size(), 16000u * 7 / 20);
  ASSERT_GT(b.size(), 16000u * 5 / 20);
  EXPECT_EQ(breaks(a), 0);
  EXPECT_EQ(breaks(b), 0);
  // The second starts after the first ended, past the 300 ms between them.
  const std::uint16_t ahead = static_cast<std::uint16_t>(b.front() - a.back());
  EXPECT_GT(ahead, 1600);
  EXPECT_LT(ahead, 32768);
}

TEST_F(RealMicrophone, TheLengthCapKeepsItsAudioForTheOwner) {
  MicCapture::Options o = options();
  o.lengthCapFrames = 8000;  // half a second stands in for 60
  MicCapture mic(o);
  bool capped = false;
  mic.onLengthCap = [&] { capped = true; };
  ASSERT_FALSE(mic.start());
  ASSERT_TRUE(platform::runMainLoopFor(20, [&] { return capped; }));
  std::this_thread::sleep_for(200ms);  // more audio arrives: not kept
  const auto s = samples(mic.stop());
  EXPECT_EQ(s.size(), 8000u);
  EXPECT_EQ(breaks(s), 0);
}

TEST_F(RealMicrophone, TheSetupListSaysTheMicrophoneRecords) {
  const SetupFact records{true, "The sound server's default input records"};
  EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return SetupFacts::microphone() == records; }))
      << SetupFacts::microphone().text;
}

TEST(NoMicrophone, StartingFailsAtOnceNamingTheMicrophone) {
  if (!std::getenv("MURLA_EXPECT_NO_MICROPHONE")) GTEST_SKIP() << "runs with a sound server but no input";
  auto input = platform::AudioInput::openDefault(2s);
  const auto started = std::chrono::steady_clock::now();
  const auto why = input->start([](std::string_view) {});
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("microphone"), std::string::npos) << *why;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(NoMicrophone, TheSetupListSaysNoneWasFound) {
  if (!std::getenv("MURLA_EXPECT_NO_MICROPHONE")) GTEST_SKIP() << "runs with a sound server but no input";
  EXPECT_FALSE(SetupFacts::microphone().ok);  // asked now, answered later
  const SetupFact none{false, "No microphone found: connect one or choose it in the desktop's sound settings"};
  EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return SetupFacts::microphone() == none; }))
      << SetupFacts::microphone().text;
}

TEST(StalledSoundServer, StartingGivesUpInTimeNamingTheMicrophone) {
  if (!std::getenv("MURLA_EXPECT_STALLED_SERVER")) GTEST_SKIP() << "runs against a sound server that hangs";
  UserDefaults defaults("");
  ports::UserDefaultsStore store(defaults);
  MicCapture::Options o;
  o.defaults = &store;
  o.input = [] { return platform::AudioInput::openDefault(1s); };
  MicCapture mic(o);
  const auto started = std::chrono::steady_clock::now();
  const auto error = mic.start();
  // The limit bounds the whole call, the closing of what was not opened
  // included.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(error);
  EXPECT_NE(error->description().find("microphone"), std::string::npos) << error->description();
  EXPECT_FALSE(mic.isWarm());
}

}  // namespace
}  // namespace murla::dictation

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // As the program does: made here, kept to the end.
  murla::platform::SoundServer::useQueue(murla::platform::SoundServer::makeQueue());
  murla::dictation::SetupFacts::useQueue(murla::dictation::SetupFacts::makeQueue());
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Like the service, leave without running the sound library's teardown.
  std::fflush(nullptr);
  std::_Exit(status);
}
