#pragma once
// WAV files of plain samples, read without libsndfile: 16-bit integers or
// 32-bit floats, little-endian, in a RIFF file whose chunks are laid out the
// usual way. That is what the speech engines write, and reading it here
// keeps libsndfile's code out of memory for as long as nothing else comes.
// A file this does not take whole (any other encoding, an odd-sized chunk, a
// data chunk that says it is empty, a header past the first 4 kB, ...) is
// left to libsndfile, which reads what this reads to the same samples: the
// same frame count, each 16-bit sample divided by 32768, floats as stored.
// Any thread.

#include "platform/sound_file.h"

#include <cstdint>
#include <optional>
#include <string>

namespace murla::platform::plain_wav {

enum class Encoding { int16, float32 };

struct Layout {
  SoundFileFormat format;  // frames: what the file holds, at most what the header says
  Encoding encoding = Encoding::int16;
  std::int64_t dataOffset = 0;
  int frameBytes = 0;
};

// The layout of the file behind `fd` (left open, its offset untouched) when
// it is a WAV read here; nothing when it is not.
std::optional<Layout> look(int fd);

// Up to `frames` frames from frame `at` on into `out`, as floats; how many
// were read: fewer at the file's end, 0 there, -1 on an error (with the
// reason in `why`).
std::int64_t read(int fd, const Layout& layout, std::int64_t at, float* out, std::int64_t frames, std::string* why);

}  // namespace murla::platform::plain_wav
