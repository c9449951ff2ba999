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
#include <stdexcept>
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

// The queue the program handed in for decoding, kept until the process
// ends (work may still be queued on it as it exits).
struct DecodeQueueHolder {
  std::mutex mutex;
  std::shared_ptr<SerialQueue> queue;

  static DecodeQueueHolder& shared() {
    static auto* holder = new DecodeQueueHolder();
    return *holder;
  }
};

SerialQueue& decodeQueue() {
  DecodeQueueHolder& holder = DecodeQueueHolder::shared();
  std::lock_guard lock(holder.mutex);
  if (!holder.queue) throw std::logic_error("audio is decoded before its queue was handed in");
  return *holder.queue;
}

// ---------------------------------------------------------------- backend choice

}  // namespace

const AudioSinkCalls* audioSinkCalls(std::string* why) {
  return moduleCalls<AudioSinkCalls>(kAudioSinkModule, kAudioSinkEntry, why);
}

namespace {

// The sound server's module brings the server's client libraries: loading
// it costs the thread tens of milliseconds, so it is loaded off the main
// queue as soon as the server answers with an output (on the server's own
// queue, before the answer is known), and the main queue takes it only once
// it is there.
enum SinkLoad : int { sinkNotLoaded, sinkLoading, sinkLoaded };
std::atomic<int> sinkLoad{sinkNotLoaded};

// Loads the module (a second caller waits for the first). Never the main
// thread.
void loadSinkModule() {
  (void)audioSinkCalls();
  sinkLoad.store(sinkLoaded);
}

// The module's calls once it has been loaded, else null; never loads it.
// Its failure, once tried, in `why`.
const AudioSinkCalls* loadedSinkCalls(std::string* why = nullptr) {
  return sinkLoad.load() == sinkLoaded ? audioSinkCalls(why) : nullptr;
}

// Every answer with an output loads the module before it is known.
void loadSinkWithAnswers() {
  static std::once_flag once;
  std::call_once(once, [] {
    SoundServer::prepareAnswers([](const SoundServerAnswer& answer) {
      if (answer.playable()) loadSinkModule();
    });
  });
}

void heardServer(const SoundServerAnswer&);

// An answer with an output came before anything asked for the module with
// it: loaded on the decoding queue, and the answer heard again after.
void loadSinkSoon() {
  int expected = sinkNotLoaded;
  if (!sinkLoad.compare_exchange_strong(expected, sinkLoading)) return;
  decodeQueue().async([] {
    loadSinkModule();
    postMain([] {
      if (const auto answer = SoundServer::known()) heardServer(*answer);
    });
  });
}

std::optional<AudioOutput::Backend>& forcedBackend() {
  static std::optional<AudioOutput::Backend> forced;
  return forced;
}

// Set once the sound server has answered with an output: from then on every
// output goes to it (the server's side connects again by itself when the
// server comes back after going away). Main thread.
bool serverChosen = false;

// The backend new outputs use now: the sound server once it has answered
// with an output, else silent. Silent is never final: it asks again (at most
// every few seconds), and the answer moves playing outputs over too.
// An output still silent while the module loads moves to the server once
// it is there.
AudioOutput::Backend currentBackend() {
  if (forcedBackend()) return *forcedBackend();
  if (serverChosen) return AudioOutput::Backend::sink;
  const std::optional<SoundServerAnswer> answer = SoundServer::known();
  if (answer && answer->playable()) {
    if (loadedSinkCalls()) {
      serverChosen = true;
      return AudioOutput::Backend::sink;
    }
    if (sinkLoad.load() != sinkLoaded) {
      loadSinkSoon();
      return AudioOutput::Backend::silent;
    }
  }
  SoundServer::ask();
  return AudioOutput::Backend::silent;
}

// Whether the server has answered and what its answer needs is loaded: the
// backend is then known for good until the next answer.
bool backendSettled() {
  if (forcedBackend() || serverChosen) return true;
  const std::optional<SoundServerAnswer> answer = SoundServer::known();
  return answer && (!answer->playable() || sinkLoad.load() == sinkLoaded);
}

// Why new outputs are silent; nothing while the server has not answered yet
// or its module is loading (or when they are not silent).
std::optional<std::string> whySilent() {
  if (forcedBackend()) return *forcedBackend() == AudioOutput::Backend::silent
                                  ? std::optional<std::string>("silent output chosen by the program")
                                  : std::nullopt;
  if (serverChosen || !backendSettled()) return std::nullopt;
  const std::optional<SoundServerAnswer> answer = SoundServer::known();
  std::string why;
  if (answer->playable() && !loadedSinkCalls(&why)) return "the sound server's client cannot be loaded: " + why;
  return answer->cause;
}

// ---------------------------------------------------------------- silent output

class SilentOutput;
// Silent outputs opened while no sound server had answered: they move to
// the server when it does. Main thread.
std::vector<SilentOutput*>& waitingForServer() {
  static std::vector<SilentOutput*> outputs;
  return outputs;
}

// Advances on the wall clock. One opened because no sound server had
// answered (rather than by a test's choice) moves to the server as soon as
// it answers, where it stands, and forwards everything to it from then on.
class SilentOutput final : public AudioOutput {
 public:
  SilentOutput(std::shared_ptr<AudioSource> source, bool waitsForServer) : AudioOutput(std::move(source)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { finish(); });
    if (waitsForServer) waitingForServer().push_back(this);
  }
  ~SilentOutput() override { stopWaiting(); }

  double duration() const override { return source()->duration(); }
  double currentTime() const override {
    if (server_) return server_->currentTime();
    if (!playing_) return base_;
    return std::min(base_ + (uptimeSeconds() - since_), duration());
  }
  void setCurrentTime(double seconds) override {
    if (server_) return server_->setCurrentTime(seconds);
    moving_.reset();  // it would start where this one was
    base_ = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, duration());
    since_ = uptimeSeconds();
    if (playing_) arm();
  }
  void setVolume(float volume) override {
    volume_ = std::clamp(volume, 0.0f, 1.0f);
    if (server_) server_->setVolume(volume_);
    if (moving_) moving_->setVolume(volume_);
  }
  float volume() const override { return volume_; }
  bool play() override {
    if (server_) return server_->play();
    if (playing_) return true;
    if (base_ >= duration() && duration() > 0) base_ = 0;
    playing_ = true;
    since_ = uptimeSeconds();
    arm();
    return true;
  }
  void pause() override {
    if (server_) return server_->pause();
    moving_.reset();
    if (!playing_) return;
    base_ = currentTime();
    playing_ = false;
    timer_.stop();
  }
  void stop() override {
    if (server_) return server_->stop();
    pause();
  }
  bool isPlaying() const override { return server_ ? server_->isPlaying() : playing_; }
  std::string playError() const override { return server_ ? server_->playError() : std::string(); }

  // Goes on through the sound server from where it stands. A playing one
  // keeps time silently until the server's side has its stream, and stays
  // silent when that side cannot take it after all.
  void moveToServer(const AudioSinkCalls& calls) {
    std::unique_ptr<AudioOutput> server = calls.open(source(), &postMain);
    if (!server) return;
    server->setVolume(volume_);
    server->setCurrentTime(currentTime());
    if (!playing_) {
      adopt(std::move(server));
      return;
    }
    server->setOnStarted([this](bool started) {
      if (!moving_) return;
      if (started) {
        adopt(std::move(moving_));
      } else {
        // Let go once its callbacks are done with it.
        postMain([gone = std::shared_ptr<AudioOutput>(std::move(moving_))] {});
      }
    });
    moving_ = std::move(server);
    if (!moving_->play()) moving_.reset();
  }

 protected:
  // The length may have changed: the end comes when the decoded audio ends.
  void wholeDecoded() override {
    if (server_) return;  // the server's side reads the samples as they are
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
    moving_.reset();
    playing_ = false;
    base_ = 0;
    notifyFinished(true);
  }
  void adopt(std::unique_ptr<AudioOutput> server) {
    stopWaiting();
    timer_.stop();
    playing_ = false;
    server->setOnStarted(nullptr);
    server->setOnFinished([this](bool successfully) { notifyFinished(successfully); });
    server_ = std::move(server);
  }
  void stopWaiting() {
    auto& waiting = waitingForServer();
    waiting.erase(std::remove(waiting.begin(), waiting.end(), this), waiting.end());
  }

  QTimer timer_;
  bool playing_ = false;
  double base_ = 0;   // position when last started, paused or moved
  double since_ = 0;  // uptime of that moment
  float volume_ = 1.0f;
  std::unique_ptr<AudioOutput> server_;  // once moved to the sound server
  std::unique_ptr<AudioOutput> moving_;  // on its way there: waiting for its stream
};

// ---------------------------------------------------------------- the server's answers

struct BackendWatch {
  std::function<void(AudioOutput::Backend, const std::string&)> watcher;
  std::optional<AudioOutput::Backend> told;
};
std::vector<BackendWatch>& backendWatches() {
  static std::vector<BackendWatch> watches;
  return watches;
}

// The backend with what goes with it (silent: why; the server: where it
// answered), once it is settled: chosen by a test, or the server has
// answered.
std::optional<std::pair<AudioOutput::Backend, std::string>> settledBackend() {
  if (!backendSettled()) return std::nullopt;
  const AudioOutput::Backend backend = currentBackend();
  if (backend == AudioOutput::Backend::silent) return std::pair{backend, whySilent().value_or("")};
  const std::optional<SoundServerAnswer> answer = SoundServer::known();
  return std::pair{backend, answer ? answer->server : std::string()};
}

void tellWatches() {
  const auto settled = settledBackend();
  if (!settled) return;
  for (std::size_t i = 0; i < backendWatches().size(); ++i) {
    BackendWatch& watch = backendWatches()[i];
    if (watch.told == settled->first) continue;
    watch.told = settled->first;
    auto watcher = watch.watcher;  // it may add a watch
    watcher(settled->first, settled->second);
  }
}

void heardServer(const SoundServerAnswer&) {
  if (currentBackend() == AudioOutput::Backend::sink) {
    if (const AudioSinkCalls* calls = loadedSinkCalls()) {
      const auto waiting = waitingForServer();  // each one leaves the list as it moves
      for (SilentOutput* output : waiting) {
        const auto& still = waitingForServer();
        if (std::find(still.begin(), still.end(), output) != still.end()) output->moveToServer(*calls);
      }
    }
  }
  tellWatches();
}

// The server's answers are heard from the first output or question on.
void listenToServer() {
  static bool listening = false;
  if (listening) return;
  listening = true;
  loadSinkWithAnswers();
  SoundServer::listen(&heardServer);
}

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
  listenToServer();
  // A test's forced choice of the server had the module loaded as it was made.
  const AudioSinkCalls* calls =
      backend() != Backend::sink ? nullptr : forcedBackend() ? audioSinkCalls() : loadedSinkCalls();
  std::unique_ptr<AudioOutput> output =
      calls ? calls->open(std::move(source), &postMain)
            : std::make_unique<SilentOutput>(std::move(source), !forcedBackend().has_value());
  if (output) OutputDecodeWatch::start(*output, std::move(pending));
  return output;
}

void AudioOutput::useDecodeQueue(std::shared_ptr<SerialQueue> queue) {
  DecodeQueueHolder& holder = DecodeQueueHolder::shared();
  std::lock_guard lock(holder.mutex);
  holder.queue = std::move(queue);
}

std::shared_ptr<SerialQueue> AudioOutput::makeDecodeQueue() {
  // Reading files is no work for the shared CPU pool: one thread of its
  // own, which decodes the chunks in the order they start.
  return std::make_shared<SerialQueue>("murla.audio.decode");
}

void AudioOutput::loadModulesSoon() {
  loadSinkWithAnswers();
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
  listenToServer();
  return currentBackend();
}

std::optional<std::string> AudioOutput::silentCause() { return whySilent(); }

bool AudioOutput::backendSettled() {
  listenToServer();
  (void)currentBackend();  // an answer heard before the module was asked for has it loaded now
  return ::murla::platform::backendSettled();
}

void AudioOutput::watchBackend(std::function<void(Backend, const std::string&)> watcher) {
  listenToServer();
  backendWatches().push_back({std::move(watcher), std::nullopt});
  tellWatches();
}

const char* AudioOutput::backendName(Backend backend) {
  return backend == Backend::sink ? "pulse" : "silent";
}

namespace {

// The module's calls for a test hook, which may wait: loaded off the main
// thread (which loads no module) when not yet there.
const AudioSinkCalls* sinkCallsForTest() {
  if (!isMainThread()) return audioSinkCalls();
  return wait(WorkerQueue::shared().submit([] { return audioSinkCalls(); }), "murla.worker");
}

}  // namespace

void AudioOutput::_test_setBackend(Backend backend) {
  // A forced server backend opens its outputs with the module at once.
  if (backend == Backend::sink) (void)sinkCallsForTest();
  forcedBackend() = backend;
}

std::int64_t AudioOutput::_test_silenceFramesHandedOver() {
  const AudioSinkCalls* calls = sinkCallsForTest();
  return calls ? calls->silenceFramesHandedOver() : 0;
}

void AudioOutput::_test_setStallAfter(double seconds) {
  if (const AudioSinkCalls* calls = sinkCallsForTest()) calls->setStallAfter(seconds);
}

void AudioOutput::_test_holdStreamOpens(bool held) {
  if (const AudioSinkCalls* calls = sinkCallsForTest()) calls->holdStreamOpens(held);
}

}  // namespace murla::platform
