#pragma once
// The audio queue on the silent output, with its start, end and idle events
// recorded, and short tone WAVs to play through it.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/now_playing_snapshot.h"
#include "selftest/playback_suites_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace murla::queue_test {

inline std::string tempPath(const std::string& name) { return platform::tempDir() + name; }

// A short tone WAV in the temporary folder.
inline std::string tone(const std::string& name, double seconds, double hz = 440) {
  std::vector<float> samples(static_cast<size_t>(seconds * 24000));
  for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.5f * std::sin(2 * M_PI * hz * n / 24000.0);
  const std::string path = tempPath(name);
  EXPECT_TRUE(selftest::playback_fixtures::writeFloatWav(path, samples, 24000));
  return path;
}

// Cuts a mono float WAV of `allFrames` frames down to its first `frames`
// (the header stays as it was, promising more).
inline void cutFloatWav(const std::string& path, std::int64_t frames, std::int64_t allFrames) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  const std::int64_t header = size - allFrames * static_cast<std::int64_t>(sizeof(float));
  ASSERT_EQ(::truncate(path.c_str(), header + frames * static_cast<std::int64_t>(sizeof(float))), 0);
}

inline AudioChunk chunkFor(const std::string& path, const std::string& session = "s", bool ephemeral = false) {
  AudioChunk c;
  c.url = path;
  c.text = "text";
  c.title = "title";
  c.artist = "artist";
  c.sessionId = session;
  c.messageId = "m-" + std::filesystem::path(path).stem().string();
  c.ephemeral = ephemeral;
  return c;
}

// While it lives, playback positions and now-playing pacing read a clock that
// moves only when the test moves it (platform::uptimeSeconds), so that what
// they report does not depend on how busy the machine is. The queue's own
// timers still run in real time.
class ManualClock {
 public:
  ManualClock() { platform::_test_setUptimeClock(&read); }
  ~ManualClock() { platform::_test_setUptimeClock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  static double read() { return now_.load(); }
  static inline std::atomic<double> now_{1000.0};
};

// While it lives (or until release()), outputs decode no file past its head.
class DecodingHeld {
 public:
  DecodingHeld() { platform::AudioOutput::_test_holdDecoding(true); }
  ~DecodingHeld() { release(); }
  DecodingHeld(const DecodingHeld&) = delete;
  DecodingHeld& operator=(const DecodingHeld&) = delete;
  void release() { platform::AudioOutput::_test_holdDecoding(false); }
};

class PlaybackQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
    queue = AudioQueue::create();
    queue->setSnapshotWriter(
        std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(), tempPath("np.json")));
    queue->onChunkStart = [this](const AudioChunk& c, std::int64_t i, std::int64_t n) {
      events.push_back("start " + std::filesystem::path(c.url).filename().string() + " " + std::to_string(i) + "/" +
                       std::to_string(n));
    };
    queue->onChunkEnd = [this] { events.push_back("end"); };
    queue->onIdle = [this] { events.push_back("idle"); };
    // Counted here rather than run: a give-back left scheduled on the shared
    // pool would outlive the test.
    defaultGiveBack = std::exchange(queue->afterPlayingQuiet, [this] { ++gaveBack; });
  }
  bool runUntilIdle(double seconds) {
    return platform::runMainLoopFor(seconds, [this] { return !events.empty() && events.back() == "idle"; });
  }
  std::shared_ptr<AudioQueue> queue;
  std::vector<std::string> events;
  std::function<void()> defaultGiveBack;
  int gaveBack = 0;
};

}  // namespace murla::queue_test
