#pragma once
// Sound files read and written. Plain WAVs are read here
// (platform/plain_wav.h); everything else goes through libsndfile, which
// lives in a module of the program's (platform/sound_file_module.cpp)
// loaded on the first call: a start plays nothing, so it need not load
// libsndfile and the codec libraries under it. Any thread.

#include <cstdint>
#include <memory>
#include <string>

namespace murla::platform {

struct SoundFileFormat {
  int rate = 0;
  int channels = 0;
  std::int64_t frames = 0;  // as the header says
};

// An open sound file, read in order as interleaved floats. Plain WAVs
// (platform/plain_wav.h) are read here; anything else through libsndfile.
class SoundFileReader {
 public:
  // Takes `fd` (closed with the reader, also when opening fails); null and
  // the reason in `why` when the file is not one the decoder takes.
  static std::unique_ptr<SoundFileReader> open(int fd, std::string* why);
  virtual ~SoundFileReader() = default;
  SoundFileReader(const SoundFileReader&) = delete;
  SoundFileReader& operator=(const SoundFileReader&) = delete;

  const SoundFileFormat& format() const { return format_; }
  // Up to `frames` frames into `out` (room for frames × channels); 0 at the
  // end or on an error.
  virtual std::int64_t read(float* out, std::int64_t frames) = 0;
  // Why the last read failed; empty when it did not.
  virtual std::string readError() const = 0;
  // Whether libsndfile reads this file (rather than the plain WAV reader).
  virtual bool throughLibsndfile() const = 0;

 protected:
  explicit SoundFileReader(SoundFileFormat format) : format_(format) {}

 private:
  SoundFileFormat format_;
};

// Whether the file behind `fd` (which this closes) is one the decoder takes,
// by its header alone.
bool probeSoundFile(int fd, std::string* why);

// Loads the module (libsndfile and its codecs) now, when it is not loaded
// yet: for a thread that may wait, ahead of a first use on one that may not.
// False, with the reason in `why`, when it cannot be loaded.
bool loadSoundFileModule(std::string* why = nullptr);

// `frames` frames of `channels` interleaved 32-bit float samples written to
// `fd` as a WAV file; `fd` stays open.
bool writeFloatWav(int fd, const float* samples, std::int64_t frames, int rate, int channels);

}  // namespace murla::platform
