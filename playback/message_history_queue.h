#pragma once
// The navigable timeline behind previous, next, scrub and jump-to-live: every
// live chunk played is recorded into the ring of played audio, live messages
// are remembered in order with their sessions, and the attached session's
// transcript is paged backwards on demand so the timeline reaches past what
// was heard in this run. A cursor stands idle, on live, or some messages back
// in history.
//
// smartPrevious() and smartNext() decide what a press means from the
// player's position (the audio probe) and the cursor; the caller carries the
// decision out. The queue itself never plays anything. Each change of the
// cursor or the new-message count is told through onStateChange, on the
// main queue, before the operation returns.
//
// Main queue only. A session's transcript is opened and read on a serial
// queue of the history's own (ReadAheadPages): a page is read ahead of what
// the timeline holds, so a step back is answered from memory; a press that
// outruns the reading waits for it and is decided once it lands. The
// transcript's total is counted in the background with a reader of its
// own. Pages or a count that arrive after the session changed are dropped.

#include "core/log.h"
#include "playback/audio_chunk.h"
#include "playback/chunk_provider.h"
#include "playback/history_cursor.h"
#include "playback/resynth_provider.h"
#include "playback/ring_cache.h"
#include "playback/timeline_index.h"
#include "transcripts/model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla {

class ReadAheadPages;

struct MessageHistoryQueueState {
  // Messages back from the newest of the focused timeline (1 is the one
  // before the newest), with the total as of the move.
  using Cursor = HistoryCursor;

  Cursor cursor;
  // How many messages of the focused session arrived live while the user
  // browsed history.
  std::int64_t newLiveMessageCount = 0;

  bool operator==(const MessageHistoryQueueState&) const = default;
};

// Where the player stands, as the decisions read it.
struct AudioProbe {
  double position = 0;           // seconds into the playing chunk
  std::int64_t chunkIndex = 0;   // 1-based within the audio queue's turn; 0 before any
  std::int64_t totalChunks = 0;  // chunks in that turn

  bool operator==(const AudioProbe&) const = default;
};

// What a previous or next press asks the caller to do.
struct SkipOutcome {
  enum class Kind {
    replaceQueue,   // play `chunks` from the 0-based `startIndex`
    resolve,        // play the message `ref` names (ring copies or re-synthesis)
    restartChunk,   // the current chunk again from its start
    skipLiveChunk,  // the next chunk of the live queue
    resumeLive,     // back to live narration
    noop,
  };
  Kind kind = Kind::noop;
  std::vector<AudioChunk> chunks;
  std::int64_t startIndex = 0;
  std::optional<MessageRef> ref;

  static SkipOutcome replaceQueue(std::vector<AudioChunk> chunks, std::int64_t startIndex) {
    return {Kind::replaceQueue, std::move(chunks), startIndex, std::nullopt};
  }
  static SkipOutcome resolve(MessageRef ref) { return {Kind::resolve, {}, 0, std::move(ref)}; }
  static SkipOutcome restartChunk() { return {Kind::restartChunk, {}, 0, std::nullopt}; }
  static SkipOutcome skipLiveChunk() { return {Kind::skipLiveChunk, {}, 0, std::nullopt}; }
  static SkipOutcome resumeLive() { return {Kind::resumeLive, {}, 0, std::nullopt}; }
  static SkipOutcome noop() { return {}; }

  bool operator==(const SkipOutcome&) const = default;
};

class MessageHistoryQueue : public std::enable_shared_from_this<MessageHistoryQueue> {
 public:
  // The ring's limits and folder.
  using Config = RingCacheConfig;
  using StateCallback = std::function<void(const MessageHistoryQueueState&)>;
  using SynthFunction = ResynthProvider::SynthFunction;

  static constexpr double kRestartThreshold = 1.5;  // seconds; strictly beyond restarts
  static constexpr int kPagePrefetchMargin = 4;
  static constexpr int kPageBatchSize = 16;
  static constexpr int kCountPageSize = 64;
  // Live messages remembered on the timeline (with their sessions): the
  // newest this many, as many as narration remembers having spoken. Older
  // ones of a focused session are still reached through its transcript.
  static constexpr std::size_t kMaxLiveMessages = 4096;
  static constexpr const char* kPagesQueueLabel = "murla.history";

  // A queue with a ring of its own (made from the config, which empties the
  // ring folder).
  static std::shared_ptr<MessageHistoryQueue> create(
      const Config& config = Config(),
      RingCacheProvider::FileSizer fileSizer = RingCacheProvider::defaultFileSizer);
  // A queue around a given ring.
  static std::shared_ptr<MessageHistoryQueue> create(std::shared_ptr<RingCacheProvider> ring);

  MessageHistoryQueue(const MessageHistoryQueue&) = delete;
  MessageHistoryQueue& operator=(const MessageHistoryQueue&) = delete;

  const MessageHistoryQueueState& state() const { return state_; }
  void setState(const MessageHistoryQueueState& state) { state_ = state; }
  StateCallback onStateChange;
  // Answers where the player stands; all zero until the caller sets it.
  std::function<AudioProbe()> audioProbe = [] { return AudioProbe(); };
  // Handed to the re-synthesiser of each session set from now on; answers
  // false without doing anything until the caller sets it.
  SynthFunction synth = [](const std::string&, const std::string&) { return false; };
  // Opens a session's transcript for paging, off the main queue; unset: a
  // session has no earlier messages to page.
  OpenHistoryPages openPages;
  // A previous press or a scrub onto a message still being read from the
  // transcript waits for it; its outcome is handed here once it is in (a
  // next press takes a previous one back; a jump to live, another scrub, a
  // clear or another session drops it). Called on the main queue.
  std::function<void(const SkipOutcome&)> onLateOutcome;

  // The session of the cursor's timeline.
  const std::string& cursorSessionId() const { return focusedSessionId_; }
  // The session's chain (ring, then re-synthesis) once a session is set,
  // else the ring.
  ChunkProviderPtr chunkProvider() const;
  const std::shared_ptr<RingCacheProvider>& ring() const { return ring_; }

  // `preparedCopy`: the ring's copy of the chunk, made beforehand off the
  // main queue (RingCacheProvider::preparedCopyPath()).
  void recordLive(const AudioChunk& chunk, const std::optional<std::string>& preparedCopy = std::nullopt);
  void clearAll();
  // The transcript the timeline pages back through. `sessionId` (when given)
  // is the session it belongs to, and the messages paged from it carry its
  // id. The timeline follows the session heard: the one whose chunk played
  // last, or until one of them played, the one set last; a step back from
  // live pages the transcript of the session heard. Once a session is set,
  // a step back reaches its earlier messages even before anything played
  // in this run (after a restart, say): the transcript's newest message
  // stands for the live end.
  void setSession(const std::string& transcript, transcripts::HistorySource source,
                  const std::string& sessionId = {});
  // Whether a step back can lead anywhere: something played, or a session
  // is set.
  bool canStepBack() const;

  struct LiveCounts {
    std::int64_t messageIndex = 0;
    std::int64_t totalMessages = 0;
    bool operator==(const LiveCounts&) const = default;
  };
  // The live end's place and the timeline's size, for the snapshot.
  LiveCounts liveTimelineCounts();
  // Looks a message's text up in the transcript of the session set last,
  // among what has been read of it: one still to be read is nothing for
  // now (the next page is read, so later looks come to it).
  std::optional<std::string> historyText(const std::string& messageId);
  // The same look, answered on the main queue once the text is read (at
  // once when it already is, or when nothing more can be read); answered
  // with nothing when the session changes first.
  void withHistoryText(const std::string& messageId,
                       std::function<void(const std::optional<std::string>&)> answer);
  // A scrub to the message `messagesBack` back from the live end: drops a
  // press still waiting. When that message is still to be read, true: the
  // cursor stays, and the scrub's outcome (resolve) goes to onLateOutcome
  // once it is in.
  bool deferScrub(std::int64_t messagesBack);

  // Move one message back or forward and answer the ring's copies for where
  // the cursor lands; empty when there are none, when the cursor stayed, or
  // after a step back to live.
  std::vector<AudioChunk> goToPreviousMessage();
  std::vector<AudioChunk> goToNextMessage();
  std::optional<MessageRef> currentMessageRef();
  std::optional<std::vector<AudioChunk>> currentMessageRingChunks();
  SkipOutcome smartPrevious();
  SkipOutcome smartNext();
  void resumeLive();

  // Test hooks.
  std::vector<std::string> _selftestMessageIdOrder() const { return ring_->_selftestMessageIdOrder(); }
  std::int64_t _selftestTotalBytes() const { return ring_->_selftestTotalBytes(); }
  std::set<std::string> _selftestHotMessageIds() const { return ring_->_selftestHotMessageIds(); }
  std::vector<AudioChunk> _selftestRingChunks(const std::string& id) const { return ring_->_selftestRingChunks(id); }
  const std::vector<std::string>& _selftestLiveMessageIds() const { return liveMessageIds_; }
  std::size_t _testRememberedSessions() const { return messageSessionId_.size(); }
  std::optional<std::int64_t> _selftestTotalKnown() const { return stableTotalKnown_; }
  std::vector<std::string> _selftestHistoryRefIds() const;
  // Whether the session's pages are still being opened.
  bool _testPagesPending() const;
  // Whether a read asked of the history's queue is still on its way.
  bool _testReading() const;

 private:
  explicit MessageHistoryQueue(std::shared_ptr<RingCacheProvider> ring);

  void report();
  std::vector<std::string> focusedMessageIds() const;
  TimelineIndex focusedTimeline();
  // The timeline's size: what was counted, or what stands on it now when
  // more (live messages arrived after the count).
  std::int64_t timelineTotal(std::int64_t timelineSize) const;
  void mergeHistoryPage(std::span<const transcripts::HistoryMessage> page);
  // Merges whatever the shared reader has loaded since the last merge, by
  // whoever asked for it (paging ahead, a text look-up, re-synthesis), so no
  // loaded page is skipped over.
  void mergeLoadedPages();
  void pageAhead(std::int64_t messageIndex);
  // The reader has nothing in hand yet more may come (the transcript is
  // still being opened or read).
  bool readingBehind() const;
  // Pages ahead for the message `messageIndex` back; true when it is not
  // on the timeline yet but may still be read (it is then read for).
  bool stillToCome(std::int64_t messageIndex);
  std::vector<AudioChunk> cursorMoveToHistory(std::int64_t messageIndex);
  void backToLive();
  void forgetOldestLive();
  void chainProviders();
  // Drops the session's reader and everything waiting on it.
  void forgetSessionReader();
  // Pages `transcript` from now on (a new generation).
  void readSession(const std::string& transcript, transcripts::HistorySource source, const std::string& sessionId);
  // Before a step back from live: the transcript paged is the focused
  // session's, when it is known.
  void followHeardSession();
  bool heardAny(const std::string& sessionId) const;
  void readLanded(const std::string& transcript, transcripts::HistorySource source);
  void countTotal(const std::string& transcript, transcripts::HistorySource source);
  void settleWaiting();
  void settleTextLookUps();
  // Adds a live message of the focused session to the count, unless the
  // transcript already held it when it was counted.
  void countLive(const std::string& id);

  std::shared_ptr<RingCacheProvider> ring_;
  std::vector<std::string> liveMessageIds_;
  std::unordered_set<std::string> liveIdSet_;  // the ids of liveMessageIds_
  MessageHistoryQueueState state_;
  std::string focusedSessionId_;
  std::unordered_map<std::string, std::string> messageSessionId_;
  // The transcript of each session set, and the session paged now.
  std::unordered_map<std::string, std::pair<std::string, transcripts::HistorySource>> sessionTranscripts_;
  std::string readSessionId_;
  std::shared_ptr<HistoryPages> sessionHistory_;
  // The same pages when the transcript can be paged back: read ahead on
  // pagesQueue_.
  std::shared_ptr<ReadAheadPages> readAhead_;
  std::size_t mergedMessageCount_ = 0;  // of sessionHistory_'s loaded messages
  std::vector<MessageRef> historyRefs_;  // oldest first
  std::optional<std::int64_t> stableTotalKnown_;
  // The ids behind stableTotalKnown_, as hashes (ascending): a few bytes a
  // message, so a live message already counted is not counted twice.
  std::vector<std::uint64_t> countedIds_;
  std::int64_t sessionGeneration_ = 0;
  ChunkProviderPtr activeProvider_;
  // Shared with the opens it runs: one still reading when the history goes
  // ends on its own, without holding up the main queue.
  std::shared_ptr<platform::SerialQueue> pagesQueue_;
  // A press (or a scrub) waiting for messages still to be read: `back`
  // messages beyond `from`, the message under the cursor at the first
  // press (the live end's for a scrub), wherever live messages that came
  // since have put it.
  struct Waiting {
    std::string from;
    std::int64_t back = 0;
    bool scrub = false;  // nothing to play when it finds nothing older
  };
  std::optional<Waiting> waiting_;
  bool countAsked_ = false;  // of the session set last
  // Texts looked up that are still being read for, with who waits.
  std::vector<std::pair<std::string, std::function<void(const std::optional<std::string>&)>>> textLookUps_;
  LogPtr log_;
};

}  // namespace murla
