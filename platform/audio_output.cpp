#include "platform/audio_output.h"

#include "platform/audio_sink_calls.h"
#include "platform/dispatch.h"
#include "platform/module_loader.h"
#include "platform/mpris.h"
#include "platform/sound_server.h"

#include <QObject>
#include <QTimer>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace murla::platform {

namespace {

// ---------------------------------------------------------------- decoding

// Opens `path` for reading as a regular file, close-on-exec so no child of
// the service inherits it. Non-blocking only while opening: a FIFO put where
// a chunk should be must not hang the open.
int openRegularFile(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = errno == ENOENT ? "no such file" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::shared_ptr<const DecodedAudio> decodeFile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<const DecodedAudio> {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  std::string why;
  const int fd = openRegularFile(path, &why);
  if (fd < 0) return fail(why);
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

// ---------------------------------------------------------------- backend choice

std::optional<AudioOutput::Backend>& forcedBackend() {
  static std::optional<AudioOutput::Backend> forced;
  return forced;
}

// The sound server's side, loaded once when first needed; null when the
// module is missing or from another build (outputs are silent then).
const AudioSinkCalls* sinkCalls() {
  static const AudioSinkCalls* calls = [] {
    const auto* loaded = static_cast<const AudioSinkCalls*>(loadModule(kAudioSinkModule, kAudioSinkEntry).calls);
    return loaded && loaded->version == AudioSinkCalls::kVersion ? loaded : nullptr;
  }();
  return calls;
}

AudioOutput::Backend pickBackend() {
  if (!soundServerReachable()) return AudioOutput::Backend::silent;
  const AudioSinkCalls* calls = sinkCalls();
  return calls && calls->hasOutputDevice() ? AudioOutput::Backend::sink : AudioOutput::Backend::silent;
}

// ---------------------------------------------------------------- silent output

class SilentOutput final : public AudioOutput {
 public:
  explicit SilentOutput(std::shared_ptr<const DecodedAudio> pcm) : AudioOutput(std::move(pcm)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { finish(); });
  }

  double duration() const override { return decoded()->duration(); }
  double currentTime() const override {
    if (!playing_) return base_;
    return std::min(base_ + (uptimeSeconds() - since_), duration());
  }
  void setCurrentTime(double seconds) override {
    base_ = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, duration());
    since_ = uptimeSeconds();
    if (playing_) arm();
  }
  void setVolume(float volume) override { volume_ = std::clamp(volume, 0.0f, 1.0f); }
  float volume() const override { return volume_; }
  bool play() override {
    if (playing_) return true;
    if (base_ >= duration() && duration() > 0) base_ = 0;
    playing_ = true;
    since_ = uptimeSeconds();
    arm();
    return true;
  }
  void pause() override {
    if (!playing_) return;
    base_ = currentTime();
    playing_ = false;
    timer_.stop();
  }
  void stop() override { pause(); }
  bool isPlaying() const override { return playing_; }

 private:
  void arm() {
    const double left = std::max(0.0, duration() - base_);
    timer_.start(static_cast<int>(std::ceil(left * 1000.0)));
  }
  void finish() {
    playing_ = false;
    base_ = 0;
    notifyFinished(true);
  }

  QTimer timer_;
  bool playing_ = false;
  double base_ = 0;   // position when last started, paused or moved
  double since_ = 0;  // uptime of that moment
  float volume_ = 1.0f;
};

}  // namespace

bool AudioOutput::canDecode(const std::string& path, std::string* error) {
  std::string why;
  const int fd = openRegularFile(path, &why);
  if (fd >= 0) {
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!file) {
      why = sf_strerror(nullptr);
    } else {
      sf_close(file);
      if (info.samplerate > 0 && info.channels > 0 && info.frames >= 0) return true;
      why = "unsupported audio format";
    }
  }
  if (error) *error = path + ": " + why;
  return false;
}

std::shared_ptr<const DecodedAudio> AudioOutput::decode(const std::string& path, std::string* error) {
  return decodeFile(path, error);
}

std::unique_ptr<AudioOutput> AudioOutput::open(const std::string& path, std::string* error) {
  auto pcm = decodeFile(path, error);
  if (!pcm) return nullptr;
  const AudioSinkCalls* calls = backend() == Backend::sink ? sinkCalls() : nullptr;
  if (!calls) return std::make_unique<SilentOutput>(std::move(pcm));
  return calls->open(std::move(pcm), &postMain);
}

AudioOutput::Backend AudioOutput::backend() {
  if (forcedBackend()) return *forcedBackend();
  static const Backend picked = pickBackend();
  return picked;
}

const char* AudioOutput::backendName(Backend backend) {
  return backend == Backend::sink ? "qaudiosink" : "silent";
}

void AudioOutput::_test_setBackend(Backend backend) { forcedBackend() = backend; }

std::int64_t AudioOutput::_test_silenceFramesHandedOver() {
  const AudioSinkCalls* calls = sinkCalls();
  return calls ? calls->silenceFramesHandedOver() : 0;
}

void AudioOutput::_test_setStallAfter(double seconds) {
  if (const AudioSinkCalls* calls = sinkCalls()) calls->setStallAfter(seconds);
}

}  // namespace murla::platform
