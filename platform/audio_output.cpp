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
#include <condition_variable>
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

// An open sound file, read block by block into interleaved floats. More than
// two channels are mixed down to one; a sink takes mono or stereo.
class FileDecoder {
 public:
  // Null on failure, with the reason in `why`.
  static std::unique_ptr<FileDecoder> open(const std::string& path, std::string* why) {
    const int fd = openRegularFile(path, why);
    if (fd < 0) return nullptr;
    auto reader = SoundFileReader::open(fd, why);
    if (!reader) return nullptr;
    return std::unique_ptr<FileDecoder>(new FileDecoder(path, std::move(reader)));
  }
  FileDecoder(const FileDecoder&) = delete;
  FileDecoder& operator=(const FileDecoder&) = delete;

  const std::string& path() const { return path_; }
  int rate() const { return reader_->format().rate; }
  int outChannels() const { return reader_->format().channels > 2 ? 1 : reader_->format().channels; }
  std::int64_t headerFrames() const { return reader_->format().frames; }
  // Whether the last read came to the file's end (or failed).
  bool ended() const { return ended_; }
  // libsndfile's complaint, if reading failed; empty otherwise.
  std::string readError() const { return reader_->readError(); }

  // Makes room in `out` for `frames` more frames, when that is a sane count.
  void reserve(std::vector<float>& out, std::int64_t frames) const {
    const std::int64_t total = static_cast<std::int64_t>(out.size()) / outChannels() + frames;
    if (frames > 0 && total < (std::int64_t{1} << 31)) out.reserve(static_cast<size_t>(total * outChannels()));
  }

  // Appends up to `frames` frames (all that remain when negative) to `out`.
  void read(std::vector<float>& out, std::int64_t frames) {
    const int in = reader_->format().channels;
    const int outCh = outChannels();
    constexpr std::int64_t kBlock = 16384;
    block_.resize(static_cast<size_t>(kBlock * in));
    while (frames != 0) {
      const std::int64_t want = frames < 0 ? kBlock : std::min(kBlock, frames);
      const std::int64_t got = reader_->read(block_.data(), want);
      if (got <= 0) {
        ended_ = true;
        return;
      }
      if (frames > 0) frames -= got;
      if (outCh == in) {
        out.insert(out.end(), block_.begin(), block_.begin() + got * in);
      } else {
        for (std::int64_t f = 0; f < got; ++f) {
          float sum = 0;
          for (int c = 0; c < in; ++c) sum += block_[static_cast<size_t>(f * in + c)];
          out.push_back(sum / static_cast<float>(in));
        }
      }
    }
  }

  // What `samples` holds, as decoded audio of this file.
  std::shared_ptr<DecodedAudio> wrap(std::vector<float> samples) const {
    auto pcm = std::make_shared<DecodedAudio>();
    pcm->rate = rate();
    pcm->channels = outChannels();
    pcm->samples = std::move(samples);
    pcm->frames = static_cast<std::int64_t>(pcm->samples.size()) / pcm->channels;
    return pcm;
  }

 private:
  FileDecoder(std::string path, std::unique_ptr<SoundFileReader> reader)
      : path_(std::move(path)), reader_(std::move(reader)) {}

  std::string path_;
  std::unique_ptr<SoundFileReader> reader_;
  std::vector<float> block_;
  bool ended_ = false;
};

// Decodes what remains of the decoder's file (all of it, straight after
// opening). Nothing decoded from a file that promised frames is a failure;
// a file that stopped early after some frames gives what it has.
std::shared_ptr<const DecodedAudio> decodeRest(FileDecoder& decoder, std::string* error) {
  std::vector<float> samples;
  decoder.reserve(samples, decoder.headerFrames());
  decoder.read(samples, -1);
  const std::string why = decoder.readError();
  if (why.empty() || !samples.empty() || decoder.headerFrames() == 0) return decoder.wrap(std::move(samples));
  if (error) *error = decoder.path() + ": " + why;
  return nullptr;
}

std::shared_ptr<const DecodedAudio> decodeFile(const std::string& path, std::string* error) {
  std::string why;
  auto decoder = FileDecoder::open(path, &why);
  if (decoder) return decodeRest(*decoder, error);
  if (error) *error = path + ": " + why;
  return nullptr;
}

// ---------------------------------------------------------------- background decoding

struct DecodeGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
};
DecodeGate& decodeGate() {
  static DecodeGate gate;
  return gate;
}

// The rest of a file whose head an output already plays.
struct PendingDecode {
  std::unique_ptr<FileDecoder> decoder;
  std::shared_ptr<AudioSource> source;

  void run() {
    const auto head = source->view().samples;
    std::vector<float> samples;
    decoder->reserve(samples, std::max(decoder->headerFrames(), head->frames));
    samples.insert(samples.end(), head->samples.begin(), head->samples.end());
    // A test may hold the decoding here, with the head playing.
    {
      DecodeGate& gate = decodeGate();
      std::unique_lock lock(gate.mutex);
      gate.changed.wait(lock, [&] { return !gate.held; });
    }
    decoder->read(samples, -1);
    auto whole = decoder->wrap(std::move(samples));
    std::string error;
    if (const std::string why = decoder->readError(); !why.empty()) {
      error = decoder->path() + ": " + why + " after " + std::to_string(whole->frames) + " frames";
    } else if (whole->frames < decoder->headerFrames()) {
      error = decoder->path() + ": the file ended after " + std::to_string(whole->frames) + " of " +
              std::to_string(decoder->headerFrames()) + " frames";
    }
    decoder.reset();  // the file is closed before anyone hears it is decoded
    source->finish(std::move(whole), std::move(error));
  }
};

// The head of `path` (or all of a short file), ready to play; the rest, if
// any, goes to `pending`. Failures as for decodeFile().
std::shared_ptr<AudioSource> openSource(const std::string& path, std::string* error,
                                        std::unique_ptr<PendingDecode>* pending) {
  std::string why;
  auto decoder = FileDecoder::open(path, &why);
  if (!decoder) {
    if (error) *error = path + ": " + why;
    return nullptr;
  }
  const auto headFrames = static_cast<std::int64_t>(AudioOutput::kHeadSeconds * decoder->rate());
  if (decoder->headerFrames() <= 2 * headFrames) {
    auto pcm = decodeRest(*decoder, error);
    return pcm ? std::make_shared<AudioSource>(pcm, pcm->frames, true) : nullptr;
  }
  std::vector<float> samples;
  decoder->reserve(samples, headFrames);
  decoder->read(samples, headFrames);
  if (decoder->ended()) {
    // Shorter than the header said, or unreadable: as a whole decode
    // would have found it.
    why = decoder->readError();
    if (samples.empty() && !why.empty()) {
      if (error) *error = path + ": " + why;
      return nullptr;
    }
    auto pcm = decoder->wrap(std::move(samples));
    return std::make_shared<AudioSource>(pcm, pcm->frames, true);
  }
  auto source = std::make_shared<AudioSource>(decoder->wrap(std::move(samples)), decoder->headerFrames(), false);
  *pending = std::make_unique<PendingDecode>(PendingDecode{std::move(decoder), source});
  return source;
}

// Reading files is no work for the shared CPU pool: one thread of its own,
// which decodes the chunks in the order they start.
SerialQueue& decodeQueue() {
  static auto* queue = new SerialQueue("murla.audio.decode");  // used until exit
  return *queue;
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
  explicit SilentOutput(std::shared_ptr<AudioSource> source) : AudioOutput(std::move(source)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { finish(); });
  }

  double duration() const override { return source()->duration(); }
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

 protected:
  // The length may have changed: the end comes when the decoded audio ends.
  void wholeDecoded() override {
    if (!playing_) {
      base_ = std::min(base_, duration());
      return;
    }
    base_ = currentTime();
    since_ = uptimeSeconds();
    arm();
  }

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

// How an output hears that its file is decoded. Everything is posted to the
// main queue first, so that nothing of it (not even waking the decoding
// thread, which a loaded machine may let run ahead of the main thread) comes
// between opening an output and its start.
struct OutputDecodeWatch {
  static void start(AudioOutput& output, std::unique_ptr<PendingDecode> pending) {
    std::weak_ptr<bool> alive = output.alive_;
    AudioOutput* raw = &output;
    auto deliver = [alive, raw] {
      if (alive.lock()) raw->notifyDecoded();
    };
    if (!pending) {
      postMain(deliver);
      return;
    }
    postMain([alive, deliver, pending = std::shared_ptr<PendingDecode>(std::move(pending))] {
      if (alive.expired()) return;  // closed unheard: the file is closed with `pending`
      decodeQueue().async([alive, pending, deliver] {
        if (alive.expired()) return;  // skipped before its turn came
        pending->run();
        postMain(deliver);
      });
    });
  }
};

std::unique_ptr<AudioOutput> AudioOutput::open(const std::string& path, std::string* error) {
  std::unique_ptr<PendingDecode> pending;
  auto source = openSource(path, error, &pending);
  if (!source) return nullptr;
  const AudioSinkCalls* calls = backend() == Backend::sink ? sinkCalls() : nullptr;
  std::unique_ptr<AudioOutput> output =
      calls ? calls->open(std::move(source), &postMain) : std::make_unique<SilentOutput>(std::move(source));
  if (output) OutputDecodeWatch::start(*output, std::move(pending));
  return output;
}

void AudioOutput::loadDecoderSoon() {
  static std::once_flag once;
  std::call_once(once, [] { decodeQueue().async([] { (void)loadSoundFileModule(); }); });
}

void AudioOutput::_test_holdDecoding(bool held) {
  DecodeGate& gate = decodeGate();
  {
    std::lock_guard lock(gate.mutex);
    gate.held = held;
  }
  gate.changed.notify_all();
}

AudioOutput::Backend AudioOutput::backend() {
  if (forcedBackend()) return *forcedBackend();
  static const Backend picked = pickBackend();
  return picked;
}

const char* AudioOutput::backendName(Backend backend) {
  return backend == Backend::sink ? "pulse" : "silent";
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
