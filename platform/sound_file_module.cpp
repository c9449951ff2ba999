// Sound files through libsndfile: a module of its own, loaded by
// platform/sound_file.cpp on the first read or write, so that libsndfile and
// the codec libraries under it cost a start nothing.

#include "platform/sound_file_calls.h"

#include <sndfile.h>


namespace murla::platform {

namespace {

void* openReader(int fd, SoundFileFormat* format, std::string* why) {
  SF_INFO info{};
  // libsndfile owns the descriptor from here on, and closes it also when
  // the open fails.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (!file) {
    if (why) *why = sf_strerror(nullptr);
    return nullptr;
  }
  if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0) {
    sf_close(file);
    if (why) *why = "unsupported audio format";
    return nullptr;
  }
  format->rate = info.samplerate;
  format->channels = info.channels;
  format->frames = info.frames;
  return file;
}

std::int64_t read(void* reader, float* out, std::int64_t frames) {
  const sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(reader), out, frames);
  return got > 0 ? got : 0;
}

std::string readError(void* reader) {
  const int err = sf_error(static_cast<SNDFILE*>(reader));
  return err == SF_ERR_NO_ERROR ? std::string() : sf_error_number(err);
}

void closeReader(void* reader) { sf_close(static_cast<SNDFILE*>(reader)); }

bool probe(int fd, std::string* why) {
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (!file) {
    if (why) *why = sf_strerror(nullptr);
    return false;
  }
  sf_close(file);
  if (info.samplerate > 0 && info.channels > 0 && info.frames >= 0) return true;
  if (why) *why = "unsupported audio format";
  return false;
}

bool writeWav(int fd, const float* samples, std::int64_t frames, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // The descriptor stays the caller's; libsndfile only uses it.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) return false;
  const sf_count_t wrote = sf_writef_float(file, samples, frames);
  return sf_close(file) == 0 && wrote == frames;
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_sound_file_calls() {
  namespace p = murla::platform;
  static const p::SoundFileCalls calls{p::SoundFileCalls::kVersion, &p::openReader, &p::read, &p::readError,
                                       &p::closeReader, &p::probe, &p::writeWav};
  return &calls;
}
