#include "playback/message_history_queue.h"

#include "core/json.h"
#include "platform/dispatch.h"
#include "playback/read_ahead_pages.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

namespace murla {

namespace {

// The file name at the end of a path ("" for a path that ends in "/").
std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::uint64_t idKey(const std::string& id) { return std::hash<std::string>()(id); }

// Keys as the counted set keeps them: ascending, each once.
std::vector<std::uint64_t> sortedKeys(std::vector<std::uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<std::uint64_t> idKeys(const std::vector<std::string>& ids) {
  std::vector<std::uint64_t> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(idKey(id));
  return sortedKeys(std::move(keys));
}

// Re-synthesis of a message that may lie beyond what has been read of the
// transcript: the text is read for first, then the re-synthesiser finds it
// among what was read.
class TextReadFirst final : public MessageChunkProvider {
 public:
  using LookUp = std::function<void(const std::string& messageId, std::function<void()> then)>;
  TextReadFirst(std::shared_ptr<ResynthProvider> resynth, LookUp lookUp)
      : resynth_(std::move(resynth)), lookUp_(std::move(lookUp)) {}

  std::optional<std::vector<AudioChunk>> cachedChunks(const std::string& messageId) const override {
    return resynth_->cachedChunks(messageId);
  }
  void resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent, OnChunk onChunk,
                     OnDone onDone) override {
    lookUp_(ref.messageId, [resynth = resynth_, ref, generation, isCurrent = std::move(isCurrent),
                            onChunk = std::move(onChunk), onDone = std::move(onDone)]() mutable {
      resynth->resolveChunks(ref, generation, std::move(isCurrent), std::move(onChunk), std::move(onDone));
    });
  }

 private:
  std::shared_ptr<ResynthProvider> resynth_;
  LookUp lookUp_;
};

}  // namespace

std::shared_ptr<MessageHistoryQueue> MessageHistoryQueue::create(const Config& config,
                                                                  RingCacheProvider::FileSizer fileSizer) {
  return create(std::make_shared<RingCacheProvider>(config, std::move(fileSizer)));
}

std::shared_ptr<MessageHistoryQueue> MessageHistoryQueue::create(std::shared_ptr<RingCacheProvider> ring) {
  return std::shared_ptr<MessageHistoryQueue>(new MessageHistoryQueue(std::move(ring)));
}

MessageHistoryQueue::MessageHistoryQueue(std::shared_ptr<RingCacheProvider> ring)
    : ring_(std::move(ring)), log_(Log::shared()->child({{"class", "MessageHistoryQueue"}})) {
  MURLA_ASSERT_MAIN_THREAD();
}

ChunkProviderPtr MessageHistoryQueue::chunkProvider() const {
  MURLA_ASSERT_MAIN_THREAD();
  return activeProvider_ ? activeProvider_ : ChunkProviderPtr(ring_);
}

void MessageHistoryQueue::report() {
  if (!onStateChange) return;
  const MessageHistoryQueueState snapshot = state_;
  onStateChange(snapshot);
}

std::vector<std::string> MessageHistoryQueue::_selftestHistoryRefIds() const {
  std::vector<std::string> ids;
  ids.reserve(historyRefs_.size());
  for (const auto& r : historyRefs_) ids.push_back(r.messageId);
  return ids;
}

// ---------------------------------------------------------------- timeline

std::vector<std::string> MessageHistoryQueue::focusedMessageIds() const {
  if (focusedSessionId_.empty()) return liveMessageIds_;
  std::vector<std::string> ids;
  for (const auto& id : liveMessageIds_) {
    const auto it = messageSessionId_.find(id);
    if (it != messageSessionId_.end() && it->second == focusedSessionId_) ids.push_back(id);
  }
  return ids.empty() ? liveMessageIds_ : ids;
}

TimelineIndex MessageHistoryQueue::focusedTimeline() {
  const auto focused = focusedMessageIds();
  const std::unordered_set<std::string> hot(focused.begin(), focused.end());
  mergeLoadedPages();
  TimelineIndex timeline;
  timeline.refs.reserve(historyRefs_.size() + focused.size());
  // A message that also stands among the focused live ones appears once, as
  // its live reference, whichever of the two was seen first.
  for (const auto& r : historyRefs_) {
    if (!hot.count(r.messageId)) timeline.refs.push_back(r);
  }
  for (const auto& id : focused) {
    const auto it = messageSessionId_.find(id);
    timeline.refs.push_back(
        MessageRef{id, it != messageSessionId_.end() ? it->second : focusedSessionId_, MessageRef::Origin::liveTail()});
  }
  timeline.totalKnown = stableTotalKnown_;
  return timeline;
}

void MessageHistoryQueue::mergeHistoryPage(std::span<const transcripts::HistoryMessage> page) {
  // Every id of the transcript is kept once, also one that is a focused live
  // message now: the timeline shows that one as its live reference, and
  // still has the paged one should the focus move to another session.
  std::unordered_set<std::string> seen;
  seen.reserve(historyRefs_.size() + page.size());
  for (const auto& r : historyRefs_) seen.insert(r.messageId);
  std::vector<MessageRef> kept;
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    if (!seen.insert(it->messageId).second) continue;
    kept.push_back(MessageRef{it->messageId, focusedSessionId_, MessageRef::Origin::history(it->timestamp)});
  }
  historyRefs_.insert(historyRefs_.begin(), kept.begin(), kept.end());
}

void MessageHistoryQueue::mergeLoadedPages() {
  if (!sessionHistory_) return;
  const auto& loaded = sessionHistory_->loadedMessages();
  if (mergedMessageCount_ >= loaded.size()) return;
  // The reader only moves backwards, so everything loaded since the last
  // merge is older than what is merged: one page, newest first. Only ids
  // and times are taken; the texts, however long, stay where they are.
  const std::span<const transcripts::HistoryMessage> page(loaded.data() + mergedMessageCount_,
                                                           loaded.size() - mergedMessageCount_);
  mergedMessageCount_ = loaded.size();
  mergeHistoryPage(page);
}

void MessageHistoryQueue::pageAhead(std::int64_t messageIndex) {
  if (!sessionHistory_) return;
  const auto focused = focusedMessageIds();
  const std::unordered_set<std::string> hot(focused.begin(), focused.end());
  auto timelineSize = [&] {
    std::size_t n = hot.size();
    for (const auto& r : historyRefs_) n += hot.count(r.messageId) ? 0 : 1;
    return static_cast<std::int64_t>(n);
  };
  mergeLoadedPages();
  while (messageIndex + kPagePrefetchMargin >= timelineSize() && !sessionHistory_->isExhausted()) {
    if (sessionHistory_->loadOlder(kPageBatchSize).empty()) break;
    mergeLoadedPages();
  }
}

bool MessageHistoryQueue::readingBehind() const { return readAhead_ && readAhead_->behind(); }

bool MessageHistoryQueue::stillToCome(std::int64_t messageIndex) {
  pageAhead(messageIndex);
  if (!readingBehind()) return false;
  return messageIndex >= static_cast<std::int64_t>(focusedTimeline().refs.size());
}

std::int64_t MessageHistoryQueue::timelineTotal(std::int64_t timelineSize) const {
  return std::max(timelineSize, stableTotalKnown_.value_or(timelineSize));
}

// ---------------------------------------------------------------- cursor

std::vector<AudioChunk> MessageHistoryQueue::cursorMoveToHistory(std::int64_t messageIndex) {
  pageAhead(messageIndex);
  const TimelineIndex timeline = focusedTimeline();
  const std::int64_t total = timelineTotal(static_cast<std::int64_t>(timeline.refs.size()));
  if (total <= 1) return {};
  const std::int64_t index = std::max<std::int64_t>(std::min(messageIndex, total - 1), 1);
  // The total the index was held within: the count taken at the attach
  // falls behind as live messages arrive.
  state_.cursor = MessageHistoryQueueState::Cursor::history(index, total);
  report();
  const auto ref = timeline.ref(index);
  if (!ref) return {};
  return ring_->cachedChunks(ref->messageId).value_or(std::vector<AudioChunk>{});
}

void MessageHistoryQueue::backToLive() {
  state_.cursor = MessageHistoryQueueState::Cursor::live();
  state_.newLiveMessageCount = 0;
  report();
}

void MessageHistoryQueue::recordLive(const AudioChunk& chunk, const std::optional<std::string>& preparedCopy) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::string id = chunk.messageId.empty() ? "anon-" + lastPathComponent(chunk.url) : chunk.messageId;
  messageSessionId_[id] = chunk.sessionId;
  if (!state_.cursor.isHistory()) focusedSessionId_ = chunk.sessionId;
  // New: neither heard before in this run nor held by the ring. A message
  // whose copies failed, or that left the ring, is still the same message,
  // and stands once on the timeline and in the count.
  const bool isNew = !liveIdSet_.count(id) && !ring_->holds(id);
  ring_->store(id, chunk, preparedCopy);
  if (isNew) {
    liveMessageIds_.push_back(id);
    liveIdSet_.insert(id);
    forgetOldestLive();
    if (chunk.sessionId == focusedSessionId_) countLive(id);
  }
  switch (state_.cursor.kind) {
    case MessageHistoryQueueState::Cursor::Kind::idle:
      state_.cursor = MessageHistoryQueueState::Cursor::live();
      report();
      break;
    case MessageHistoryQueueState::Cursor::Kind::live:
      break;
    case MessageHistoryQueueState::Cursor::Kind::history:
      if (isNew && chunk.sessionId == focusedSessionId_) {
        ++state_.newLiveMessageCount;
        report();
      }
      break;
  }
}

void MessageHistoryQueue::countLive(const std::string& id) {
  if (!stableTotalKnown_) return;  // the count to come takes it in
  const std::uint64_t key = idKey(id);
  const auto at = std::lower_bound(countedIds_.begin(), countedIds_.end(), key);
  if (at != countedIds_.end() && *at == key) return;  // the transcript held it when counted
  countedIds_.insert(at, key);
  ++*stableTotalKnown_;
}

// A service narrating for days would otherwise keep every id it played.
void MessageHistoryQueue::forgetOldestLive() {
  if (liveMessageIds_.size() <= kMaxLiveMessages) return;
  const auto excess = static_cast<std::ptrdiff_t>(liveMessageIds_.size() - kMaxLiveMessages);
  for (auto it = liveMessageIds_.begin(); it != liveMessageIds_.begin() + excess; ++it) {
    liveIdSet_.erase(*it);
    messageSessionId_.erase(*it);
  }
  liveMessageIds_.erase(liveMessageIds_.begin(), liveMessageIds_.begin() + excess);
}

void MessageHistoryQueue::clearAll() {
  MURLA_ASSERT_MAIN_THREAD();
  ring_->clearAll();
  liveMessageIds_.clear();
  liveIdSet_.clear();
  messageSessionId_.clear();
  focusedSessionId_.clear();
  forgetSessionReader();
  activeProvider_.reset();
  historyRefs_.clear();
  stableTotalKnown_.reset();
  countedIds_.clear();
  sessionTranscripts_.clear();
  readSessionId_.clear();
  ++sessionGeneration_;
  state_ = MessageHistoryQueueState();
  report();
}

void MessageHistoryQueue::chainProviders() {
  auto lookUp = [weak = weak_from_this(), generation = sessionGeneration_](const std::string& messageId,
                                                                            std::function<void()> then) {
    const auto self = weak.lock();
    if (!self || self->sessionGeneration_ != generation) {
      then();  // its session's pages hold what they hold
      return;
    }
    self->withHistoryText(messageId, [then = std::move(then)](const std::optional<std::string>&) { then(); });
  };
  activeProvider_ = std::make_shared<ChainProvider>(std::vector<ChunkProviderPtr>{
      ring_, std::make_shared<TextReadFirst>(std::make_shared<ResynthProvider>(sessionHistory_, ring_, synth),
                                             std::move(lookUp))});
}

void MessageHistoryQueue::forgetSessionReader() {
  if (readAhead_) readAhead_->onLanded = nullptr;
  readAhead_.reset();
  sessionHistory_.reset();
  mergedMessageCount_ = 0;
  countAsked_ = false;
  waiting_.reset();
  // Those waiting for a text are answered, with nothing, once this change
  // is done.
  if (!textLookUps_.empty()) {
    platform::postMain([lookUps = std::exchange(textLookUps_, {})] {
      for (const auto& lookUp : lookUps) lookUp.second(std::nullopt);
    });
  }
}

void MessageHistoryQueue::setSession(const std::string& transcript, transcripts::HistorySource source,
                                     const std::string& sessionId) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!sessionId.empty()) {
    sessionTranscripts_[sessionId] = {transcript, source};
    // The timeline stays with the session heard (another one attached while
    // it speaks is paged once it is heard); until one is heard, the one set
    // last.
    if (!focusedSessionId_.empty() && focusedSessionId_ != sessionId && sessionTranscripts_.count(focusedSessionId_) &&
        heardAny(focusedSessionId_))
      return;
    focusedSessionId_ = sessionId;
  }
  readSession(transcript, source, sessionId);
}

bool MessageHistoryQueue::heardAny(const std::string& sessionId) const {
  return std::any_of(liveMessageIds_.begin(), liveMessageIds_.end(), [&](const std::string& id) {
    const auto it = messageSessionId_.find(id);
    return it != messageSessionId_.end() && it->second == sessionId;
  });
}

void MessageHistoryQueue::followHeardSession() {
  if (state_.cursor.isHistory() || focusedSessionId_.empty() || focusedSessionId_ == readSessionId_) return;
  const auto known = sessionTranscripts_.find(focusedSessionId_);
  if (known == sessionTranscripts_.end()) return;
  log_->child({{"method", "followHeardSession"}})->info("history follows the session heard");
  const auto [transcript, source] = known->second;
  readSession(transcript, source, focusedSessionId_);
}

void MessageHistoryQueue::readSession(const std::string& transcript, transcripts::HistorySource source,
                                      const std::string& sessionId) {
  const std::int64_t generation = ++sessionGeneration_;
  readSessionId_ = sessionId;
  forgetSessionReader();
  historyRefs_.clear();
  stableTotalKnown_.reset();
  countedIds_.clear();

  if (!openPages || !transcripts::hasBackwardReader(source)) {
    // Nothing to read: such pages hold nothing older.
    sessionHistory_ = openPages ? std::shared_ptr<HistoryPages>(openPages(transcript, source)) : nullptr;
    chainProviders();
    countedIds_ = idKeys(focusedMessageIds());
    stableTotalKnown_ = static_cast<std::int64_t>(countedIds_.size());
    report();
    return;
  }
  // Until the pages are in, the timeline is what played live.
  if (!pagesQueue_) pagesQueue_ = std::make_shared<platform::SerialQueue>(kPagesQueueLabel);
  readAhead_ = ReadAheadPages::open(openPages, transcript, source, pagesQueue_, kPageBatchSize, log_);
  readAhead_->onLanded = [weak = weak_from_this(), generation, transcript, source] {
    const auto self = weak.lock();
    if (self && self->sessionGeneration_ == generation) self->readLanded(transcript, source);
  };
  sessionHistory_ = readAhead_;
  chainProviders();
}

void MessageHistoryQueue::readLanded(const std::string& transcript, transcripts::HistorySource source) {
  // The first landing is the opening: the total is counted from then on.
  if (!countAsked_) {
    countAsked_ = true;
    if (readAhead_->readable()) countTotal(transcript, source);
  }
  settleTextLookUps();
  settleWaiting();
}

void MessageHistoryQueue::countTotal(const std::string& transcript, transcripts::HistorySource source) {
  const std::int64_t generation = sessionGeneration_;
  // Counted with a reader of its own, away from the main queue; the answer
  // counts only while no newer session (or a clear) came in between.
  platform::WorkerQueue::shared().async([weak = weak_from_this(), open = openPages, transcript, source, generation] {
    // Kept as the counted set keeps them (hashes, sorted, each once), all
    // made here: a long transcript holds hundreds of thousands of ids, whose
    // hashing, sorting and freeing would hold the main queue for tens of ms.
    std::vector<std::uint64_t> keys;
    {
      // Only ids are kept: the texts of each page go once it is counted (a
      // transcript can be hundreds of megabytes), and the reader before the
      // answer is sent.
      const auto reader = open(transcript, source);
      while (reader && !reader->isExhausted()) {
        const auto page = reader->loadOlder(kCountPageSize);
        if (page.empty()) break;
        for (const auto& m : page) keys.push_back(idKey(m.messageId));
        reader->forgetLoaded();
      }
    }
    platform::postMain([weak, generation, keys = sortedKeys(std::move(keys))]() mutable {
      const auto self = weak.lock();
      if (!self || self->sessionGeneration_ != generation) return;
      self->countedIds_ = std::move(keys);
      self->stableTotalKnown_ = static_cast<std::int64_t>(self->countedIds_.size());
      // The messages played live meanwhile, which the transcript may not have held yet.
      for (const auto& id : self->focusedMessageIds()) self->countLive(id);
      self->report();
    });
  });
}

void MessageHistoryQueue::settleWaiting() {
  if (!waiting_) return;
  if (!canStepBack()) {
    waiting_.reset();
    return;
  }
  // Counted from the message the first press was made on (a scrub's from
  // the live end), wherever live messages that came since have put it.
  const auto refs = focusedTimeline().refs;
  std::int64_t fromIndex = !waiting_->scrub && state_.cursor.isHistory() ? state_.cursor.messageIndex : 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].messageId == waiting_->from) fromIndex = static_cast<std::int64_t>(refs.size() - 1 - i);
  }
  const std::int64_t target = fromIndex + waiting_->back;
  if (stillToCome(target)) return;  // asked for; settled when it lands
  const Waiting waited = *std::exchange(waiting_, std::nullopt);
  cursorMoveToHistory(target);
  std::optional<SkipOutcome> outcome;
  if (waited.scrub) {
    if (auto ref = currentMessageRef()) outcome = SkipOutcome::resolve(std::move(*ref));
  } else {
    const bool moved = state_.cursor.isHistory() && state_.cursor.messageIndex > fromIndex;
    auto ref = moved ? currentMessageRef() : std::nullopt;
    outcome = ref ? SkipOutcome::resolve(std::move(*ref)) : SkipOutcome::restartChunk();
  }
  if (outcome && onLateOutcome) onLateOutcome(*outcome);
}

void MessageHistoryQueue::settleTextLookUps() {
  if (textLookUps_.empty()) return;
  std::vector<std::pair<std::function<void(const std::optional<std::string>&)>, std::optional<std::string>>> answered;
  for (auto it = textLookUps_.begin(); it != textLookUps_.end();) {
    auto text = findMessageText(*sessionHistory_, it->first, kPageBatchSize);
    if (!text && readingBehind()) {
      ++it;
      continue;
    }
    answered.emplace_back(std::move(it->second), std::move(text));
    it = textLookUps_.erase(it);
  }
  for (const auto& [answer, text] : answered) answer(text);
}

MessageHistoryQueue::LiveCounts MessageHistoryQueue::liveTimelineCounts() {
  MURLA_ASSERT_MAIN_THREAD();
  const std::int64_t total = timelineTotal(static_cast<std::int64_t>(focusedTimeline().refs.size()));
  return {total, total};
}

std::optional<std::string> MessageHistoryQueue::historyText(const std::string& messageId) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!sessionHistory_) return std::nullopt;
  // What this takes in hand is merged into the timeline at its next use;
  // taking all of it in hand has the next page read.
  return findMessageText(*sessionHistory_, messageId, kPageBatchSize);
}

void MessageHistoryQueue::withHistoryText(const std::string& messageId,
                                          std::function<void(const std::optional<std::string>&)> answer) {
  MURLA_ASSERT_MAIN_THREAD();
  auto text = historyText(messageId);
  if (text || !readingBehind()) {
    answer(text);
    return;
  }
  textLookUps_.emplace_back(messageId, std::move(answer));
}

bool MessageHistoryQueue::deferScrub(std::int64_t messagesBack) {
  MURLA_ASSERT_MAIN_THREAD();
  waiting_.reset();
  followHeardSession();
  if (messagesBack < 1 || !canStepBack() || !stillToCome(messagesBack)) return false;
  const auto newest = focusedTimeline().ref(0);
  waiting_ = Waiting{newest ? newest->messageId : std::string(), messagesBack, true};
  return true;
}

bool MessageHistoryQueue::_testPagesPending() const { return readAhead_ && !readAhead_->opened(); }

bool MessageHistoryQueue::_testReading() const { return readAhead_ && readAhead_->reading(); }

bool MessageHistoryQueue::canStepBack() const {
  MURLA_ASSERT_MAIN_THREAD();
  // A provider chain stands exactly while a session is set.
  return state_.cursor.kind != MessageHistoryQueueState::Cursor::Kind::idle || activeProvider_ != nullptr;
}

std::vector<AudioChunk> MessageHistoryQueue::goToPreviousMessage() {
  MURLA_ASSERT_MAIN_THREAD();
  followHeardSession();
  switch (state_.cursor.kind) {
    case MessageHistoryQueueState::Cursor::Kind::idle:
      // Nothing played yet in this run, but the session's transcript is
      // there to step back through, from its newest message.
      if (!canStepBack()) return {};
      return cursorMoveToHistory(1);
    case MessageHistoryQueueState::Cursor::Kind::live:
      return cursorMoveToHistory(1);
    case MessageHistoryQueueState::Cursor::Kind::history:
      break;
  }
  return cursorMoveToHistory(state_.cursor.messageIndex + 1);
}

std::vector<AudioChunk> MessageHistoryQueue::goToNextMessage() {
  MURLA_ASSERT_MAIN_THREAD();
  if (!state_.cursor.isHistory()) return {};
  if (state_.cursor.messageIndex >= 2) return cursorMoveToHistory(state_.cursor.messageIndex - 1);
  backToLive();
  return {};
}

std::optional<MessageRef> MessageHistoryQueue::currentMessageRef() {
  MURLA_ASSERT_MAIN_THREAD();
  if (state_.cursor.kind == MessageHistoryQueueState::Cursor::Kind::idle) return std::nullopt;
  if (state_.cursor.isHistory()) pageAhead(state_.cursor.messageIndex);
  const TimelineIndex timeline = focusedTimeline();
  const auto n = static_cast<std::int64_t>(timeline.refs.size());
  if (n == 0) return std::nullopt;
  const std::int64_t index =
      state_.cursor.isHistory() ? std::max<std::int64_t>(std::min(state_.cursor.messageIndex, n - 1), 1) : 0;
  return timeline.ref(index);
}

std::optional<std::vector<AudioChunk>> MessageHistoryQueue::currentMessageRingChunks() {
  MURLA_ASSERT_MAIN_THREAD();
  const auto ref = currentMessageRef();
  if (!ref) return std::nullopt;
  auto chunks = ring_->cachedChunks(ref->messageId);
  if (!chunks || chunks->empty()) return std::nullopt;
  return chunks;
}

SkipOutcome MessageHistoryQueue::smartPrevious() {
  MURLA_ASSERT_MAIN_THREAD();
  followHeardSession();
  const AudioProbe probe = audioProbe ? audioProbe() : AudioProbe();
  if (probe.position > kRestartThreshold) return SkipOutcome::restartChunk();
  if (probe.chunkIndex >= 2) {
    if (auto chunks = currentMessageRingChunks()) return SkipOutcome::replaceQueue(std::move(*chunks), probe.chunkIndex - 2);
  }
  if (!canStepBack()) return SkipOutcome::noop();
  // A press while one waits for the transcript's reading joins it.
  if (waiting_) {
    ++waiting_->back;
    waiting_->scrub = false;
    return SkipOutcome::noop();
  }
  // The message it steps onto is still being read: the press waits for it.
  if (stillToCome(state_.cursor.isHistory() ? state_.cursor.messageIndex + 1 : 1)) {
    const auto at = currentMessageRef();
    waiting_ = Waiting{at ? at->messageId : std::string(), 1, false};
    return SkipOutcome::noop();
  }
  const auto before = state_.cursor;
  goToPreviousMessage();
  if (state_.cursor == before) return SkipOutcome::restartChunk();
  if (auto ref = currentMessageRef()) return SkipOutcome::resolve(std::move(*ref));
  return SkipOutcome::restartChunk();
}

SkipOutcome MessageHistoryQueue::smartNext() {
  MURLA_ASSERT_MAIN_THREAD();
  // A next press takes back a previous one still waiting for the reading.
  if (waiting_) {
    if (--waiting_->back <= 0) waiting_.reset();
    return SkipOutcome::noop();
  }
  const AudioProbe probe = audioProbe ? audioProbe() : AudioProbe();
  const bool midMessage = probe.chunkIndex < probe.totalChunks;
  if (midMessage && state_.cursor.kind == MessageHistoryQueueState::Cursor::Kind::live) {
    return SkipOutcome::skipLiveChunk();
  }
  if (midMessage) {
    if (auto chunks = currentMessageRingChunks()) return SkipOutcome::replaceQueue(std::move(*chunks), probe.chunkIndex);
  }
  if (!state_.cursor.isHistory()) return SkipOutcome::noop();
  goToNextMessage();
  if (auto ref = currentMessageRef()) return SkipOutcome::resolve(std::move(*ref));
  return SkipOutcome::resumeLive();
}

void MessageHistoryQueue::resumeLive() {
  MURLA_ASSERT_MAIN_THREAD();
  waiting_.reset();
  backToLive();
}

}  // namespace murla
