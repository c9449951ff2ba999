// A detached session's chunks that wait to be played leave the queue with
// it, their files deleted; the chunk playing and other sessions' chunks stay,
// and the backlog narration waits on hears of it.
#include "platform/audio_output.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/now_playing_snapshot.h"
#include "playback/playback_backlog.h"
#include "selftest/playback_suites_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;

AudioChunk toneChunk(const std::string& session, int n) {
  std::vector<float> samples(24000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2 * M_PI * 440 * i / 24000.0);
  AudioChunk c;
  c.url = platform::tempDir() + "drop-" + session + "-" + std::to_string(n) + ".wav";
  EXPECT_TRUE(selftest::playback_fixtures::writeFloatWav(c.url, samples, 24000));
  c.text = "chunk " + std::to_string(n);
  c.sessionId = session;
  c.messageId = session + "-m";
  c.ephemeral = true;
  return c;
}

TEST(AudioQueueSessions, ADetachedSessionsWaitingChunksGoWithItsFiles) {
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  auto queue = AudioQueue::create();
  queue->setSnapshotWriter(
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(),
                                                 platform::tempDir() + "np-drop.json"));
  const std::vector<AudioChunk> chunks = {toneChunk("a", 0), toneChunk("a", 1), toneChunk("b", 2), toneChunk("a", 3)};
  for (const auto& c : chunks) queue->enqueue(c);
  ASSERT_TRUE(queue->currentChunk());
  EXPECT_EQ(queue->currentChunk()->url, chunks[0].url);
  EXPECT_EQ(queue->queuedCount(), 3);

  EXPECT_EQ(queue->dropQueuedOf("a"), 2);
  EXPECT_EQ(queue->queuedCount(), 1);
  EXPECT_TRUE(fs::exists(chunks[0].url));  // playing: left alone
  EXPECT_FALSE(fs::exists(chunks[1].url));
  EXPECT_TRUE(fs::exists(chunks[2].url));
  EXPECT_FALSE(fs::exists(chunks[3].url));
  EXPECT_EQ(queue->dropQueuedOf("nobody"), 0);

  PlaybackBacklog backlog(2);
  backlog.setQueued(queue->queuedCount());
  EXPECT_EQ(backlog.waiting(), 1);
  queue->clear();
  for (const auto& c : chunks) fs::remove(c.url);
}

// Chunks of another session that arrive while a turn plays open their own
// turn when they start: the counter shown for each chunk never passes its
// total (it once read "8 / 7").
TEST(AudioQueueSessions, AChunksPlaceNeverPassesItsTurnsTotal) {
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  struct Case {
    std::string name;
    std::vector<std::string> sessions;  // in the order enqueued; the first starts at once
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;  // (place, total) at each start
  };
  const std::vector<Case> cases = {
      {"another session's chunk behind a turn", {"a", "a", "a", "a", "b"}, {{1, 1}, {2, 4}, {3, 4}, {4, 4}, {1, 1}}},
      {"sessions taking turns", {"a", "b", "a", "a"}, {{1, 1}, {1, 1}, {1, 2}, {2, 2}}},
      {"one session alone", {"a", "a", "a"}, {{1, 1}, {2, 3}, {3, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = AudioQueue::create();
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;
    queue->onChunkStart = [&](const AudioChunk&, std::int64_t index, std::int64_t total) {
      shown.emplace_back(index, total);
    };
    std::vector<AudioChunk> chunks;
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      chunks.push_back(toneChunk(c.sessions[i], static_cast<int>(100 + i)));
      queue->enqueue(chunks.back());
    }
    while (queue->currentChunk()) queue->skip();
    EXPECT_EQ(shown, c.shown);
    for (const auto& [index, total] : shown) EXPECT_LE(index, total);
    queue->clear();
    for (const auto& chunk : chunks) fs::remove(chunk.url);
  }
}

}  // namespace
}  // namespace murla
