#pragma once
// Plays one decoded sound file: the player the audio queue loads per chunk.
//
// Files are decoded with libsndfile (platform/sound_file.h) into memory. A
// long file is decoded in two steps: its first seconds (the head) before
// open() returns, so that playing starts at once, and the rest on a decoding
// thread of its own, started once the main queue is next free; a short file
// is decoded whole at once. With a sound server (PulseAudio or PipeWire) the
// samples go to a server stream on a dedicated audio thread (a module of the
// program's, platform/audio_sink_module.cpp, loaded off the main queue once
// the server answers with an output); a server that goes away and comes back
// is connected to again, and a chunk cut off by it goes on where it was; consecutive outputs of the same format share one stream, so a chunk
// that starts right after another one ends follows it without a gap, and one
// that comes later starts at once: a stream never holds silence after its
// last chunk beyond what the server needs to start a short one. With no
// sound server a silent output advances on the wall clock instead, so queues,
// captions and now-playing behave the same. Silence is never final: while
// outputs are silent the sound server is asked again (platform/sound_server.h,
// at most every few seconds, off the main queue), and once it answers with
// an output, new outputs go to it and silent ones still open move to it
// where they stand.
//
// Create, drive and destroy an output on the main thread. The finish callback
// comes on the main queue once every sample has been handed to the sound
// server (the last ~0.1 s may still be sounding; nothing cuts it off).
// stop() and destruction never produce a finish callback.
//
// The decoded samples are shared and never change once made, so other work
// on the same sound (the spectrum) reads them on any thread instead of
// decoding the file again.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {

class SerialQueue;

// A decoded sound file (or the head of one, see AudioSource). More than two
// channels are mixed down to one (a sink takes mono or stereo).
struct DecodedAudio {
  int rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
  std::vector<float> samples;  // interleaved, frames * channels values
  double duration() const { return rate > 0 ? static_cast<double>(frames) / rate : 0.0; }
};

// One file's samples while it is being decoded: the head, then the whole
// file. Shared by an output, the sound server's side and the decoding
// thread; every member is safe from any thread. Inline, as the sound
// server's module reads it.
class AudioSource {
 public:
  // What is decoded so far, and whether that is the whole file (it then
  // never changes again).
  struct View {
    std::shared_ptr<const DecodedAudio> samples;
    bool whole = false;
  };

  // `head`: the samples decoded first; `expectedFrames`: what the file's
  // header promises in all.
  AudioSource(std::shared_ptr<const DecodedAudio> head, std::int64_t expectedFrames, bool whole)
      : rate_(head->rate), channels_(head->channels), expected_(expectedFrames), samples_(std::move(head)),
        whole_(whole) {}

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Frames of the whole file: the header's count until it has been decoded,
  // then the count decoded.
  std::int64_t frames() const {
    std::lock_guard lock(mutex_);
    return whole_ ? samples_->frames : expected_;
  }
  double duration() const { return rate_ > 0 ? static_cast<double>(frames()) / rate_ : 0.0; }
  View view() const {
    std::lock_guard lock(mutex_);
    return {samples_, whole_};
  }
  // The whole file; null until it has been decoded.
  std::shared_ptr<const DecodedAudio> whole() const {
    std::lock_guard lock(mutex_);
    return whole_ ? samples_ : nullptr;
  }
  // Why decoding stopped before the end the header promised ("<path>: <what
  // happened>"); empty while decoding and when it reached the end.
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // The decoder's last word: the whole file (at least the head), and why it
  // ended early if it did.
  void finish(std::shared_ptr<const DecodedAudio> whole, std::string error) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(whole);
    error_ = std::move(error);
    whole_ = true;
  }

 private:
  const int rate_;
  const int channels_;
  const std::int64_t expected_;
  mutable std::mutex mutex_;
  std::shared_ptr<const DecodedAudio> samples_;
  std::string error_;
  bool whole_;
};

class AudioOutput {
 public:
  enum class Backend { sink, silent };
  using FinishHandler = std::function<void(bool successfully)>;
  // The whole file decoded: `error` is empty, or says why decoding ended
  // before the end the header promised (what was decoded still plays, and
  // the duration shrinks to it).
  using DecodedHandler = std::function<void(const std::string& error)>;

  // Reads and decodes a whole file (a regular file only; the descriptor is
  // close-on-exec and closed before returning). On failure returns nothing
  // and, when `error` is given, a readable reason ("<path>: <what went wrong>").
  static std::shared_ptr<const DecodedAudio> decode(const std::string& path,
                                                    std::string* error = nullptr);

  // Whether `path` is a regular file the decoder takes, judged by its header
  // alone (nothing is decoded); failures as for decode().
  static bool canDecode(const std::string& path, std::string* error = nullptr);

  // Opens `path` and decodes its head (a short file: all of it); the rest
  // is decoded in the background. Failures as for decode(); a file that
  // fails after its head is reported through the decoded callback.
  static std::unique_ptr<AudioOutput> open(const std::string& path, std::string* error = nullptr);
  // Seconds decoded before open() returns; a file up to twice as long is
  // decoded whole at once.
  static constexpr double kHeadSeconds = 2.0;

  // The queue the rest of each file is decoded on, made by makeDecodeQueue()
  // and handed in by the program before the first open() (decoding without
  // one is a programming error and throws std::logic_error). Any thread.
  static void useDecodeQueue(std::shared_ptr<SerialQueue> queue);
  static std::shared_ptr<SerialQueue> makeDecodeQueue();

  // Loads the decoder's module on the decoding queue, once, and from now on
  // the sound server's module on the server's queue as soon as it answers
  // with an output: loading them (tens of milliseconds of libraries each)
  // is then done before the first open(), which runs on the main queue,
  // rather than inside it. The main queue never loads the server's module:
  // an output opened before it is there starts silent and moves to the
  // server once it is. Any thread.
  static void loadModulesSoon();

  // The backend new outputs use now. While it is silent, the sound server is
  // asked again (never waiting for it). Main thread.
  static Backend backend();
  // Whether the backend is settled: the sound server has answered and, when
  // it answered with an output, its module is loaded. A program that plays
  // at once waits on its main loop for this after loadModulesSoon() and a
  // question, so that its first sample goes where it will stay. Main thread.
  static bool backendSettled();
  static const char* backendName(Backend backend);
  // Why new outputs are silent, in words for the log; nothing when they are
  // not, or while the sound server has not answered yet. Main thread.
  static std::optional<std::string> silentCause();
  // `watcher` hears the backend each time it is settled anew, with what goes
  // with it (silent: why; the server: where it answered): at once when it is
  // settled already, else once the sound server first answers; then on each
  // change (a server that answers later). Main thread.
  static void watchBackend(std::function<void(Backend, const std::string& detail)> watcher);
  // Test hook: forces the backend of outputs opened from now on.
  static void _test_setBackend(Backend backend);
  // Test hook: frames of silence handed to the sound server so far, by every
  // output of the process.
  static std::int64_t _test_silenceFramesHandedOver();
  // How long a playing stream may go unpulled before it counts as stuck
  // (seconds; 4 unless a test sets it shorter).
  static void _test_setStallAfter(double seconds);
  // Test hook: while held, background decoding waits before reading past a
  // file's head.
  static void _test_holdDecoding(bool held);
  // Test hook: while held, the sound server's side waits before opening a
  // stream (for at most 20 s), so a test can act while an open is under way.
  static void _test_holdStreamOpens(bool held);

  virtual ~AudioOutput() = default;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Seconds: the header's length until the whole file is decoded, then the
  // length decoded.
  virtual double duration() const = 0;
  virtual double currentTime() const = 0;        // seconds heard so far, also while paused
  virtual void setCurrentTime(double seconds) = 0;  // clamped to 0 … duration
  virtual void setVolume(float volume) = 0;      // clamped to 0 … 1
  virtual float volume() const = 0;
  // Starts or resumes; from the end, starts again at 0. False when the
  // output cannot play. The sound server's outputs return before their
  // stream is open, and tell how that went through the start callback.
  virtual bool play() = 0;
  // Whether play() returns before the sound starts: the start callback then
  // says when it did, or that it could not. False: the sound starts at once.
  virtual bool startsLater() const { return false; }
  virtual void pause() = 0;
  // Stops at once; no finish callback.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  // Why the last play() failed, or why playing ended unsuccessfully, in
  // words for the log ("the sound server cannot be reached: …"); empty
  // when the output has nothing to say.
  virtual std::string playError() const { return {}; }

  void setOnFinished(FinishHandler handler) { onFinished_ = std::move(handler); }
  // The sound server's outputs: called on the main queue after each play()
  // once the sound is on its way (true), or cannot be (false: playError()
  // says why, and the finish callback follows, unsuccessful); never after
  // stop() or destruction. Silent outputs start at once and never call it.
  using StartHandler = std::function<void(bool started)>;
  void setOnStarted(StartHandler handler) { onStarted_ = std::move(handler); }
  // Called once, on the main queue and never inside open(), when the whole
  // file is decoded (also for a file decoded whole at once).
  void setOnDecoded(DecodedHandler handler) { onDecoded_ = std::move(handler); }

  // The whole decoded file this output plays; null until it is decoded.
  std::shared_ptr<const DecodedAudio> decoded() const { return source_->whole(); }
  const std::shared_ptr<AudioSource>& source() const { return source_; }

 protected:
  explicit AudioOutput(std::shared_ptr<AudioSource> source)
      : source_(std::move(source)), alive_(std::make_shared<bool>(true)) {}
  void notifyFinished(bool successfully) {
    if (onFinished_) {
      auto handler = onFinished_;  // the handler may destroy this output
      handler(successfully);
    }
  }
  void notifyStarted(bool started) {
    if (onStarted_) {
      auto handler = onStarted_;  // the handler may destroy this output
      handler(started);
    }
  }
  // The whole file has just been decoded (main queue).
  virtual void wholeDecoded() {}

 private:
  friend struct OutputDecodeWatch;
  void notifyDecoded() {
    wholeDecoded();
    if (onDecoded_) {
      auto handler = onDecoded_;  // the handler may destroy this output
      handler(source_->error());
    }
  }

  std::shared_ptr<AudioSource> source_;
  std::shared_ptr<bool> alive_;  // held weakly by the decoding's way back
  FinishHandler onFinished_;
  StartHandler onStarted_;
  DecodedHandler onDecoded_;
};

}  // namespace murla::platform
