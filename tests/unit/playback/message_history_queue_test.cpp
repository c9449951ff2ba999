// The history queue and long messages: what it pages in of a transcript,
// a long message's text included, is let go by a clear.
#include "playback/message_history_queue.h"

#include "app/coordinator/transcript_pages.h"

#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace murla {
namespace {

TEST(MessageHistoryQueueMemory, ClearLetsGoOfALongMessagePagedInFromTheTranscript) {
  const std::string dir = test_support::scratchDir("history-long-");
  const std::string transcript = dir + "/session.jsonl";
  const std::string longText(12 << 20, 'w');
  test_support::writeFile(transcript, test_support::claudeLine("a1", "The first answer, short.") +
                                          test_support::claudeLine("a2", longText) +
                                          test_support::claudeLine("a3", "The newest answer, short."));
  auto history = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, dir + "/history-ring"});
  history->openPages = app::TranscriptPages::open;
  int reports = 0;
  history->onStateChange = [&](const MessageHistoryQueueState&) { ++reports; };
  history->setSession(transcript, transcripts::HistorySource::ClaudeCode);
  // The total is counted in the background with a reader of its own.
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return history->_selftestTotalKnown().has_value(); }));
  EXPECT_EQ(history->_selftestTotalKnown(), 3);

  const double before = test_support::liveHeapMegabytes();
  EXPECT_EQ(history->historyText("a2").value_or("").size(), longText.size());
  EXPECT_EQ(history->historyText("a1"), "The first answer, short.");
  const double paged = test_support::liveHeapMegabytes();
  ASSERT_GT(paged - before, 11) << "the reader holds the long text it paged in";

  history->clearAll();
  const double cleared = test_support::liveHeapMegabytes();
  EXPECT_LT(cleared - before, 1) << "a clear lets go of the long text it paged in (" << before << " MB before, "
                                 << paged << " paged, " << cleared << " cleared)";
  EXPECT_FALSE(history->historyText("a2")) << "and forgets the session";
  EXPECT_GE(reports, 2);
}

// Narrating without pause: the timeline keeps the newest live messages and
// their sessions up to its bound, however many were played.
TEST(MessageHistoryQueueMemory, LiveMessagesAreRememberedUpToTheBound) {
  const std::string dir = test_support::scratchDir("history-live-");
  const std::string wav = dir + "/chunk.wav";
  test_support::writeFile(wav, "RIFF");
  auto history = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, dir + "/history-ring"});
  constexpr std::size_t kBound = MessageHistoryQueue::kMaxLiveMessages;
  constexpr std::size_t kPlayed = kBound + 50;
  for (std::size_t i = 0; i < kPlayed; ++i) {
    AudioChunk chunk;
    chunk.url = wav;
    chunk.ephemeral = false;
    chunk.sessionId = "s1";
    chunk.messageId = "m" + std::to_string(i);
    history->recordLive(chunk, std::nullopt);
    if (i % 3 == 0) history->recordLive(chunk, std::nullopt);  // a second chunk of the same message
  }
  const auto& live = history->_selftestLiveMessageIds();
  ASSERT_EQ(live.size(), kBound);
  EXPECT_EQ(live.front(), "m50") << "the oldest go first";
  EXPECT_EQ(live.back(), "m" + std::to_string(kPlayed - 1));
  EXPECT_EQ(history->_testRememberedSessions(), kBound);
  // The newest are still on the timeline, in order.
  const auto previous = history->goToPreviousMessage();
  ASSERT_FALSE(previous.empty());
  EXPECT_EQ(previous.front().messageId, "m" + std::to_string(kPlayed - 2));
}

}  // namespace
}  // namespace murla
