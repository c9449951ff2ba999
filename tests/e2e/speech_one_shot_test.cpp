// Real speech through the one-shot Kokoro engine as the program ships it:
// the runner and script from the resources (companion/), python3, and
// espeak-ng where the Kokoro voices are not installed. Checks the WAVs
// themselves: format, sound, and that text length, speed and voice show.
#include "core/json.h"
#include "core/unix_socket.h"
#include "platform/paths.h"
#include "speech/kokoro_process_engine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <vector>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;

struct Wav {
  bool opened = false;
  int format = 0;
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;

  double seconds() const { return rate ? static_cast<double>(samples.size()) / channels / rate : 0; }
  double rms() const {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
  }
};

Wav readWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.opened = true;
  w.format = info.format;
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

const char* kShort = "Hello there.";
const char* kParagraph =
    "The parser now reads the whole record before it hands it on, so a partial line is kept for the next "
    "read. Nothing else changed in this step. The tests pass again, and the build is green on every machine.";

class RealVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::tempDir() + "speech-e2e";
    fs::create_directories(dir_);
    ASSERT_TRUE(engine_.readiness().isReady()) << engine_.readiness().describe();
  }

  Wav speak(const std::string& text, const std::string& voice, double speed, const std::string& name) {
    const std::string out = dir_ + "/" + name + ".wav";
    int chunks = 0;
    engine_.synthesize(text, SpeechConfig(VoiceID(VoiceID::Namespace::kokoro, voice), speed), SynthesisSink::file(out),
                       Chunking::combined, [&](const SynthChunk& c) { chunks += c.url == out; });
    EXPECT_EQ(chunks, 1);
    return readWav(out);
  }

  KokoroProcessEngine engine_;  // default: the script and runner of the resources
  std::string dir_;
};

TEST_F(RealVoice, SpeaksAValidWavThatGrowsWithTheText) {
  const Wav shortWav = speak(kShort, "af_heart", 1.0, "short");
  const Wav longWav = speak(kParagraph, "af_heart", 1.0, "long");
  for (const Wav* w : {&shortWav, &longWav}) {
    ASSERT_TRUE(w->opened);
    EXPECT_EQ(w->format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
    EXPECT_EQ(w->format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(w->channels, 1);
    EXPECT_GE(w->rate, 16000);
    EXPECT_GT(w->rms(), 0.01) << "silent audio";
  }
  EXPECT_GT(shortWav.seconds(), 0.3);
  EXPECT_GT(longWav.seconds(), 4 * shortWav.seconds());
}

TEST_F(RealVoice, SpeedAndVoiceAreAudible) {
  const Wav normal = speak(kParagraph, "af_heart", 1.0, "normal");
  const Wav fast = speak(kParagraph, "af_heart", 2.0, "fast");
  EXPECT_LT(fast.seconds(), 0.75 * normal.seconds());
  const Wav male = speak(kParagraph, "am_adam", 1.0, "male");
  const Wav british = speak(kParagraph, "bf_emma", 1.0, "british");
  EXPECT_NE(male.samples, normal.samples);
  EXPECT_NE(british.samples, normal.samples);
  EXPECT_NE(british.samples, male.samples);
}

TEST_F(RealVoice, StreamingRunHandsTheWavToTheService) {
  const std::string sock = dir_ + "/svc.sock";
  const int listener = bindUnixSocket(sock);
  ASSERT_GE(listener, 0);
  // Written once the run has ended, however it ended: the test waits for the
  // script's call or the run's end, whichever comes first, since on a loaded
  // machine the script can take many times its usual while to start.
  const int ended = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(ended, 0);
  engine_.setStreamingContext(KokoroStreamingContext{sock, "nowplaying", 80, true, "a snippet"});
  const std::string out = dir_ + "/played.wav";
  auto run = std::async(std::launch::async, [&] {
    struct Signal {
      int fd;
      ~Signal() {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      }
    } signal{ended};
    engine_.synthesize(kShort, SpeechConfig(VoiceID(VoiceID::Namespace::kokoro, "af_heart")),
                       SynthesisSink::file(out), Chunking::streaming, {});
  });
  // Ten minutes only guard against a hang: the engine ends a run of this
  // text after about two.
  pollfd p[2] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
  int ready;
  while ((ready = ::poll(p, 2, 600'000)) < 0 && errno == EINTR) {
  }
  EXPECT_GT(ready, 0) << "neither a call nor the run's end in ten minutes";
  if (ready == 0) engine_.cancelCurrent();
  // The script calls before it exits: a call that came is queued by now.
  if (!(p[0].revents & POLLIN)) ::poll(p, 1, 0);
  std::string line;
  if (p[0].revents & POLLIN) {
    const int client = acceptUnixClient(listener);
    EXPECT_GE(client, 0);
    char buffer[4096];
    for (ssize_t n; client >= 0 && line.find('\n') == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0;)
      line.append(buffer, static_cast<std::size_t>(n));
    if (client >= 0) ::close(client);
  }
  ::close(listener);
  EXPECT_NO_THROW(run.get());  // a failed run says why here
  ::close(ended);
  ASSERT_TRUE(p[0].revents & POLLIN) << "the run ended without calling the service";
  const Json command = Json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(command.value("cmd", ""), "play");
  EXPECT_EQ(command.value("proto", 0), 1);
  EXPECT_EQ(command.value("wav", ""), out);
  EXPECT_EQ(command.value("snippet", ""), "a snippet");
  EXPECT_TRUE(readWav(out).opened);
}

}  // namespace
}  // namespace murla::speech
