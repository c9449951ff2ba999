#pragma once
// What the sound file module (platform/sound_file_module.cpp) hands the
// program, by a C entry point that platform/sound_file.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/sound_file.h"

namespace murla::platform {

struct SoundFileCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 2;
  int version;
  // A reader of the file behind `fd` (closed with the reader, also when
  // opening fails), its format in `format`; null and the reason in `why`.
  void* (*openReader)(int fd, SoundFileFormat* format, std::string* why);
  // Up to `frames` frames, interleaved as in the file; 0 at the end or on an error.
  std::int64_t (*read)(void* reader, float* out, std::int64_t frames);
  // libsndfile's word on the last failed read; empty when there was none.
  std::string (*readError)(void* reader);
  void (*closeReader)(void* reader);
  bool (*probe)(int fd, std::string* why);
  bool (*writeFloatWav)(int fd, const float* samples, std::int64_t frames, int rate, int channels);
};

inline constexpr const char* kSoundFileEntry = "murla_sound_file_calls";
inline constexpr const char* kSoundFileModule = "libmurla-sound-file.so";

}  // namespace murla::platform
