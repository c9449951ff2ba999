#include "platform/audio_output.h"

#include "platform/audio_sink_calls.h"
#include "platform/dispatch.h"
#include "platform/module_loader.h"
#include "platform/mpris.h"
#include "platform/sound_file.h"
#include "platform/sound_server.h"

#include <QObject>
#include <QTimer>

#include <fcntl.h>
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
  std::string why;
  const int fd = openRegularFile(path, &why);
  auto pcm = fd < 0 ? nullptr : decodeSoundFile(fd, &why);
  if (!pcm && error) *error = path + ": " + why;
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
  if (fd >= 0 && probeSoundFile(fd, &why)) return true;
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
