// Sound files through libsndfile: a module of its own, loaded by
// platform/sound_file.cpp on the first read or write, so that libsndfile and
// the codec libraries under it cost a start nothing.

#include "platform/sound_file_calls.h"

#include <sndfile.h>

#include <vector>

namespace murla::platform {

namespace {

std::shared_ptr<const DecodedAudio> decode(int fd, std::string* why) {
  auto fail = [&](const std::string& what) -> std::shared_ptr<const DecodedAudio> {
    if (why) *why = what;
    return nullptr;
  };
  SF_INFO info{};
  // libsndfile owns the descriptor from here on, and closes it also when
  // the open fails.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (!file) return fail(sf_strerror(nullptr));
  auto pcm = std::make_shared<DecodedAudio>();
  if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0) {
    sf_close(file);
    return fail("unsupported audio format");
  }
  // More than two channels are mixed down to one; a sink takes mono or stereo.
  const int inChannels = info.channels;
  const int outChannels = inChannels > 2 ? 1 : inChannels;
  pcm->rate = info.samplerate;
  pcm->channels = outChannels;
  constexpr sf_count_t kBlock = 16384;
  std::vector<float> block(static_cast<size_t>(kBlock * inChannels));
  if (info.frames > 0 && info.frames < (std::int64_t{1} << 31)) {
    pcm->samples.reserve(static_cast<size_t>(info.frames * outChannels));
  }
  for (;;) {
    const sf_count_t got = sf_readf_float(file, block.data(), kBlock);
    if (got <= 0) break;
    if (outChannels == inChannels) {
      pcm->samples.insert(pcm->samples.end(), block.begin(), block.begin() + got * inChannels);
    } else {
      for (sf_count_t f = 0; f < got; ++f) {
        float sum = 0;
        for (int c = 0; c < inChannels; ++c) sum += block[static_cast<size_t>(f * inChannels + c)];
        pcm->samples.push_back(sum / static_cast<float>(inChannels));
      }
    }
  }
  const int err = sf_error(file);
  sf_close(file);
  if (err != SF_ERR_NO_ERROR && pcm->samples.empty() && info.frames > 0) {
    return fail(sf_error_number(err));
  }
  pcm->frames = static_cast<std::int64_t>(pcm->samples.size()) / outChannels;
  return pcm;
}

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
  static const murla::platform::SoundFileCalls calls{murla::platform::SoundFileCalls::kVersion,
                                                     &murla::platform::decode, &murla::platform::probe,
                                                     &murla::platform::writeWav};
  return &calls;
}
