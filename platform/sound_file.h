#pragma once
// Sound files read and written through libsndfile, which lives in a module
// of the program's (platform/sound_file_module.cpp) loaded on the first
// call: a start plays nothing, so it need not load libsndfile and the codec
// libraries under it. Any thread.

#include "platform/audio_output.h"

#include <cstdint>
#include <memory>
#include <string>

namespace murla::platform {

// The whole file behind `fd` (which this closes) decoded (more than two channels mixed to one);
// nothing and the reason in `why` when it cannot be.
std::shared_ptr<const DecodedAudio> decodeSoundFile(int fd, std::string* why);

// Whether the file behind `fd` (which this closes) is one the decoder takes,
// by its header alone.
bool probeSoundFile(int fd, std::string* why);

// `frames` frames of `channels` interleaved 32-bit float samples written to
// `fd` as a WAV file; `fd` stays open.
bool writeFloatWav(int fd, const float* samples, std::int64_t frames, int rate, int channels);

}  // namespace murla::platform
