/*
 * Turns the requests of the user interface into calls on the audio queue, the message history, the
 * captions and the state file, on the main thread. Skips and scrubs first ask the history where to
 * go; the resulting outcome then goes through applySkipOutcome, which plays ready chunks, moves
 * within the queue or has a message made anew. Making one anew is asynchronous, so each attempt
 * owns a number from coldResolveGeneration_, and raising that number silences the callbacks of the
 * attempts before it. Any new path that replaces or ends a replay has to raise it too.
 */
#include "app/coordinator/playback_control.h"

#include "core/json.h"
#include "narration/text/text_cleaner.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "playback/chunk_provider.h"
#include "playback/now_playing_snapshot.h"

namespace murla::app {

namespace {

// "▶" alone for a single chunk, else "▶ i/n".
std::string chunkCounter(std::int64_t index, std::int64_t total) {
  const std::string play = "\u25B6";
  if (total < 2) return play;
  return play + " " + std::to_string(index) + "/" + std::to_string(total);
}

// The first chunk of a message as narration speaks it; empty when nothing
// of it is spoken.
std::string firstSpokenChunk(std::string_view written) {
  const std::string cleaned = TextCleaner::cleanForSpeech(written);
  std::string first;
  NarrationChunker::forEachRange(cleaned, [&](NarrationChunker::Range r) {
    // An empty range is passed over, and once first holds text the later ranges leave it alone.
    if (first.empty()) first = r.of(cleaned);
  });
  return first;
}

}  // namespace

PlaybackControl::PlaybackControl(std::shared_ptr<AudioQueue> queue, std::shared_ptr<MessageHistoryQueue> history,
                                 std::shared_ptr<NowPlayingSnapshotWriter> snapshot, ports::Captions& captions,
                                 std::shared_ptr<CoordinatorEngines> engines, std::shared_ptr<StateFile> stateFile,
                                 std::shared_ptr<MenuReflector> menu)
    : queue_(std::move(queue)),
      history_(std::move(history)),
      snapshot_(std::move(snapshot)),
      captions_(captions),
      engines_(std::move(engines)),
      stateFile_(std::move(stateFile)),
      menu_(std::move(menu)),
      coldResolveGeneration_(ResolveGeneration::create()) {
  MURLA_ASSERT_MAIN_THREAD();
}

PlaybackControl::~PlaybackControl() { coldResolveGeneration_->advance(); }

void PlaybackControl::handleChunkStart(const AudioChunk& chunk, std::int64_t index, std::int64_t total) {
  MURLA_ASSERT_MAIN_THREAD();
  // Set only when the flag is up, so the later chunks of a turn do not touch the state file for
  // it.
  if (stateFile_->state().synthesizing) stateFile_->set(StateChange().synthesizing(false));
  // A chunk without text is captioned with its album line.
  lastSnippet_ = chunk.text.empty() ? chunk.albumLine : chunk.text;
  captions_.showText(lastSnippet_);
  captions_.showCounter(chunkCounter(index, total));
  captions_.showStatus(ports::NarrationStatus::playing());
  if (stateFile_->state().captions) captions_.show();
  menu_->refresh();
}

void PlaybackControl::applyHistoryState(const MessageHistoryQueueState& state) {
  MURLA_ASSERT_MAIN_THREAD();
  captions_.showLiveIndicator(state.cursor);
  captions_.showNewLiveCount(state.newLiveMessageCount);
  const auto counts = history_->liveTimelineCounts();
  snapshot_->updateCursor(history_->cursorSessionId(), state.cursor, state.newLiveMessageCount, counts.messageIndex,
                          counts.totalMessages);
}

AudioProbe PlaybackControl::audioProbe() const {
  MURLA_ASSERT_MAIN_THREAD();
  AudioProbe probe;
  if (auto* player = queue_->current()) probe.position = player->currentTime();
  const auto cursor = history_->state().cursor;
  // For a replay, or with nothing playing, the queue's own counters are the answer, wherever the
  // cursor stands.
  if (queue_->playingReplay() || !queue_->current()) {
    probe.chunkIndex = queue_->chunkIndexThisTurn();
    probe.totalChunks = queue_->totalChunksThisTurn();
    return probe;
  }
  // Live audio under a history cursor: only the position is reported, and the chunk fields keep
  // their defaults.
  if (cursor.isHistory()) return probe;
  probe.chunkIndex = queue_->chunkIndexThisTurn();
  probe.totalChunks = queue_->totalChunksThisTurn();
  // A turn runs on over a session's messages; the history's decisions are
  // about the message playing: the chunks of it heard so far (each is kept
  // by the ring as it starts) give its place, and those after it in the
  // turn stay after it.
  const auto& chunk = queue_->currentChunk();
  if (!chunk || chunk->messageId.empty()) return probe;
  const auto heard = history_->ring()->cachedChunks(chunk->messageId);
  // Without copies of this message in the ring its place is unknown, so the turn's numbers set
  // above stand.
  if (!heard || heard->empty()) return probe;
  const auto place = static_cast<std::int64_t>(heard->size());
  // The total is worked out before chunkIndex is overwritten, because it needs the turn's index.
  // At chunk 7 of 10 in the turn, with 2 chunks of this message heard, the place is 2 and the
  // total 2 + (10 - 7) = 5. The floor of 0 keeps the total from falling below the place.
  probe.totalChunks = place + std::max<std::int64_t>(0, probe.totalChunks - probe.chunkIndex);
  probe.chunkIndex = place;
  return probe;
}

void PlaybackControl::applySkipOutcome(const SkipOutcome& outcome) {
  MURLA_ASSERT_MAIN_THREAD();
  switch (outcome.kind) {
    case SkipOutcome::Kind::replaceQueue:
      // With nothing to play, the replay under way and the queue are left as they are.
      if (outcome.chunks.empty()) return;
      coldResolveGeneration_->advance();  // a replay still being made gives way
      queue_->playReplay(outcome.chunks, outcome.startIndex);
      return;
    case SkipOutcome::Kind::resolve:
      if (outcome.ref) resolveMessage(*outcome.ref);
      return;
    case SkipOutcome::Kind::restartChunk:
      queue_->restartCurrent();
      return;
    case SkipOutcome::Kind::skipLiveChunk:
      queue_->skip();
      return;
    case SkipOutcome::Kind::resumeLive:
      // Only the queue goes back to live here; jumpToLive moves the history cursor as well.
      coldResolveGeneration_->advance();
      queue_->backToLive();
      return;
    case SkipOutcome::Kind::noop:
      return;
  }
}

void PlaybackControl::skipForward() {
  MURLA_ASSERT_MAIN_THREAD();
  SkipOutcome outcome = history_->smartNext();
  // The cursor is read after smartNext, so the test is about where that call left it.
  if (outcome.kind == SkipOutcome::Kind::resolve && history_->state().cursor.kind == HistoryCursor::Kind::live && queue_->hasLive())
    outcome = SkipOutcome::resumeLive();
  applySkipOutcome(outcome);
}

void PlaybackControl::resolveMessage(const MessageRef& ref) {
  MURLA_ASSERT_MAIN_THREAD();
  if (auto cached = history_->chunkProvider()->cachedChunks(ref.messageId)) {
    // An entry that exists but is empty ends here without a sound; only a message with no entry at
    // all is made anew.
    if (cached->empty()) return;
    // The newer choice wins: a replay still being made delivers nothing
    // after these chunks (its provider also stops before its next chunk).
    coldResolveGeneration_->advance();
    queue_->playReplay(*cached, 0);
    return;
  }
  resolveColdMessage(ref);
}

// Starts two independent paths for one message: its text, cleaned for the caption, and its chunks,
// sent to the queue as they are made. Either may come first, and both check the generation before
// they show or queue anything.
void PlaybackControl::resolveColdMessage(const MessageRef& ref) {
  // Taken first, so that whatever an earlier attempt still delivers fails its check from here on.
  const std::int64_t generation = coldResolveGeneration_->advance();
  engines_->cancelCurrent();
  auto current = coldResolveGeneration_->checker();
  // Shared by both paths: once a chunk has been delivered, the caption belongs to the chunks that
  // play, and a preview that was slow to clean must not overwrite it.
  auto arrived = std::make_shared<bool>(false);  // main queue only
  // While the message is made anew the caption shows what will be heard
  // first: its first chunk, cleaned as narration cleans it (off the main
  // queue: a long message takes a while), once its text is read. The
  // destructor raises the generation, so `this` is only reached while it
  // lives.
  history_->withHistoryText(ref.messageId, [this, current, generation,
                                            arrived](const std::optional<std::string>& text) {
    if (!text || text->empty() || !current(generation)) return;
    platform::WorkerQueue::shared().async([this, text = *text, current, generation, arrived] {
      std::string first = firstSpokenChunk(text);
      platform::postMain([this, first = std::move(first), current, generation, arrived] {
        // Checked again, since another choice or the first chunk may have come while the text was
        // being cleaned.
        if (current(generation) && !*arrived && !first.empty()) captions_.showText(first);
      });
    });
  });
  // Live narration waits for the message made anew, and goes on after it.
  queue_->holdForReplay();
  // The chunk callbacks capture neither this nor a strong pointer, so a synthesis that outlasts
  // the queue does not keep it alive.
  std::weak_ptr<AudioQueue> weakQueue = queue_;
  history_->chunkProvider()->resolveChunks(
      ref, generation, current,
      [weakQueue, current, generation, arrived](const AudioChunk& chunk) {
        if (!current(generation)) return;
        *arrived = true;
        if (auto q = weakQueue.lock()) q->enqueueReplay(chunk);
      },
      [weakQueue, current, generation] {
        if (!current(generation)) return;
        if (auto q = weakQueue.lock()) q->replayMade();
      });
}

void PlaybackControl::jumpToLive() {
  MURLA_ASSERT_MAIN_THREAD();
  // The pending replay is silenced before the cursor and the queue go back, so none of its chunks
  // can follow them.
  coldResolveGeneration_->advance();
  engines_->cancelCurrent();
  history_->resumeLive();
  queue_->backToLive();
}

void PlaybackControl::handleScrub(std::int64_t toIndex) {
  MURLA_ASSERT_MAIN_THREAD();
  // A message still being read from the transcript plays once it is in
  // (the history's late outcome).
  if (history_->deferScrub(toIndex)) return;
  // Exactly one of the two flags comes back set: a walk to live clears the queue, and a walk back
  // plays the message it reached, even when that is short of toIndex.
  const ScrubResult r = walkHistory(*history_, toIndex);
  if (r.clearQueue) {
    coldResolveGeneration_->advance();
    queue_->backToLive();
  }
  if (!r.resolveCurrent) return;
  if (auto ref = history_->currentMessageRef()) applySkipOutcome(SkipOutcome::resolve(*ref));
}

void PlaybackControl::seek(double fraction) {
  MURLA_ASSERT_MAIN_THREAD();
  // A fraction of 0.25 in a chunk with duration 40 seeks to 10; with nothing playing the request
  // is dropped.
  if (auto* player = queue_->current()) queue_->seek(fraction * player->duration());
}

void PlaybackControl::togglePause() {
  MURLA_ASSERT_MAIN_THREAD();
  // The queue's flag decides the new value; the captions and the state file are then set to match
  // it.
  const bool paused = !queue_->paused();
  queue_->setPaused(paused);
  captions_.showPaused(paused);
  stateFile_->set(StateChange().paused(paused));
  menu_->refresh();
}

void PlaybackControl::applyPauseState(bool paused) {
  MURLA_ASSERT_MAIN_THREAD();
  // Toggles only on a difference, so asking twice for the same state does not flip it back.
  if (paused != queue_->paused()) togglePause();
}

bool PlaybackControl::isPaused() const {
  MURLA_ASSERT_MAIN_THREAD();
  return queue_->paused();
}

void PlaybackControl::resumeForAttach() {
  MURLA_ASSERT_MAIN_THREAD();
  // Goes by the state file's flag, not the queue's, and then lifts the pause in both.
  if (!stateFile_->state().paused) return;
  stateFile_->set(StateChange().paused(false));
  queue_->setPaused(false);
  captions_.showPaused(false);
}

void PlaybackControl::skipCurrent() {
  MURLA_ASSERT_MAIN_THREAD();
  queue_->skip();
}

bool PlaybackControl::canNavigateHistory() const {
  MURLA_ASSERT_MAIN_THREAD();
  if (history_->canStepBack()) return true;
  // With no message to step back to, a playing chunk is still enough.
  return queue_->current() != nullptr;
}

void PlaybackControl::toggleMute() {
  MURLA_ASSERT_MAIN_THREAD();
  const bool muted = !queue_->muted();
  queue_->setMuted(muted);
  stateFile_->set(StateChange().muted(muted));
  menu_->refresh();
}

void PlaybackControl::setVolume(int percent) {
  MURLA_ASSERT_MAIN_THREAD();
  stateFile_->set(StateChange().volume(percent));
  // The state keeps the whole percentage while the queue takes a fraction: 80 becomes 0.8.
  queue_->setVolume(static_cast<float>(percent) / 100.0f);
}

void PlaybackControl::setSpeed(double speed) {
  MURLA_ASSERT_MAIN_THREAD();
  stateFile_->set(StateChange().speed(speed));
}

void PlaybackControl::setPlayer(const std::string& player) {
  MURLA_ASSERT_MAIN_THREAD();
  stateFile_->set(StateChange().player(player));
  menu_->refresh();
}

void PlaybackControl::toggleCaptions() {
  MURLA_ASSERT_MAIN_THREAD();
  const bool on = !stateFile_->state().captions;
  stateFile_->set(StateChange().captions(on));
  if (on) {
    captions_.show();
  } else {
    captions_.hide();
    // Turning the captions on again leaves this flag raised; only setUserDismissedCaptions lowers
    // it.
    userDismissedCaptions_ = true;
  }
  menu_->refresh();
}

void PlaybackControl::stopPlayback() {
  MURLA_ASSERT_MAIN_THREAD();
  // A chunk that arrives after this fails its generation check and cannot refill the cleared
  // queue.
  coldResolveGeneration_->advance();
  engines_->cancelCurrent();
  queue_->clear();
}

void PlaybackControl::clearForNoSessions() {
  MURLA_ASSERT_MAIN_THREAD();
  coldResolveGeneration_->advance();
  engines_->cancelCurrent();
  // The raised generation also silences the callback that would have reported the replay as made,
  // so the queue is told here.
  queue_->replayMade();  // the replay being made delivers nothing more
  history_->clearAll();
}

ScrubResult walkHistory(MessageHistoryQueue& history, std::int64_t messagesBack) {
  constexpr int kBudget = 256;
  // One budget covers both loops of a walk back, so a history that keeps moving without reaching
  // its goal cannot hold the main thread forever.
  int budget = kBudget;
  auto cursor = [&] { return history.state().cursor; };
  // One step; false when it left the index where it was.
  auto step = [&](bool back) {
    const auto before = cursor();
    if (back) history.goToPreviousMessage();
    else history.goToNextMessage();
    --budget;
    const auto after = cursor();
    // Only two history positions are compared: 3 to 3 is false, while 3 to 2, or live to 3, is
    // true. Live to live is true as well, and the walk back has to catch that case itself.
    return !(after.isHistory() && before.isHistory() && after.messageIndex == before.messageIndex);
  };

  if (messagesBack <= 0) {
    if (cursor().isHistory()) {
      while (budget > 0 && cursor().isHistory())
        if (!step(false)) break;
    }
    // The same answer is given when the cursor was live already, so the queue is cleared in that
    // case too.
    return {true, false};
  }

  // Goes back to the first index at or past messagesBack. From history index 5 with messagesBack 2
  // this loop does not run, and the next one comes forward until the index is 2.
  while (budget > 0 && !(cursor().isHistory() && cursor().messageIndex >= messagesBack)) {
    const bool wasHistory = cursor().isHistory();
    if (!step(true)) break;
    // A step back that began and ended at live found no message to enter; stopping here saves
    // repeating it until the budget is gone.
    if (!cursor().isHistory() && !wasHistory) return {false, true};
  }
  while (budget > 0 && cursor().isHistory() && cursor().messageIndex > messagesBack) {
    if (!step(false)) break;
  }
  return {false, true};
}

}  // namespace murla::app
