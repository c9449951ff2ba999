// A chunk heard to its end reports its whole length as its last progress, so
// the caption's last word is reached; a chunk cut short does not.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/now_playing_snapshot.h"
#include "selftest/playback_suites_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace murla {
namespace {

std::string toneFile(const std::string& name, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 24000));
  for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = 0.4f * std::sin(2 * M_PI * 330 * n / 24000.0);
  const std::string path = platform::tempDir() + name;
  EXPECT_TRUE(selftest::playback_fixtures::writeFloatWav(path, samples, 24000));
  return path;
}

struct Recorded {
  std::vector<std::string> events;  // "whole" (progress at the end), "end", "idle"
  double lastFraction = -1;
};

std::shared_ptr<AudioQueue> recordingQueue(Recorded& r) {
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  auto queue = AudioQueue::create();
  queue->setSnapshotWriter(
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(),
                                                 platform::tempDir() + "np-end.json"));
  queue->onProgress = [&r](double current, double duration) {
    r.lastFraction = duration > 0 ? current / duration : 0;
    // A tick may land on the end as well: one "whole" per chunk is kept.
    if (r.lastFraction >= 1.0 && (r.events.empty() || r.events.back() != "whole")) r.events.push_back("whole");
  };
  queue->onChunkEnd = [&r] { r.events.push_back("end"); };
  queue->onIdle = [&r] { r.events.push_back("idle"); };
  return queue;
}

AudioChunk chunk(const std::string& path) {
  AudioChunk c;
  c.url = path;
  c.text = "one two three";
  c.sessionId = "s";
  c.messageId = "m";
  return c;
}

TEST(AudioQueueEndProgress, AChunkHeardToItsEndReportsItsWholeLengthBeforeItEnds) {
  Recorded r;
  auto queue = recordingQueue(r);
  // Lengths that are not a whole number of progress ticks.
  queue->enqueue(chunk(toneFile("end-a.wav", 0.37)));
  queue->enqueue(chunk(toneFile("end-b.wav", 0.21)));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return !r.events.empty() && r.events.back() == "idle"; }));
  EXPECT_EQ(r.events, (std::vector<std::string>{"whole", "end", "whole", "end", "idle"}));
  EXPECT_DOUBLE_EQ(r.lastFraction, 1.0);
}

TEST(AudioQueueEndProgress, AChunkCutShortNeverReportsItsWholeLength) {
  Recorded r;
  auto queue = recordingQueue(r);
  // Long enough that a busy machine still cuts them well before their end.
  queue->enqueue(chunk(toneFile("cut-a.wav", 3.0)));
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return r.lastFraction > 0.05; }));
  queue->skip();
  r.lastFraction = -1;
  queue->enqueue(chunk(toneFile("cut-b.wav", 3.0)));
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return r.lastFraction > 0.05; }));
  queue->clear();
  platform::runMainLoopFor(0.3);
  for (const auto& e : r.events) EXPECT_NE(e, "whole");
  EXPECT_LT(r.lastFraction, 1.0);
}

}  // namespace
}  // namespace murla
