/*
 * Plays audio chunks one after another and tells listeners and callbacks how far it is. Waiting
 * chunks sit in one deque, replays ahead of live narration, and each belongs to a turn whose
 * counters give the "chunk 2 of 5" figures. advance() takes the front chunk and startPlaying()
 * opens its output; the output's end, a skip or a failure cleans up and calls advance() again,
 * until nothing may play and the queue reports itself stopped. Pausing blocks advance(), and
 * holding live narration lets only replays through. Callbacks from outputs, timers and the worker
 * hold weak references, so the queue must be owned by a shared_ptr.
 */
#include "playback/audio_queue.h"

#include "core/heap.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/now_playing_publishers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace murla {

namespace {

constexpr platform::Millis kProgressInterval{80};
constexpr platform::Millis kSnapshotInterval{400};
// Long enough for the sound server's side of the last stream to be torn
// down, so that its buffers are among those given back.
constexpr platform::Millis kQuietGiveBackDelay{2000};

// Resolves symlinks and ends the result with a slash, so that a prefix comparison matches whole
// folder names: "/tmp/" is no prefix of "/tmpfiles/". Nothing when the path does not resolve.
std::optional<std::string> realDir(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  std::string out(buf);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

}  // namespace

// The constructor is not used alone: the two publishers are attached here, and shared ownership
// must exist before playback calls weak_from_this().
std::shared_ptr<AudioQueue> AudioQueue::create() {
  auto queue = std::shared_ptr<AudioQueue>(new AudioQueue());
  queue->addListener(std::make_shared<NowPlayingPublisher>());
  queue->addListener(queue->snapshotPublisher_);
  return queue;
}

AudioQueue::AudioQueue()
    : spectrumSmoother_(SpectrumConfig::bandCount),
      spectrumZeros_(static_cast<size_t>(SpectrumConfig::bandCount), 0.0f),
      snapshotPublisher_(std::make_shared<SnapshotPublisher>(
          std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(),
                                                     nowPlayingSnapshotPath()))),
      log_(Log::shared()->child({{"class", "AudioQueue"}})) {
  afterPlayingQuiet = [] {
    platform::WorkerQueue::shared().asyncAfter(kQuietGiveBackDelay, [] { heap::releaseFreedMemory(); });
  };
}

AudioQueue::~AudioQueue() {
  // The timers go first, so that no tick meets an output being stopped.
  progressTimer_.reset();
  diskTimer_.reset();
  if (current_) current_->stop();
}

const std::string& AudioQueue::nowPlayingSnapshotPath() {
  return NowPlayingSnapshotWriter::defaultPath();
}

// Limits pushes to one a second unless forced: with the last at 10.0, a call at 10.9 is refused
// and one at 11.0 passes.
bool AudioQueue::shouldPushNowPlaying(double now, double last, bool force) {
  return force || now - last >= 1.0;
}

std::shared_ptr<NowPlayingSnapshotWriter> AudioQueue::snapshotWriter() const {
  return snapshotPublisher_->writer();
}

void AudioQueue::setSnapshotWriter(std::shared_ptr<NowPlayingSnapshotWriter> writer) {
  if (writer) snapshotPublisher_->setWriter(std::move(writer));
}

void AudioQueue::addListener(std::shared_ptr<PlaybackListener> listener) {
  if (listener) listeners_.push_back(std::move(listener));
}

// Only empties the slot while an emit() is running, because erasing would shift the entries under
// its index. The outermost emit() then removes the empty slots.
void AudioQueue::removeListener(const PlaybackListener* listener) {
  for (auto& entry : listeners_) {
    if (entry.get() == listener) entry.reset();
  }
  if (emitting_ == 0) std::erase(listeners_, nullptr);
}

template <typename Event>
void AudioQueue::emit(Event&& event) {
  // A depth rather than a flag, since a listener may call back into the queue and cause a nested
  // emit().
  ++emitting_;
  // By index, up to the listeners present now: one added by a listener (which
  // may move the vector) hears from the next event on.
  const size_t count = listeners_.size();
  for (size_t i = 0; i < count; ++i) {
    // The copied pointer keeps a listener alive through its own call, even if it removes itself
    // there.
    if (std::shared_ptr<PlaybackListener> listener = listeners_[i]) event(*listener);
  }
  if (--emitting_ == 0) std::erase(listeners_, nullptr);
}

// The chunk pointer refers into currentChunk_, so a status holds only until the current chunk
// changes. With nothing loaded, only the two counters are filled in.
PlaybackStatus AudioQueue::status() const {
  PlaybackStatus s;
  s.chunkIndex = chunkIndexThisTurn_;
  s.totalChunks = totalChunksThisTurn_;
  if (current_ && currentChunk_) {
    s.chunk = &*currentChunk_;
    s.elapsed = current_->currentTime();
    s.duration = current_->duration();
    s.sounding = current_->isPlaying();
  }
  return s;
}

void AudioQueue::reportState(PlaybackState state) {
  const PlaybackStatus s = status();
  emit([&](PlaybackListener& l) { l.stateReported(state, s); });
}

bool AudioQueue::hasTimers() const { return progressTimer_ || diskTimer_; }

bool AudioQueue::isCurrentlyPlaying() const { return current_ && current_->isPlaying(); }

// ---------------------------------------------------------------- enqueue

void AudioQueue::enqueue(const AudioChunk& chunk) {
  // Taken before the push, as the queue would not look idle afterwards. A new turn opens when the
  // session changes, when nothing is playing or waiting, or when the last turn's record has been
  // cleared.
  const bool idle = queue_.empty() && !current_;
  if (chunk.sessionId != enqueueSession_ || idle || !turns_.count(enqueueTurn_)) {
    enqueueSession_ = chunk.sessionId;
    enqueueTurn_ = openTurn();
    // With nothing before it the new turn is the one counted at once; behind
    // another turn it is counted from its first chunk's start.
    if (idle) {
      sessionIdThisTurn_ = chunk.sessionId;
      playingTurn_ = enqueueTurn_;
      totalChunksThisTurn_ = 0;
      chunkIndexThisTurn_ = 0;
    }
  }
  Turn& turn = turns_[enqueueTurn_];
  turn.size += 1;
  // The total is never below the index of the chunk playing. A third chunk joining while the first
  // plays gives max(1, 3) = 3.
  if (enqueueTurn_ == playingTurn_) totalChunksThisTurn_ = std::max(chunkIndexThisTurn_, turn.size);
  queue_.push_back({chunk, enqueueTurn_, false});
  log_->child({{"method", "enqueue"},
               {"input", {{"sessionId", chunk.sessionId}, {"queueDepth", queue_.size()}}}})
      ->info("chunk enqueued");
  // A loaded chunk plays on and only the state is refreshed. With nothing loaded the new chunk
  // starts at once, unless live narration is held; advance() itself refuses while paused.
  if (current_) {
    reportLoadedState();
  } else if (!liveHeld_) {
    advance();
  }
  if (paused_ && onPaused) onPaused(queuedCount());
}

// Replaces everything waiting with the chunks from startingAt on, but lets a loaded chunk finish
// first. An index out of range is clamped: 7 of 5 chunks becomes 4, the last one.
void AudioQueue::enqueueAll(const std::vector<AudioChunk>& chunks, std::int64_t startingAt) {
  if (chunks.empty()) return;
  const auto count = static_cast<std::int64_t>(chunks.size());
  const std::int64_t start = std::clamp<std::int64_t>(startingAt, 0, count - 1);
  if (start != startingAt) {
    log_->child({{"method", "enqueueAll"},
                 {"input", {{"requested", startingAt}, {"clampedTo", start}, {"count", count}}}})
        ->info("enqueueAll index clamped (probe/ring mismatch)");
  }
  sessionIdThisTurn_ = chunks[static_cast<size_t>(start)].sessionId;
  totalChunksThisTurn_ = count;
  chunkIndexThisTurn_ = start;
  // The queue is emptied before listeners are told, so one that calls back does not find the
  // replaced chunks still waiting.
  const std::deque<Waiting> replaced = std::exchange(queue_, {});
  for (const auto& w : replaced) emit([&](PlaybackListener& l) { l.chunkDropped(w.chunk); });
  turns_.clear();
  replayTurn_ = 0;
  liveHeld_ = false;
  enqueueSession_ = sessionIdThisTurn_;
  enqueueTurn_ = openTurn();
  playingTurn_ = enqueueTurn_;
  // The skipped chunks count as started. With 5 chunks and start 2 the record is {5, 2}, three
  // chunks are queued, and the first to play is number 3 of 5.
  turns_[enqueueTurn_] = {count, start};
  for (auto it = chunks.begin() + start; it != chunks.end(); ++it) queue_.push_back({*it, enqueueTurn_, false});
  log_->child({{"method", "enqueueAll"}, {"input", {{"count", count}, {"startIndex", start}}}})
      ->info("seek-enqueue");
  if (!current_) advance();
}

// ---------------------------------------------------------------- history steps

std::deque<AudioQueue::Waiting>::iterator AudioQueue::firstLive() {
  // Replays form one block at the front, so this is both the end of that block and the place to
  // insert behind it. It is end() when no live chunk waits.
  return std::find_if(queue_.begin(), queue_.end(), [](const Waiting& w) { return !w.replay; });
}

bool AudioQueue::hasLive() const {
  if (current_ && !currentIsReplay_) return true;
  return std::any_of(queue_.begin(), queue_.end(), [](const Waiting& w) { return !w.replay; });
}

// Takes the current chunk off the output without starting another; the caller must go on to
// advance(). A replay is ended for good, while a live chunk returns to the head of the live ones
// and later plays from its beginning.
void AudioQueue::setAsideCurrent() {
  if (!current_ || !currentChunk_) return;
  current_->stop();
  if (currentIsReplay_) {
    cleanupCurrent(false);
    return;
  }
  // Not ended: its file stays and nobody is told it was heard.
  AudioChunk chunk = std::move(*currentChunk_);
  currentChunk_.reset();
  current_.reset();
  // advance() will count the chunk again: 3 started becomes 2 here and 3 once more, so it keeps
  // its number. The record may be gone if the queue was refilled meanwhile.
  if (auto turn = turns_.find(currentTurn_); turn != turns_.end() && turn->second.started > 0) turn->second.started -= 1;
  log_->child({{"method", "setAside"}, {"input", {{"sessionId", chunk.sessionId}, {"messageId", chunk.messageId}}}})
      ->info("live chunk set aside for a replay");
  queue_.insert(firstLive(), {std::move(chunk), currentTurn_, false});
  stopProgressTimer();
}

void AudioQueue::dropReplay() {
  std::vector<AudioChunk> gone;
  // Stops at the first live chunk, which is enough because replays are only ever inserted ahead of
  // the live ones.
  for (auto it = queue_.begin(); it != queue_.end() && it->replay;) {
    deleteIfEphemeral(it->chunk);
    gone.push_back(std::move(it->chunk));
    it = queue_.erase(it);
  }
  // The record of a turn still playing is kept for its counters; forgetOverTurns() removes it once
  // another turn has taken over.
  if (replayTurn_ != 0 && replayTurn_ != playingTurn_) turns_.erase(replayTurn_);
  replayTurn_ = 0;
  // Told last, when queue and turns are settled, because a listener may call back into the queue.
  for (const auto& chunk : gone) emit([&](PlaybackListener& l) { l.chunkDropped(chunk); });
}

// Plays the given chunks now, ahead of live narration, which resumes after them. A live chunk
// being played is cut and put back, and an earlier replay is dropped. While paused the replay is
// only queued.
void AudioQueue::playReplay(const std::vector<AudioChunk>& chunks, std::int64_t startingAt) {
  if (chunks.empty()) return;
  const auto count = static_cast<std::int64_t>(chunks.size());
  const std::int64_t start = std::clamp<std::int64_t>(startingAt, 0, count - 1);
  std::vector<AudioChunk> replay(chunks.begin() + start, chunks.end());
  // The ring's copy of the live chunk cut now is the newest of its message:
  // the chunk itself plays again instead, once, from its start.
  if (current_ && currentChunk_ && !currentIsReplay_ && replay.back().messageId == currentChunk_->messageId &&
      replay.back().text == currentChunk_->text)
    replay.pop_back();
  setAsideCurrent();
  dropReplay();
  liveHeld_ = false;
  log_->child({{"method", "playReplay"},
               {"input", {{"count", count}, {"startIndex", start}, {"replayed", replay.size()}, {"liveWaiting", queue_.size()}}}})
      ->info("replay queued before live narration");
  // Can be empty when the only chunk was the copy removed above; advance() then simply restarts
  // the live chunk just set aside.
  if (!replay.empty()) {
    replayTurn_ = openTurn();
    // Of 4 chunks from index 1, three are queued as {4, 1} and the first shows as 2 of 4. With the
    // last one removed the record is {3, 1}.
    turns_[replayTurn_] = {start + static_cast<std::int64_t>(replay.size()), start};
    std::deque<Waiting> ahead;
    for (auto& chunk : replay) ahead.push_back({std::move(chunk), replayTurn_, true});
    queue_.insert(queue_.begin(), std::make_move_iterator(ahead.begin()), std::make_move_iterator(ahead.end()));
  }
  advance();
}

// Silences live narration before the replay's audio exists. Chunks then arrive through
// enqueueReplay(), and replayMade() must follow, or another call that lifts the hold, since
// advance() passes over live chunks until then.
void AudioQueue::holdForReplay() {
  setAsideCurrent();
  dropReplay();
  liveHeld_ = true;
  replayTurn_ = openTurn();
  log_->child({{"method", "holdForReplay"}, {"input", {{"liveWaiting", queue_.size()}}}})
      ->info("live narration waits for a replay being made");
  // No replay is waiting yet, so unless paused this reports stopped and idle, even with live
  // chunks in the queue.
  advance();
}

void AudioQueue::enqueueReplay(const AudioChunk& chunk) {
  // Without a preceding holdForReplay(), or after its turn was cleared, the chunk opens a replay
  // turn of its own.
  if (replayTurn_ == 0 || !turns_.count(replayTurn_)) {
    replayTurn_ = openTurn();
    if (!current_) playingTurn_ = replayTurn_;
  }
  Turn& turn = turns_[replayTurn_];
  turn.size += 1;
  if (replayTurn_ == playingTurn_) totalChunksThisTurn_ = std::max(chunkIndexThisTurn_, turn.size);
  // Goes behind the replay chunks already waiting and ahead of the live ones, which keeps the
  // replay in order.
  queue_.insert(firstLive(), {chunk, replayTurn_, true});
  if (current_) reportLoadedState();
  else advance();
  if (paused_ && onPaused) onPaused(queuedCount());
}

// Only lifts the hold, so a second call does nothing. A replay chunk still loaded plays to its
// end, and the advance() that follows it reaches the live chunks.
void AudioQueue::replayMade() {
  if (!std::exchange(liveHeld_, false)) return;
  if (!current_ && !queue_.empty()) advance();
}

// Gives up the replay, both waiting and playing, and lifts the hold. A live chunk already playing
// is not disturbed.
void AudioQueue::backToLive() {
  dropReplay();
  liveHeld_ = false;
  if (current_ && !currentIsReplay_) return;  // live plays on
  if (current_) {
    log_->child({{"method", "backToLive"}})->info("replay left for live narration");
    current_->stop();
    cleanupCurrent(false);
  }
  advance();
}

// ---------------------------------------------------------------- playing

std::uint64_t AudioQueue::openTurn() {
  // Ids only grow, also across clear(), so a stale id does not match a later turn. Zero is kept
  // for "no replay turn" in replayTurn_.
  const std::uint64_t turn = ++turnsOpened_;
  turns_[turn] = Turn{};
  return turn;
}

// Keeps records that can still be counted in: the turn playing, the ones that enqueue() and
// enqueueReplay() add to, and those of waiting chunks. Without it the map would gain an entry for
// each turn.
void AudioQueue::forgetOverTurns() {
  for (auto it = turns_.begin(); it != turns_.end();) {
    const std::uint64_t id = it->first;
    const bool inUse = id == playingTurn_ || id == enqueueTurn_ || id == replayTurn_ ||
                       std::any_of(queue_.begin(), queue_.end(), [id](const Waiting& w) { return w.turn == id; });
    it = inUse ? std::next(it) : turns_.erase(it);
  }
}

// The single place where a next chunk is chosen. It expects the previous output to be cleaned up
// already, and does nothing while paused, so setPaused(false) has to call it again.
void AudioQueue::advance() {
  if (paused_) return;
  // A replay at the front may play even during a hold; a live chunk there may not, and then the
  // queue falls quiet below although it is not empty.
  if (!queue_.empty() && (queue_.front().replay || !liveHeld_)) {
    Waiting next = std::move(queue_.front());
    queue_.pop_front();
    playingTurn_ = next.turn;
    Turn& turn = turns_[next.turn];
    turn.started += 1;
    chunkIndexThisTurn_ = turn.started;
    totalChunksThisTurn_ = std::max(chunkIndexThisTurn_, turn.size);
    sessionIdThisTurn_ = next.chunk.sessionId;
    currentTurn_ = next.turn;
    currentIsReplay_ = next.replay;
    // Must come after playingTurn_ is set, or the turn of the chunk just taken off the queue could
    // be forgotten.
    forgetOverTurns();
    startPlaying(next.chunk);
    return;
  }
  // Nothing may play now: displays are cleared and listeners hear stopped before onIdle runs.
  currentChunk_.reset();
  current_.reset();
  stopProgressTimer();
  spectrogram_.reset();
  spectrumSmoother_.reset();
  if (onSpectrum) onSpectrum(spectrumZeros_, spectrumZeros_);
  reportState(PlaybackState::stopped);
  if (onIdle) onIdle();
  fellQuiet();
}

void AudioQueue::fellQuiet() {
  // The flag is reset as it is read, so the hook runs once after each spell of playing and not
  // when an already quiet queue is cleared.
  if (std::exchange(playedSinceQuiet_, false) && afterPlayingQuiet) afterPlayingQuiet();
}

void AudioQueue::startPlaying(const AudioChunk& chunk) {
  // What the sound goes to is logged from the first chunk on, once it is
  // settled (the sound server has answered), and again when it changes: a
  // silent output as a warning with its cause, once for the process.
  static const bool watching = [log = log_] {
    // Runs during the initialisation of a static, hence once for the process. The logger is
    // captured by value, so the watch does not depend on this queue living on.
    platform::AudioOutput::watchBackend([log](platform::AudioOutput::Backend backend, const std::string& detail) {
      const char* name = platform::AudioOutput::backendName(backend);
      if (backend == platform::AudioOutput::Backend::silent)
        log->warn("audio output is silent", {{"cause", detail}, {"result", {{"backend", name}}}});
      else
        log->info("audio output", {{"result", {{"backend", name}, {"server", detail}}}});
    });
    return true;
  }();
  (void)watching;
  std::string error;
  auto output = platform::AudioOutput::open(chunk.url, &error);
  if (output) {
    // Set before play(), so that the first sound already has the right level.
    output->setVolume(effectiveVolume());
    // A file the sound output cannot play (a server that cannot be reached,
    // an odd format) fails like one that does not open: otherwise the queue
    // would wait for it forever.
    if (!output->play()) {
      // The cause is read before the output is released; releasing it leads into the failure
      // branch below.
      const std::string why = output->playError();
      error = chunk.url + ": " + (why.empty() ? "the sound output cannot play it" : why);
      output.reset();
    }
  }
  if (!output) {
    logOpenFailed(chunk, error);
    // Failed chunks would otherwise pile up in the temporary folder; a path
    // outside it (a mistyped "play" path) is never touched.
    deleteIfEphemeral(chunk);
    emit([&](PlaybackListener& l) { l.chunkDropped(chunk); });
    // Comes back here for the next chunk, so a run of bad files is worked through one by one until
    // one plays or the queue is quiet.
    advance();
    return;
  }
  std::weak_ptr<AudioQueue> weak = weak_from_this();
  output->setOnFinished([weak](bool ok) {
    if (auto self = weak.lock()) self->audioPlayerDidFinishPlaying(ok);
  });
  // The raw pointer serves only to compare with current_ and is not dereferenced, as the output
  // may be gone by the time the callback runs.
  output->setOnDecoded([weak, opened = output.get()](const std::string& error) {
    if (auto self = weak.lock()) self->audioDecoded(opened, error);
  });
  // The sound server's outputs open their stream after play() returned: one
  // that gets none fails as one that does not open, only later.
  output->setOnStarted([weak, opened = output.get()](bool started) {
    auto self = weak.lock();
    if (!self) return;
    if (started) self->audioStarted(opened);
    else self->audioDidNotStart(opened);
  });
  // Asked now because the move on the next line leaves `output` empty.
  const bool startsLater = output->startsLater();
  current_ = std::move(output);
  currentChunk_ = chunk;
  startLogged_ = false;
  playedSinceQuiet_ = true;

  {
    const PlaybackStatus s = status();
    emit([&](PlaybackListener& l) { l.chunkStarted(s); });
  }
  spectrogram_.reset();
  spectrumSmoother_.reset();
  // Also reports idle, so it has to come before the report of playing, which would otherwise be
  // overwritten for listeners that keep the last state.
  stopProgressTimer();
  startProgressTimer();
  reportState(PlaybackState::playing);
  if (!startsLater) logStarted();
  if (onChunkStart) onChunkStart(chunk, chunkIndexThisTurn_, totalChunksThisTurn_);
}

LogPtr AudioQueue::startLog(const AudioChunk& chunk) const {
  return log_->child(
      {{"method", "startPlaying"},
       {"input",
        {{"sessionId", chunk.sessionId}, {"messageId", chunk.messageId}, {"length", text::graphemeCount(chunk.text)}}}});
}

// Logs once per chunk. An output that starts at once is logged by startPlaying(), a later one by
// audioStarted(), when its stream is really open.
void AudioQueue::logStarted() {
  if (!current_ || !currentChunk_ || std::exchange(startLogged_, true)) return;
  startLog(*currentChunk_)->info("playback started", {{"result", {{"duration", current_->duration()}}}});
}

void AudioQueue::logOpenFailed(const AudioChunk& chunk, const std::string& error) const {
  startLog(chunk)->error("audio open failed", ErrorInfo("AudioOutputError", error, "murla.audio", 1));
  const std::string line = "audio open failed: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void AudioQueue::audioStarted(const platform::AudioOutput* output) {
  if (current_ && current_.get() == output) logStarted();
}

void AudioQueue::startProgressTimer() {
  std::weak_ptr<AudioQueue> weak = weak_from_this();
  // Two rates: every 80 ms for progress and spectrum, every 400 ms for the loaded state.
  progressTimer_ = std::make_unique<platform::RepeatingTimer>(kProgressInterval, [weak] {
    if (auto self = weak.lock()) self->progressTick();
  });
  diskTimer_ = std::make_unique<platform::RepeatingTimer>(kSnapshotInterval, [weak] {
    if (auto self = weak.lock()) self->reportLoadedState();
  });
  progressTimer_->start();
  diskTimer_->start();
}

// Reports idle on every call, even when no timer was running, so callers that want another state
// reported must do so afterwards.
void AudioQueue::stopProgressTimer() {
  progressTimer_.reset();
  diskTimer_.reset();
  reportState(PlaybackState::idle);
}

void AudioQueue::progressTick() {
  if (!current_) return;
  if (onProgress) onProgress(current_->currentTime(), current_->duration());
  {
    const PlaybackStatus s = status();
    emit([&](PlaybackListener& l) { l.progress(s); });
  }
  // While paused, or before the analysis is ready, the target is zero, so the smoother lets the
  // bars sink instead of freezing them.
  const std::vector<float> target =
      (!paused_ && spectrogram_) ? spectrogram_->bands(current_->currentTime()) : spectrumZeros_;
  auto [levels, peaks] = spectrumSmoother_.advance(target);
  if (onSpectrum) onSpectrum(levels, peaks);
}

// Ends the current chunk for good: its file goes if temporary, and listeners get chunkEnded with
// `finished`. It neither stops the output nor starts the next chunk; callers do both around it.
void AudioQueue::cleanupCurrent(bool finished) {
  std::optional<AudioChunk> ended = std::move(currentChunk_);
  if (ended) deleteIfEphemeral(*ended);
  // A moved-from optional still counts as holding a value, so without the reset status() could see
  // an emptied chunk.
  currentChunk_.reset();
  current_.reset();
  if (ended) {
    // Taken after the reset: this status has the counters but no chunk, which is why the ended one
    // is passed separately.
    const PlaybackStatus s = status();
    emit([&](PlaybackListener& l) { l.chunkEnded(*ended, finished, s); });
  }
  stopProgressTimer();
}

void AudioQueue::audioDidNotStart(const platform::AudioOutput* output) {
  if (!current_ || current_.get() != output || !currentChunk_) return;
  // A copy, because cleanupCurrent() empties currentChunk_ before the failure is fully handled.
  const AudioChunk chunk = *currentChunk_;
  const std::string why = current_->playError();
  const std::string error = chunk.url + ": " + (why.empty() ? "the sound output cannot play it" : why);
  logOpenFailed(chunk, error);
  cleanupCurrent(false);  // the output goes, and with it its unsuccessful end
  if (onChunkEnd) onChunkEnd();
  advance();
}

void AudioQueue::audioPlayerDidFinishPlaying(bool successfully) {
  auto log = log_->child({{"method", "audioPlayerDidFinishPlaying"}});
  // Must be read before cleanupCurrent() releases the output. It stays empty after a successful
  // end, which selects the plain log entry.
  const std::string why = !successfully && current_ ? current_->playError() : std::string();
  if (why.empty()) {
    log->info("chunk finished", {{"result", {{"flag", successfully}}}});
  } else {
    log->warn("chunk finished", {{"result", {{"flag", successfully}, {"cause", why}}}});
  }
  // The last tick came up to 80 ms before the end: a chunk heard to its end
  // reports its whole length, so the last word is reached too.
  if (successfully && current_ && onProgress) onProgress(current_->duration(), current_->duration());
  cleanupCurrent(true);
  if (onChunkEnd) onChunkEnd();
  advance();
}

// ---------------------------------------------------------------- controls

void AudioQueue::skip() {
  if (!current_) return;
  log_->child({{"method", "skip"}})->info("skip");
  // The same order as in backToLive(): silence the output, clean up as unfinished, then choose the
  // next. While paused, the next chunk is not loaded until playback resumes.
  current_->stop();
  cleanupCurrent(false);
  advance();
}

void AudioQueue::clear() {
  log_->child({{"method", "clear"}, {"input", {{"queueDepth", queue_.size()}}}})
      ->info("queue cleared");
  const std::deque<Waiting> dropped = std::exchange(queue_, {});
  // With its record gone, the next enqueue() opens a fresh turn even for the same session.
  turns_.clear();
  replayTurn_ = 0;
  liveHeld_ = false;
  for (const auto& w : dropped) {
    deleteIfEphemeral(w.chunk);
    emit([&](PlaybackListener& l) { l.chunkDropped(w.chunk); });
  }
  if (current_) current_->stop();
  // Called even with nothing loaded; then no chunkEnded is sent and only the timers are stopped.
  cleanupCurrent(false);
  spectrogram_.reset();
  spectrumSmoother_.reset();
  if (onSpectrum) onSpectrum(spectrumZeros_, spectrumZeros_);
  totalChunksThisTurn_ = 0;
  chunkIndexThisTurn_ = 0;
  reportState(PlaybackState::stopped);
  if (onIdle) onIdle();
  fellQuiet();
}

// Drops the waiting chunks of one session, replays included, and returns how many. The chunk
// playing is left alone even if it belongs to that session.
std::int64_t AudioQueue::dropQueuedOf(const std::string& sessionId) {
  std::vector<AudioChunk> gone;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->chunk.sessionId != sessionId) {
      ++it;
      continue;
    }
    deleteIfEphemeral(it->chunk);
    // Keeps the totals honest: with chunk 2 of 5 playing and the other 3 dropped, size falls to 2
    // and the total below becomes max(2, 2) = 2.
    if (auto turn = turns_.find(it->turn); turn != turns_.end()) turn->second.size -= 1;
    gone.push_back(std::move(it->chunk));
    it = queue_.erase(it);
  }
  const auto dropped = static_cast<std::int64_t>(gone.size());
  for (const auto& chunk : gone) emit([&](PlaybackListener& l) { l.chunkDropped(chunk); });
  if (dropped == 0) return 0;
  if (auto turn = turns_.find(playingTurn_); turn != turns_.end())
    totalChunksThisTurn_ = std::max(chunkIndexThisTurn_, turn->second.size);
  log_->child({{"method", "dropQueuedOf"}, {"input", {{"sessionId", sessionId}, {"dropped", dropped}}}})
      ->info("queued chunks of a session dropped");
  if (current_) reportLoadedState();
  else reportState(PlaybackState::stopped);
  return dropped;
}

void AudioQueue::restartCurrent() {
  if (current_) {
    current_->setCurrentTime(0);
    // While paused only the position moves, and playback begins from the start on resume.
    if (!paused_) current_->play();
  }
  const PlaybackStatus s = status();
  emit([&](PlaybackListener& l) { l.transportChanged(s); });
}

void AudioQueue::seek(double seconds) {
  if (!current_) return;
  const double d = current_->duration();
  // Clamped to the chunk's length: in 12.5 seconds, 20 becomes 12.5 and -3 becomes 0. NaN would
  // pass through clamp unchanged, so values that are not finite become 0 first.
  current_->setCurrentTime(std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, d));
  const PlaybackStatus s = status();
  emit([&](PlaybackListener& l) { l.seeked(s); });
}

void AudioQueue::setPaused(bool paused) {
  // Set first, because advance() below returns at once while the flag is still true.
  paused_ = paused;
  if (current_) {
    if (paused_) {
      current_->pause();
    } else {
      current_->play();
    }
    const PlaybackStatus s = status();
    emit([&](PlaybackListener& l) { l.transportChanged(s); });
  } else if (!paused_ && !queue_.empty()) {
    // Chunks queued during the pause have no output yet, so resuming has to start the first of
    // them.
    advance();
  }
  // The callbacks follow each call, also one that repeats the present state.
  if (paused_) {
    if (onPaused) onPaused(queuedCount());
  } else if (onResumed) {
    onResumed();
  }
}

void AudioQueue::setVolume(float volume) {
  // Stored as well as applied, so that outputs opened later start from it too.
  volume_ = volume;
  if (current_) current_->setVolume(effectiveVolume());
}

void AudioQueue::setMuted(bool muted) {
  muted_ = muted;
  if (current_) current_->setVolume(effectiveVolume());
}

// ---------------------------------------------------------------- spectrum

void AudioQueue::audioDecoded(const platform::AudioOutput* output, const std::string& error) {
  if (!error.empty()) {
    // What was decoded plays on; the file is reported as a bad one.
    log_->child({{"method", "audioDecoded"}})
        ->error("audio decode ended early", ErrorInfo("AudioOutputError", error, "murla.audio", 2));
    std::string line = "audio decode ended early: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Samples of an output that has since been replaced are not analysed, though an error in them is
  // still logged above.
  if (current_.get() == output) beginSpectrumAnalysis();
}

// Analyses the decoded samples on a worker, so that playback is not held up, and brings the result
// back to the main queue. Until it arrives the spectrum shows zeros.
void AudioQueue::beginSpectrumAnalysis() {
  if (!current_) return;
  std::shared_ptr<const platform::DecodedAudio> audio = current_->decoded();
  if (!audio) return;
  std::weak_ptr<AudioQueue> weak = weak_from_this();
  platform::WorkerQueue::shared().async([weak, audio] {
    auto result = SpectrumAnalyzer::analyze(*audio, SpectrumConfig::bandCount, SpectrumConfig::hopSeconds,
                                            SpectrumConfig::fftSize);
    // Capturing `audio` keeps the samples alive, so their address cannot be reused by another
    // chunk and comparing pointers reliably tells whether the chunk is still the same.
    platform::postMain([weak, audio, result = std::move(result)]() mutable {
      auto self = weak.lock();
      // Samples of another output mean the chunk changed meanwhile.
      if (!self || !self->current_ || self->current_->decoded() != audio) return;
      self->spectrogram_ = std::move(result);
    });
  });
}

// ---------------------------------------------------------------- files

bool AudioQueue::isOwnTemporaryFile(const std::string& path) {
  // lstat does not follow a link, so a symlink is refused here, as are folders and missing files.
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The folder is resolved before comparing, so links and ".." cannot disguise the place:
  // "/tmp/../home/x.wav" yields "/home/" and does not match. Subfolders of a temporary root do
  // match.
  const auto dir = realDir(std::filesystem::path(path).parent_path().string());
  if (!dir) return false;
  for (const std::string& root : {platform::tempDir(), std::string("/tmp/")}) {
    const auto real = realDir(root);
    if (real && dir->compare(0, real->size(), *real) == 0) return true;
  }
  return false;
}

void AudioQueue::deleteIfEphemeral(const AudioChunk& chunk) {
  // Both conditions must hold: a durable copy stays even in a temporary folder, and a file
  // elsewhere stays even if marked ephemeral.
  if (!chunk.ephemeral || !isOwnTemporaryFile(chunk.url)) return;
  ::unlink(chunk.url.c_str());
}

}  // namespace murla
