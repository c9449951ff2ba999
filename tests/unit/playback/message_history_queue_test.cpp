// The history queue and long messages: what it pages in of a transcript,
// a long message's text included, is let go by a clear.
#include "playback/message_history_queue.h"

#include "app/coordinator/transcript_pages.h"

#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A session attached with a few messages, then replies heard live, then
// Previous pressed: the count taken at the attach falls behind the live
// replies, and the position stays within the total the cursor reports,
// which the live end's counts agree with.
TEST(MessageHistoryQueueCursor, ThePositionStaysWithinTheTotalItReports) {
  const struct {
    const char* label;
    int atAttach;  // messages in the transcript when it is attached
    int live;      // replies narrated after
    int presses;   // Previous
    std::int64_t index;
    std::int64_t total;
  } cases[] = {
      {"one at the attach, nine replies, back eight", 1, 9, 8, 8, 10},
      {"one at the attach, nine replies, back past the oldest", 1, 9, 12, 9, 10},
      {"none at the attach, three replies, back two", 0, 3, 2, 2, 3},
      {"twelve at the attach, two replies, back three", 12, 2, 3, 3, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = test_support::scratchDir("history-total-");
    const std::string transcript = dir + "/session.jsonl";
    const std::string wav = dir + "/chunk.wav";
    test_support::writeFile(wav, "RIFF");
    std::string lines;
    for (int i = 1; i <= c.atAttach; ++i) lines += test_support::claudeLine("a" + std::to_string(i), "Earlier answer.");
    test_support::writeFile(transcript, lines);
    auto history = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, dir + "/history-ring"});
    history->openPages = app::TranscriptPages::open;
    history->setSession(transcript, transcripts::HistorySource::ClaudeCode);
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return history->_selftestTotalKnown().has_value(); }));
    ASSERT_EQ(history->_selftestTotalKnown(), c.atAttach);

    for (int i = 1; i <= c.live; ++i) {
      const std::string id = "r" + std::to_string(i);
      lines += test_support::claudeLine(id, "A reply heard live.");
      test_support::writeFile(transcript, lines);
      AudioChunk chunk;
      chunk.url = wav;
      chunk.ephemeral = false;
      chunk.sessionId = "s1";
      chunk.messageId = id;
      history->recordLive(chunk, std::nullopt);
    }
    EXPECT_EQ(history->liveTimelineCounts(), (MessageHistoryQueue::LiveCounts{c.total, c.total}));

    std::vector<HistoryCursor> reported;
    history->onStateChange = [&](const MessageHistoryQueueState& s) { reported.push_back(s.cursor); };
    for (int i = 0; i < c.presses; ++i) history->goToPreviousMessage();
    EXPECT_EQ(history->state().cursor, HistoryCursor::history(c.index, c.total));
    ASSERT_FALSE(reported.empty());
    for (const auto& cursor : reported) {
      EXPECT_LT(cursor.messageIndex, cursor.totalKnown) << cursor.messageIndex << " / " << cursor.totalKnown;
      EXPECT_EQ(cursor.totalKnown, c.total);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace
}  // namespace murla
