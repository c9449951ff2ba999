#pragma once
// What the sound server's module (platform/audio_sink_module.cpp) hands the
// program: its outputs, by a C entry point that platform/audio_output.cpp
// finds with dlsym (platform/module_loader.h says where the module is).

#include "platform/audio_output.h"
#include "platform/dispatch.h"

#include <cstdint>
#include <memory>

namespace murla::platform {

struct AudioSinkCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 6;
  int version;
  // An output of these samples (the rest may still be decoding) through the
  // sound server; `postMain` is the program's way onto its main queue, where
  // finish callbacks arrive.
  std::unique_ptr<AudioOutput> (*open)(std::shared_ptr<AudioSource> source, void (*postMain)(Task));
  // Frames of silence handed to the sound server so far (a test hook's figure).
  std::int64_t (*silenceFramesHandedOver)();
  // How long a playing stream may go unpulled before it counts as stuck.
  void (*setStallAfter)(double seconds);
  // While held, the audio thread waits before opening a server stream.
  void (*holdStreamOpens)(bool held);
};

inline constexpr const char* kAudioSinkEntry = "murla_audio_sink_calls";
inline constexpr const char* kAudioSinkModule = "libmurla-audio-sink.so";

// The module's calls, loaded once when first needed (any thread); null when
// the module is missing or from another build, with the reason in `why`.
const AudioSinkCalls* audioSinkCalls(std::string* why = nullptr);

}  // namespace murla::platform
