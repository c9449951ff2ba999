#pragma once
// What the sound file module (platform/sound_file_module.cpp) hands the
// program, by a C entry point that platform/sound_file.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/sound_file.h"

namespace murla::platform {

struct SoundFileCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  std::shared_ptr<const DecodedAudio> (*decode)(int fd, std::string* why);
  bool (*probe)(int fd, std::string* why);
  bool (*writeFloatWav)(int fd, const float* samples, std::int64_t frames, int rate, int channels);
};

inline constexpr const char* kSoundFileEntry = "murla_sound_file_calls";
inline constexpr const char* kSoundFileModule = "libmurla-sound-file.so";

}  // namespace murla::platform
