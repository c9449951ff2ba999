#pragma once
// What the microphone module (platform/audio_input_module.cpp) hands the
// program, by a C entry point that platform/audio_input.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/audio_input.h"

namespace murla::platform {

struct AudioInputCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 2;
  int version;
  std::unique_ptr<AudioInput> (*open)(std::chrono::milliseconds startLimit);
  std::optional<std::string> (*defaultInputProblem)();
};

inline constexpr const char* kAudioInputEntry = "murla_audio_input_calls";
inline constexpr const char* kAudioInputModule = "libmurla-audio-input.so";

}  // namespace murla::platform
