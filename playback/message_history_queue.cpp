#include "playback/message_history_queue.h"

#include "core/json.h"
#include "platform/dispatch.h"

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
  sessionHistory_.reset();
  pagesPending_ = false;
  dropDeferredPrevious();
  mergedMessageCount_ = 0;
  activeProvider_.reset();
  historyRefs_.clear();
  stableTotalKnown_.reset();
  countedIds_.clear();
  ++sessionGeneration_;
  state_ = MessageHistoryQueueState();
  report();
}

void MessageHistoryQueue::chainProviders() {
  activeProvider_ = std::make_shared<ChainProvider>(std::vector<ChunkProviderPtr>{
      ring_, std::make_shared<ResynthProvider>(sessionHistory_, ring_, synth)});
}

void MessageHistoryQueue::setSession(const std::string& transcript, transcripts::HistorySource source,
                                     const std::string& sessionId) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::int64_t generation = ++sessionGeneration_;
  if (!sessionId.empty()) focusedSessionId_ = sessionId;
  dropDeferredPrevious();
  sessionHistory_.reset();
  pagesPending_ = false;
  mergedMessageCount_ = 0;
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
  chainProviders();
  pagesPending_ = true;
  if (!pagesQueue_) pagesQueue_ = std::make_shared<platform::SerialQueue>(kPagesQueueLabel);
  pagesQueue_->async([queue = pagesQueue_, weak = weak_from_this(), open = openPages, log = log_, transcript, source,
                      generation] {
    std::shared_ptr<HistoryPages> pages;
    try {
      pages = open(transcript, source);
    } catch (const std::exception& e) {
      // Paged as a transcript with nothing older; the press waiting is still answered.
      log->warn("history pages not opened",
                {{"method", "setSession"}, {"cause", e.what()}, {"input", {{"source", static_cast<int>(source)}}}});
    }
    platform::postMain([weak, generation, pages = std::move(pages), transcript, source]() mutable {
      const auto self = weak.lock();
      if (!self || self->sessionGeneration_ != generation) return;
      self->pagesArrived(std::move(pages), transcript, source);
    });
  });
}

void MessageHistoryQueue::pagesArrived(std::shared_ptr<HistoryPages> pages, const std::string& transcript,
                                       transcripts::HistorySource source) {
  sessionHistory_ = std::move(pages);
  pagesPending_ = false;
  mergedMessageCount_ = 0;
  chainProviders();
  settleDeferredPrevious();
  if (sessionHistory_) countTotal(transcript, source);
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

void MessageHistoryQueue::dropDeferredPrevious() {
  deferredPrevious_ = 0;
  deferredFrom_.clear();
}

void MessageHistoryQueue::settleDeferredPrevious() {
  const int steps = std::exchange(deferredPrevious_, 0);
  const std::string from = std::exchange(deferredFrom_, std::string());
  if (steps == 0 || !canStepBack()) return;
  // Counted from the message the first press was made on, wherever live
  // messages that came since have put it.
  const auto refs = focusedTimeline().refs;
  std::int64_t fromIndex = state_.cursor.isHistory() ? state_.cursor.messageIndex : 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].messageId == from) fromIndex = static_cast<std::int64_t>(refs.size() - 1 - i);
  }
  cursorMoveToHistory(fromIndex + steps);
  const bool moved = state_.cursor.isHistory() && state_.cursor.messageIndex > fromIndex;
  const auto ref = moved ? currentMessageRef() : std::nullopt;
  const SkipOutcome outcome = ref ? SkipOutcome::resolve(*ref) : SkipOutcome::restartChunk();
  if (onLateOutcome) onLateOutcome(outcome);
}

MessageHistoryQueue::LiveCounts MessageHistoryQueue::liveTimelineCounts() {
  MURLA_ASSERT_MAIN_THREAD();
  const std::int64_t total = timelineTotal(static_cast<std::int64_t>(focusedTimeline().refs.size()));
  return {total, total};
}

std::optional<std::string> MessageHistoryQueue::historyText(const std::string& messageId) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!sessionHistory_) return std::nullopt;
  // What this loads is merged into the timeline at its next use.
  return findMessageText(*sessionHistory_, messageId, kPageBatchSize);
}

bool MessageHistoryQueue::canStepBack() const {
  MURLA_ASSERT_MAIN_THREAD();
  // A provider chain stands exactly while a session is set.
  return state_.cursor.kind != MessageHistoryQueueState::Cursor::Kind::idle || activeProvider_ != nullptr;
}

std::vector<AudioChunk> MessageHistoryQueue::goToPreviousMessage() {
  MURLA_ASSERT_MAIN_THREAD();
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
  const AudioProbe probe = audioProbe ? audioProbe() : AudioProbe();
  if (probe.position > kRestartThreshold) return SkipOutcome::restartChunk();
  if (probe.chunkIndex >= 2) {
    if (auto chunks = currentMessageRingChunks()) return SkipOutcome::replaceQueue(std::move(*chunks), probe.chunkIndex - 2);
  }
  if (!canStepBack()) return SkipOutcome::noop();
  // Older messages may still be on their way: the press waits for them.
  if (pagesPending_ && deferredPrevious_ > 0) {
    ++deferredPrevious_;
    return SkipOutcome::noop();
  }
  const auto before = state_.cursor;
  goToPreviousMessage();
  if (state_.cursor == before) {
    if (!pagesPending_) return SkipOutcome::restartChunk();
    const auto at = currentMessageRef();
    deferredFrom_ = at ? at->messageId : std::string();
    deferredPrevious_ = 1;
    return SkipOutcome::noop();
  }
  if (auto ref = currentMessageRef()) return SkipOutcome::resolve(std::move(*ref));
  return SkipOutcome::restartChunk();
}

SkipOutcome MessageHistoryQueue::smartNext() {
  MURLA_ASSERT_MAIN_THREAD();
  // A next press takes back a previous one still waiting for the pages.
  if (deferredPrevious_ > 0) {
    if (--deferredPrevious_ == 0) deferredFrom_.clear();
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
  dropDeferredPrevious();
  backToLive();
}

}  // namespace murla
