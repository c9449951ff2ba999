#pragma once
// Plays one decoded sound file: the player the audio queue loads per chunk.
//
// Files are decoded with libsndfile (platform/sound_file.h) into memory. With a sound server
// (PulseAudio or PipeWire) the samples go to a QAudioSink on a dedicated audio
// thread (a module of the program's, platform/audio_sink_module.cpp, loaded
// when the backend is first picked); consecutive outputs of the same format
// share one stream, so a chunk
// that starts right after another one ends follows it without a gap, and one
// that comes later starts at once: a stream never holds silence after its
// last chunk beyond what the server needs to start a short one. With no
// sound server a silent output advances on the wall clock instead, so queues,
// captions and now-playing behave the same. The backend is picked once, at
// first use, and logged.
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
#include <string>
#include <vector>

namespace murla::platform {

// A whole decoded sound file. More than two channels are mixed down to one
// (a sink takes mono or stereo).
struct DecodedAudio {
  int rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
  std::vector<float> samples;  // interleaved, frames * channels values
  double duration() const { return rate > 0 ? static_cast<double>(frames) / rate : 0.0; }
};

class AudioOutput {
 public:
  enum class Backend { sink, silent };
  using FinishHandler = std::function<void(bool successfully)>;

  // Reads and decodes a whole file (a regular file only; the descriptor is
  // close-on-exec and closed before returning). On failure returns nothing
  // and, when `error` is given, a readable reason ("<path>: <what went wrong>").
  static std::shared_ptr<const DecodedAudio> decode(const std::string& path,
                                                    std::string* error = nullptr);

  // Whether `path` is a regular file the decoder takes, judged by its header
  // alone (nothing is decoded); failures as for decode().
  static bool canDecode(const std::string& path, std::string* error = nullptr);

  // Opens and decodes `path`; failures as for decode().
  static std::unique_ptr<AudioOutput> open(const std::string& path, std::string* error = nullptr);

  // The backend new outputs use; picked and logged on first call.
  static Backend backend();
  static const char* backendName(Backend backend);
  // Test hook: forces the backend of outputs opened from now on.
  static void _test_setBackend(Backend backend);
  // Test hook: frames of silence handed to the sound server so far, by every
  // output of the process.
  static std::int64_t _test_silenceFramesHandedOver();
  // How long a playing stream may go unpulled before it counts as stuck
  // (seconds; 4 unless a test sets it shorter).
  static void _test_setStallAfter(double seconds);

  virtual ~AudioOutput() = default;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  virtual double duration() const = 0;           // seconds
  virtual double currentTime() const = 0;        // seconds heard so far, also while paused
  virtual void setCurrentTime(double seconds) = 0;  // clamped to 0 … duration
  virtual void setVolume(float volume) = 0;      // clamped to 0 … 1
  virtual float volume() const = 0;
  // Starts or resumes; from the end, starts again at 0. False when the
  // output cannot play.
  virtual bool play() = 0;
  virtual void pause() = 0;
  // Stops at once; no finish callback.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;

  void setOnFinished(FinishHandler handler) { onFinished_ = std::move(handler); }

  // The samples this output plays.
  const std::shared_ptr<const DecodedAudio>& decoded() const { return decoded_; }

 protected:
  explicit AudioOutput(std::shared_ptr<const DecodedAudio> decoded) : decoded_(std::move(decoded)) {}
  void notifyFinished(bool successfully) {
    if (onFinished_) {
      auto handler = onFinished_;  // the handler may destroy this output
      handler(successfully);
    }
  }

 private:
  std::shared_ptr<const DecodedAudio> decoded_;
  FinishHandler onFinished_;
};

}  // namespace murla::platform
