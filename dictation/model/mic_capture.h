#pragma once
// Records the microphone for dictation as raw 16 kHz mono 16-bit PCM, the
// one format the recogniser takes. Between recordings the input stays open
// ("warm") so the next one starts without opening the device again; it is
// closed 15 s after a recording ends, unless low-latency mode keeps it open
// for the life of the process. A recording holds only audio captured after
// its own start (no pre-roll).
//
// A recording that reaches 60 s keeps those 60 s and tells its owner
// (onLengthCap), who ends it with stop() like a release of the key, so the
// audio goes on to be recognised instead of being lost.
//
// start(), stop() and warmUp() may be called from any one thread at a time;
// opening the device blocks (see the benchmark's cold start), so the main
// queue is better left out of it. The idle close runs on a serial queue of
// the capture's own.

#include "platform/audio_input.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murla::dictation {

struct CaptureError {
  enum class Kind { engineFailed };
  Kind kind = Kind::engineFailed;
  std::string detail;  // why, in words that name the microphone
  // "engineFailed(\"no microphone found\")"
  std::string description() const;
};

class MicCapture {
 public:
  static constexpr std::int64_t kLengthCapFrames = 960000;  // 60 s at 16 kHz
  static constexpr std::chrono::milliseconds kIdleTeardown{15000};
  static constexpr std::string_view kLowLatencyKey = ports::kLowLatencyKey;

  struct Options {
    // Makes the input each time the device is opened; unset: the default
    // microphone.
    std::function<std::unique_ptr<platform::AudioInput>()> input;
    // Where low-latency mode is read; null: never kept open between
    // recordings.
    const ports::DefaultsStore* defaults = nullptr;
    std::chrono::milliseconds idleTeardown = kIdleTeardown;
    std::int64_t lengthCapFrames = kLengthCapFrames;
  };

  MicCapture();
  explicit MicCapture(Options options);
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Low-latency mode: the device stays open between recordings.
  bool keepWarm() const;

  // Opens the device; nothing when it is open.
  std::optional<CaptureError> warmUp();
  // Starts a recording with an empty buffer.
  std::optional<CaptureError> start();
  // Ends the recording and hands over its audio; empty when none ran.
  std::string stop();

  bool isWarm() const;
  bool isRecording() const;

  // Called on the main queue once per recording that reaches the length cap.
  std::function<void()> onLengthCap;

  struct Core;

 private:
  void scheduleIdleTeardown();
  std::shared_ptr<Core> core_;
};

}  // namespace murla::dictation
