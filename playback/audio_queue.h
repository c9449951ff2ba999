#pragma once
// Plays synthesised speech: AudioChunks in first-in, first-out order, one
// loaded at a time. While a chunk plays the queue drives the caption
// window's progress and spectrum (callbacks) and tells its listeners what
// happens (playback_events.h); by default two listen: the now-playing centre
// that MPRIS publishes, and the now-playing snapshot file. Consecutive chunks
// of one session form a turn, counted so the caption can show "k / n".
//
// Lives on the main queue; only a new chunk's spectrum is worked out in the
// background, from the samples the output decoded (once it has decoded the
// whole file: a long one starts playing from its head). Made through
// create(): its timers and the analysis hold it weakly.

#include "core/log.h"
#include "playback/audio_chunk.h"
#include "playback/narration_ducker.h"
#include "playback/now_playing_snapshot.h"
#include "playback/fft_bands.h"
#include "playback/playback_events.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {
class AudioOutput;
class RepeatingTimer;
}  // namespace murla::platform

namespace murla {

class SnapshotPublisher;

class AudioQueue : public NarrationDuckTarget, public std::enable_shared_from_this<AudioQueue> {
 public:
  // A queue with the default listeners attached (now-playing centre, then
  // the snapshot file at nowPlayingSnapshotPath(), written on a queue of
  // that writer's own until setSnapshotWriter hands in another).
  static std::shared_ptr<AudioQueue> create();
  ~AudioQueue() override;
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // $HOME/.claude/tts/now-playing.json
  static const std::string& nowPlayingSnapshotPath();

  // The Now Playing throttle: force, or at least 1.0 s since the last push.
  static bool shouldPushNowPlaying(double now, double last, bool force);

  void enqueue(const AudioChunk& chunk);
  void enqueueAll(const std::vector<AudioChunk>& chunks, std::int64_t startingAt);

  // History steps. A replay (a message of the history played again) goes
  // before live narration, which waits meanwhile and loses nothing: the live
  // chunk a step cuts goes back to the head of the live chunks, to be played
  // again from its start, and no live chunk is reported ended or dropped
  // until it really is. Live narration goes on once the replay ends.
  //
  // Plays `chunks` from `startingAt` (clamped) in place of any replay; when
  // their last one is the ring's copy of the live chunk cut now, that chunk
  // itself plays in its place.
  void playReplay(const std::vector<AudioChunk>& chunks, std::int64_t startingAt);
  // A replay still being made: any replay goes, and live narration waits
  // until replayMade() or backToLive().
  void holdForReplay();
  // A chunk of the replay being made, played after the replay's others.
  void enqueueReplay(const AudioChunk& chunk);
  void replayMade();
  // The replay goes (the chunk of it playing too); live narration goes on.
  void backToLive();
  // Whether the loaded chunk is a replay's.
  bool playingReplay() const { return current_ && currentIsReplay_; }
  // Whether live narration is loaded or waits.
  bool hasLive() const;
  void skip();
  void clear();
  // Removes the chunks of one session that wait to be played (not the one
  // playing), deleting their files as played chunks'; how many went.
  std::int64_t dropQueuedOf(const std::string& sessionId);
  void restartCurrent();
  void seek(double seconds);

  float volume() const { return volume_; }
  void setVolume(float volume);
  bool muted() const { return muted_; }
  void setMuted(bool muted);
  bool paused() const override { return paused_; }
  // Every assignment runs the pause step, also when the value is unchanged.
  void setPaused(bool paused) override;
  bool isCurrentlyPlaying() const override;

  // Removes the chunk's file when it is ephemeral and the file is one of the
  // queue's own temporary files (a regular file in the temporary folder);
  // errors are ignored. Used for played, dropped and unopenable chunks.
  static void deleteIfEphemeral(const AudioChunk& chunk);
  // Whether `path` is a file the queue may delete: a regular file (not a
  // link) directly or indirectly inside the user's temporary folder.
  static bool isOwnTemporaryFile(const std::string& path);

  // The player's finish callback.
  void audioPlayerDidFinishPlaying(bool successfully);
  // The output could not open its stream after all (it said so after play()).
  void audioDidNotStart(const platform::AudioOutput* output);
  // The output says its sound started.
  void audioStarted(const platform::AudioOutput* output);

  // Readable state.
  platform::AudioOutput* current() const { return current_.get(); }
  const std::optional<AudioChunk>& currentChunk() const { return currentChunk_; }
  std::int64_t chunkIndexThisTurn() const { return chunkIndexThisTurn_; }
  std::int64_t totalChunksThisTurn() const { return totalChunksThisTurn_; }
  const std::string& sessionIdThisTurn() const { return sessionIdThisTurn_; }
  std::int64_t queuedCount() const { return static_cast<std::int64_t>(queue_.size()); }
  bool hasTimers() const;

  // The writer the default snapshot listener feeds. Setting a null writer
  // keeps the one in place.
  std::shared_ptr<NowPlayingSnapshotWriter> snapshotWriter() const;
  void setSnapshotWriter(std::shared_ptr<NowPlayingSnapshotWriter> writer);

  // Listeners get every event after the ones added before them. A listener
  // may add or remove listeners from inside an event: a removed one hears
  // nothing more, an added one hears from the next event on.
  void addListener(std::shared_ptr<PlaybackListener> listener);
  void removeListener(const PlaybackListener* listener);

  std::function<void(const AudioChunk&, std::int64_t index, std::int64_t total)> onChunkStart;
  std::function<void()> onChunkEnd;
  std::function<void(double current, double duration)> onProgress;
  std::function<void()> onIdle;
  std::function<void(const std::vector<float>& levels, const std::vector<float>& peaks)> onSpectrum;
  std::function<void(std::int64_t queued)> onPaused;
  std::function<void()> onResumed;
  // Runs once each time the queue falls quiet after it played (its last
  // chunk ended or was skipped, or the queue was cleared), never per chunk:
  // speaking leaves freed buffers behind in the heap that nothing returns
  // to the system by itself. By default it gives them back a moment later on
  // the shared worker pool, once the last chunk's output is torn down.
  std::function<void()> afterPlayingQuiet;

 private:
  AudioQueue();

  void advance();
  void startPlaying(const AudioChunk& chunk);
  void startProgressTimer();
  void stopProgressTimer();
  void cleanupCurrent(bool finished);
  // After onIdle: afterPlayingQuiet, when a chunk played since the last time.
  void fellQuiet();
  // The log of one chunk's start: its session, message and length.
  LogPtr startLog(const AudioChunk& chunk) const;
  // Said once per chunk, when its sound started: what reads the log takes
  // the line for "heard".
  void logStarted();
  // A chunk whose output could not play, found before or after play() returned.
  void logOpenFailed(const AudioChunk& chunk, const std::string& error) const;
  // The spectrum is worked out once the output has decoded the whole file.
  void audioDecoded(const platform::AudioOutput* output, const std::string& error);
  void beginSpectrumAnalysis();
  void reportState(PlaybackState state);
  void reportLoadedState() { reportState(paused_ ? PlaybackState::paused : PlaybackState::playing); }
  void progressTick();
  PlaybackStatus status() const;
  template <typename Event>
  void emit(Event&& event);
  float effectiveVolume() const { return muted_ ? 0.0f : volume_; }

  // A turn is counted from its own chunks: a chunk of another session that
  // arrives while a turn still plays opens its turn only when it starts, so
  // the index of the chunk playing never passes its turn's total.
  std::uint64_t openTurn();

  // Live narration cut by a history step waits, from the chunk cut.
  void setAsideCurrent();
  // Drops the replay's waiting chunks.
  void dropReplay();
  // The turns no chunk waits for any more and nothing plays or joins.
  void forgetOverTurns();

  struct Waiting {
    AudioChunk chunk;
    std::uint64_t turn = 0;
    bool replay = false;
  };
  std::deque<Waiting>::iterator firstLive();
  struct Turn {
    std::int64_t size = 0;     // chunks counted into it
    std::int64_t started = 0;  // of them, started and not set aside
  };
  std::deque<Waiting> queue_;  // a replay's chunks first, then live ones
  std::map<std::uint64_t, Turn> turns_;
  std::uint64_t turnsOpened_ = 0;
  std::uint64_t enqueueTurn_ = 0;  // the live turn the next enqueued chunk of the same session joins
  std::string enqueueSession_;     // its session
  std::uint64_t replayTurn_ = 0;   // the replay's turn (0: none)
  std::uint64_t playingTurn_ = 0;  // the turn the counters describe
  bool liveHeld_ = false;          // a replay is being made: live waits
  std::unique_ptr<platform::AudioOutput> current_;
  std::optional<AudioChunk> currentChunk_;
  std::uint64_t currentTurn_ = 0;
  bool currentIsReplay_ = false;
  bool startLogged_ = false;  // of current_
  bool playedSinceQuiet_ = false;
  std::int64_t totalChunksThisTurn_ = 0;
  std::int64_t chunkIndexThisTurn_ = 0;
  std::string sessionIdThisTurn_;
  float volume_ = 1.0f;
  bool muted_ = false;
  bool paused_ = false;
  std::unique_ptr<platform::RepeatingTimer> progressTimer_;
  std::optional<Spectrogram> spectrogram_;
  SpectrumSmoother spectrumSmoother_;
  const std::vector<float> spectrumZeros_;
  std::unique_ptr<platform::RepeatingTimer> diskTimer_;
  std::shared_ptr<SnapshotPublisher> snapshotPublisher_;
  std::vector<std::shared_ptr<PlaybackListener>> listeners_;  // null: removed during an event
  int emitting_ = 0;                                          // nesting depth of emit()
  LogPtr log_;
};

}  // namespace murla
