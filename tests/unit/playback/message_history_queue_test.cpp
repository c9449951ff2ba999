// The history queue and long messages: what it pages in of a transcript,
// a long message's text included, is let go by a clear. And a session's
// pages opened and read off the main queue, with the presses made
// meanwhile.
#include "playback/message_history_queue.h"

#include "app/coordinator/transcript_pages.h"

#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murla {
namespace {

// A chunk of session "s1" heard live from a kept file.
AudioChunk heardLive(const std::string& wav, const std::string& messageId) {
  AudioChunk chunk;
  chunk.url = wav;
  chunk.ephemeral = false;
  chunk.sessionId = "s1";
  chunk.messageId = messageId;
  return chunk;
}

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
  // Taken before the session is set: its first page is read ahead then.
  const double before = test_support::liveHeapMegabytes();
  history->setSession(transcript, transcripts::HistorySource::ClaudeCode);
  // The total is counted in the background with a reader of its own.
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return history->_selftestTotalKnown().has_value(); }));
  EXPECT_EQ(history->_selftestTotalKnown(), 3);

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


// A session read whole when opened (a Gemini document): its pages are opened
// off the main queue, and a previous press made before they are in waits for
// them.
namespace pages {

// A Gemini session document: a prompt, then answers "<prefix>-1" … "<prefix>-n".
std::string geminiDocument(const std::string& dir, const std::string& prefix, int answers) {
  std::string doc = R"({"sessionId":")" + prefix + R"(","messages":[{"id":"u-1","type":"user","content":"Go on."})";
  for (int n = 1; n <= answers; ++n)
    doc += R"(,{"id":")" + prefix + "-" + std::to_string(n) + R"(","type":"gemini","content":"Answer )" +
           std::to_string(n) + R"(: the reader now checks the header first."})";
  const std::string path = dir + "/session-" + prefix + ".json";
  test_support::writeFile(path, doc + "]}");
  return path;
}

// Opens pages as the service does, noting on which thread; an open off the
// main queue waits until the test lets it go, 30 s at most (a test that
// failed early lets nothing go). The state is shared with the opens, which
// may outlive the test.
class GatedOpens {
 public:
  OpenHistoryPages open() const {
    return [state = state_](const std::string& transcript, transcripts::HistorySource source) {
      const bool main = platform::isMainThread();
      {
        std::lock_guard lock(state->mutex);
        state->onMain.push_back(main);
      }
      if (!main) state->released.wait_for(std::chrono::seconds(30));
      return app::TranscriptPages::open(transcript, source);
    };
  }
  void release() { state_->gate.set_value(); }
  std::vector<bool> threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->onMain;
  }

 private:
  struct State {
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    std::mutex mutex;
    std::vector<bool> onMain;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Queue {
  std::string dir = test_support::scratchDir("history-pages-");
  std::shared_ptr<MessageHistoryQueue> history =
      MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, dir + "/history-ring"});
  std::vector<SkipOutcome> late;

  explicit Queue(GatedOpens& opens) {
    history->openPages = opens.open();
    history->onLateOutcome = [this](const SkipOutcome& outcome) { late.push_back(outcome); };
  }
  // The newest answer, as narration plays it live.
  void playLive(const std::string& messageId) {
    const std::string wav = dir + "/" + messageId + ".wav";
    test_support::writeFile(wav, "RIFF");
    history->recordLive(heardLive(wav, messageId), std::nullopt);
  }
};

TEST(MessageHistoryQueuePages, ADocumentIsOpenedOffTheMainQueue) {
  GatedOpens opens;
  opens.release();
  Queue q(opens);
  q.playLive("g-5");
  q.history->setSession(geminiDocument(q.dir, "g", 5), transcripts::HistorySource::Gemini);
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return q.history->_selftestTotalKnown().has_value(); }));
  EXPECT_EQ(q.history->_selftestTotalKnown(), 5);
  const auto threads = opens.threads();
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), true), 0) << "a document was read on the main thread";
  const SkipOutcome outcome = q.history->smartPrevious();
  ASSERT_EQ(outcome.kind, SkipOutcome::Kind::resolve);
  EXPECT_EQ(outcome.ref->messageId, "g-4");
  EXPECT_TRUE(q.late.empty());
}

// Presses made while the pages are still being opened, then what the
// history does once they are in.
TEST(MessageHistoryQueuePages, PressesBeforeThePagesAreInAreDecidedWhenTheyLand) {
  struct Case {
    const char* name;
    std::vector<std::string> presses;  // "previous", "next", "live", "other session"
    std::optional<std::string> lateResolve;  // the message a late outcome plays; none: no late outcome
    HistoryCursor cursor;                    // where the cursor stands at the end
  };
  const std::vector<Case> cases = {
      {"one previous", {"previous"}, "g-4", HistoryCursor::history(1, 5)},
      {"two previous", {"previous", "previous"}, "g-3", HistoryCursor::history(2, 5)},
      {"previous then next", {"previous", "next"}, std::nullopt, HistoryCursor::live()},
      {"previous then back to live", {"previous", "live"}, std::nullopt, HistoryCursor::live()},
      {"previous then another session", {"previous", "other session"}, std::nullopt, HistoryCursor::live()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedOpens opens;
    Queue q(opens);
    q.playLive("g-5");
    q.history->setSession(geminiDocument(q.dir, "g", 5), transcripts::HistorySource::Gemini);
    ASSERT_TRUE(q.history->_testPagesPending());
    for (const auto& press : c.presses) {
      if (press == "previous") {
        EXPECT_EQ(q.history->smartPrevious().kind, SkipOutcome::Kind::noop);
      }
      if (press == "next") {
        EXPECT_EQ(q.history->smartNext().kind, SkipOutcome::Kind::noop);
      }
      if (press == "live") q.history->resumeLive();
      if (press == "other session")
        q.history->setSession(geminiDocument(q.dir, "h", 3), transcripts::HistorySource::Gemini);
    }
    EXPECT_TRUE(q.late.empty()) << "decided before the pages were in";
    opens.release();
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return q.history->_selftestTotalKnown().has_value(); }));
    platform::runMainLoopFor(0.05);
    if (c.lateResolve) {
      ASSERT_EQ(q.late.size(), 1u);
      EXPECT_EQ(q.late[0].kind, SkipOutcome::Kind::resolve);
      ASSERT_TRUE(q.late[0].ref);
      EXPECT_EQ(q.late[0].ref->messageId, *c.lateResolve);
    } else {
      EXPECT_TRUE(q.late.empty());
    }
    EXPECT_EQ(q.history->state().cursor, c.cursor);
  }
}

// A session changed while the first one's document is still being read:
// the first one's pages, landing late, are dropped.
TEST(MessageHistoryQueuePages, PagesOfASessionLeftBeforeTheyLandAreDropped) {
  GatedOpens opens;
  Queue q(opens);
  q.playLive("h-3");
  q.history->setSession(geminiDocument(q.dir, "g", 5), transcripts::HistorySource::Gemini);
  q.history->setSession(geminiDocument(q.dir, "h", 3), transcripts::HistorySource::Gemini);
  opens.release();
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return q.history->_selftestTotalKnown().has_value(); }));
  platform::runMainLoopFor(0.05);
  EXPECT_EQ(q.history->_selftestTotalKnown(), 3);
  EXPECT_FALSE(q.history->historyText("g-4")) << "the first session's pages stand";
  EXPECT_EQ(q.history->historyText("h-2"), "Answer 2: the reader now checks the header first.");
  const SkipOutcome outcome = q.history->smartPrevious();
  ASSERT_EQ(outcome.kind, SkipOutcome::Kind::resolve);
  EXPECT_EQ(outcome.ref->messageId, "h-2");
}

// An Aider history of `replies` answers, each some 2 KB, so that a piece
// holds a few dozen replies.
std::string aiderHistory(const std::string& dir, int replies) {
  std::string body;
  for (int w = 0; w < 300; ++w) body += w % 12 == 11 ? "socket.\n" : "parser ";
  std::string file = "# aider chat started at 2026-05-03 07:59:00\n\n";
  for (int n = 1; n <= replies; ++n)
    file += "#### Fix the header of request " + std::to_string(n) + "  \n\n" + body + std::to_string(n) +
            "\n\n> Tokens: 2.1k sent, 310 received.  \n\n";
  const std::string path = dir + "/.aider.chat.history.md";
  test_support::writeFile(path, file);
  return path;
}

// The replies' ids, newest first, as a reader of the test's own pages them.
std::vector<std::string> idsNewestFirst(const std::string& transcript, transcripts::HistorySource source) {
  auto reader = app::TranscriptPages::open(transcript, source);
  while (!reader->isExhausted() && !reader->loadOlder(1000).empty()) {
  }
  std::vector<std::string> ids;
  for (const auto& m : reader->loadedMessages()) ids.push_back(m.messageId);
  return ids;
}

// Pages as the service reads them, noting on which thread each page is
// read; a read off the main thread waits while the test holds the reads
// (30 s at most: a test that failed early lets nothing go). A read on the
// main thread never waits: the test would hold itself. The state is shared
// with the pages, which may outlive the test.
class WatchedReads {
 public:
  OpenHistoryPages open() const {
    return [state = state_](const std::string& transcript, transcripts::HistorySource source) {
      return std::unique_ptr<HistoryPages>(new Watched(app::TranscriptPages::open(transcript, source), state));
    };
  }
  void hold(bool held) {
    {
      std::lock_guard lock(state_->mutex);
      state_->held = held;
    }
    state_->changed.notify_all();
  }
  int onMain() const {
    std::lock_guard lock(state_->mutex);
    return state_->onMain;
  }
  int offMain() const {
    std::lock_guard lock(state_->mutex);
    return state_->offMain;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int onMain = 0;
    int offMain = 0;
  };
  class Watched final : public HistoryPages {
   public:
    Watched(std::unique_ptr<HistoryPages> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    std::vector<transcripts::HistoryMessage> loadOlder(int limit) override {
      {
        std::unique_lock lock(state_->mutex);
        if (platform::isMainThread()) {
          ++state_->onMain;
        } else {
          ++state_->offMain;
          state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !state_->held; });
        }
      }
      return inner_->loadOlder(limit);
    }
    bool isExhausted() const override { return inner_->isExhausted(); }
    const std::vector<transcripts::HistoryMessage>& loadedMessages() const override {
      return inner_->loadedMessages();
    }
    void forgetLoaded() override { inner_->forgetLoaded(); }

   private:
    std::unique_ptr<HistoryPages> inner_;
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Stepping back through an Aider history, whose every piece is read and
// parsed when paging reaches it, and which is outlined again whole once it
// is rewritten under its reader: all of it on the history's own queue. A
// page is read ahead, so the presses it holds are answered at once even
// while the next page is held on its way; presses that outrun the reading
// wait for it and are decided, once, when it lands. Every reply is reached
// once, in order, the rewrite midway included.
TEST(MessageHistoryQueuePages, SteppingBackThroughAnAiderHistoryReadsOffTheMainQueueInOrder) {
  constexpr int kReplies = 120;
  constexpr int kInHand = MessageHistoryQueue::kPageBatchSize - 1;  // the first page, less its newest (the live end)
  constexpr int kOutrunning = 4;
  const std::string dir = test_support::scratchDir("history-aider-");
  const std::string transcript = aiderHistory(dir, kReplies);
  const std::vector<std::string> expected = idsNewestFirst(transcript, transcripts::HistorySource::Aider);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kReplies));

  WatchedReads reads;
  auto history = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, dir + "/history-ring"});
  history->openPages = reads.open();
  std::vector<SkipOutcome> late;
  history->onLateOutcome = [&](const SkipOutcome& outcome) { late.push_back(outcome); };
  history->setSession(transcript, transcripts::HistorySource::Aider);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return history->_selftestTotalKnown() == kReplies; }));
  const int countReads = reads.offMain();  // the total's own reader's

  std::vector<std::string> reached;
  reads.hold(true);
  for (int i = 1; i <= kInHand; ++i) {
    const SkipOutcome outcome = history->smartPrevious();
    ASSERT_EQ(outcome.kind, SkipOutcome::Kind::resolve) << "press " << i << " was not answered from the page in hand";
    reached.push_back(outcome.ref->messageId);
  }
  for (int i = 0; i < kOutrunning; ++i)
    EXPECT_EQ(history->smartPrevious().kind, SkipOutcome::Kind::noop) << "a press decided before its reply was read";
  EXPECT_FALSE(platform::runMainLoopFor(0.2, [&] { return !late.empty(); })) << "decided while the read was held";
  EXPECT_EQ(reads.onMain(), 0) << "a piece was read on the main queue";
  reads.hold(false);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !late.empty(); }));
  ASSERT_EQ(late.size(), 1u) << "the waiting presses were decided more than once";
  ASSERT_EQ(late[0].kind, SkipOutcome::Kind::resolve);
  reached.push_back(late[0].ref->messageId);

  // Then press after press, each decided at once or once its reply lands,
  // the history rewritten under the reader midway (the same bytes, a new
  // file); the last press finds nothing older and starts the oldest again.
  const auto press = [&]() -> std::optional<SkipOutcome> {
    late.clear();
    SkipOutcome outcome = history->smartPrevious();
    if (outcome.kind != SkipOutcome::Kind::noop) return outcome;
    if (!platform::runMainLoopFor(60, [&] { return !late.empty(); })) return std::nullopt;
    return late.front();
  };
  for (int i = 0;; ++i) {
    if (i == 40) {
      const std::string fresh = transcript + ".new";
      std::filesystem::copy_file(transcript, fresh);
      std::filesystem::rename(fresh, transcript);
    }
    const auto outcome = press();
    ASSERT_TRUE(outcome) << "a press after " << reached.size() << " replies was never decided";
    if (outcome->kind != SkipOutcome::Kind::resolve) {
      EXPECT_EQ(outcome->kind, SkipOutcome::Kind::restartChunk);
      break;
    }
    reached.push_back(outcome->ref->messageId);
    ASSERT_LT(reached.size(), expected.size()) << "a reply reached more than once";
  }

  std::vector<std::string> wanted(expected.begin() + 1, expected.begin() + 1 + kInHand);
  wanted.insert(wanted.end(), expected.begin() + 1 + kInHand + kOutrunning - 1, expected.end());
  EXPECT_EQ(reached, wanted) << "a reply skipped, repeated or out of order";
  EXPECT_EQ(reads.onMain(), 0) << "a piece was read on the main queue";
  EXPECT_GT(reads.offMain(), countReads);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The text of a message beyond what has been read of the transcript, as
// the caption looks it up and as a replay made anew needs it: read for on
// the history's queue, each answered once it lands. Stepping back then
// reaches every message in order: what those reads brought in leaves no
// stretch of the timeline skipped.
TEST(MessageHistoryQueuePages, ATextBeyondWhatIsReadIsReadForOffTheMainQueue) {
  constexpr int kMessages = 40;
  const std::string dir = test_support::scratchDir("history-text-");
  const std::string transcript = dir + "/session.jsonl";
  std::string lines;
  for (int n = 1; n <= kMessages; ++n)
    lines += test_support::claudeLine("a" + std::to_string(n), "Answer " + std::to_string(n) + " names the parser.");
  test_support::writeFile(transcript, lines);

  WatchedReads reads;
  auto history = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, dir + "/history-ring"});
  history->openPages = reads.open();
  auto synthesised = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  history->synth = [synthesised](const std::string& text, const std::string& output) {
    {
      std::lock_guard lock(synthesised->first);
      synthesised->second.push_back(text);
    }
    test_support::writeFile(output, "RIFF");
    return true;
  };
  history->setSession(transcript, transcripts::HistorySource::ClaudeCode);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return history->_selftestTotalKnown() == kMessages; }));

  reads.hold(true);
  std::optional<std::optional<std::string>> caption;
  history->withHistoryText("a5", [&](const std::optional<std::string>& text) { caption = text; });
  bool done = false;
  std::vector<AudioChunk> made;
  history->chunkProvider()->resolveChunks(
      MessageRef{"a5", "s1", MessageRef::Origin::history({})}, 1, [](std::int64_t) { return true; },
      [&](const AudioChunk& chunk) { made.push_back(chunk); }, [&] { done = true; });
  EXPECT_FALSE(caption) << "answered before the text was read";
  EXPECT_FALSE(history->historyText("a5")) << "found before it was read";
  reads.hold(false);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return caption && done; }));
  EXPECT_EQ(*caption, "Answer 5 names the parser.");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].messageId, "a5");
  {
    std::lock_guard lock(synthesised->first);
    EXPECT_EQ(synthesised->second, std::vector<std::string>{"Answer 5 names the parser."});
  }
  EXPECT_EQ(history->historyText("a5"), "Answer 5 names the parser.");

  std::vector<std::string> visited;
  for (int i = 0; i < kMessages + 5; ++i) {
    const auto before = history->state().cursor;
    history->goToPreviousMessage();
    if (history->state().cursor == before) break;
    visited.push_back(history->currentMessageRef()->messageId);
  }
  std::vector<std::string> wanted;
  for (int n = kMessages - 1; n >= 1; --n) wanted.push_back("a" + std::to_string(n));
  EXPECT_EQ(visited, wanted);
  EXPECT_EQ(reads.onMain(), 0) << "the transcript was read on the main queue";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace pages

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
      history->recordLive(heardLive(wav, id), std::nullopt);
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
