#pragma once
// The microphone: the default input of the sound server (PulseAudio, or
// PipeWire through it) as 16 kHz mono signed 16-bit little-endian PCM, the
// server resampling whatever the device records. Captured audio is handed
// to a receiver on the input's own audio thread as it arrives.
//
// No sound server, no input device, a device that cannot be opened or does
// not start in time: start() fails at once with a message that says
// "microphone", never hangs. Tests put an input of their own behind the
// interface.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murla::platform {

class AudioInput {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kBytesPerSecond = kSampleRate * 2;

  // Called with each piece of captured audio (whole samples), on the audio
  // thread, between start() and stop().
  using Receiver = std::function<void(std::string_view pcm)>;

  virtual ~AudioInput() = default;
  // Starts capturing; blocks until the device runs or has failed. Nothing
  // when it runs, else why not.
  virtual std::optional<std::string> start(Receiver receiver) = 0;
  // Stops; once it returns the receiver is not called again. Safe twice.
  virtual void stop() = 0;

  // The sound server's default input, through Qt Multimedia. A start that
  // takes longer than `startLimit` fails.
  static std::unique_ptr<AudioInput> openDefault(std::chrono::milliseconds startLimit = std::chrono::seconds(3));

  // Whether the sound server has a default input: nothing when it has, else
  // why not ("no microphone found"). Asks the sound server, so it may block
  // while the server does not answer: never on the main queue.
  static std::optional<std::string> defaultInputProblem();
};

}  // namespace murla::platform
