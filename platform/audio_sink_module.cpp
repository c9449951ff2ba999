// The sound server's side of AudioOutput: decoded samples pushed into a
// QAudioSink on an audio thread of its own. A module of its own, loaded by
// platform/audio_output.cpp when the first output needs a sound server, so
// that Qt Multimedia and the sound server's client cost a start nothing.

#include "platform/audio_output.h"
#include "platform/audio_sink_calls.h"
#include "platform/dispatch.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace murla::platform {

namespace {

// ---------------------------------------------------------------- sink engine

// One output's playing state, shared by the main thread and the audio thread
// (every field below the source is guarded by the engine's mutex, except the
// atomics the main thread polls).
struct Voice {
  std::shared_ptr<AudioSource> source;
  std::atomic<float> gain{1.0f};
  std::atomic<std::int64_t> heardFrame{0};  // position the listener has reached
  std::int64_t readFrame = 0;               // next frame to hand to the stream
  std::int64_t originFrame = 0;             // frame written at streamStart
  std::int64_t streamStart = 0;             // stream frame where originFrame was written
  bool exhausted = false;                   // every frame handed over
  bool cancelled = false;                   // stopped or destroyed: no finish callback
  bool movedAfterStall = false;             // already given a fresh stream once
  bool completed = true;                    // played out, rather than given up
  AudioOutput* owner = nullptr;             // main thread only
};

constexpr double kStreamBufferSeconds = 0.25;  // what the sound server holds
constexpr double kFeedInterval = 0.01;         // seconds between position updates
constexpr double kRetireAfter = 1.5;           // idle stream lifetime after its last sample
// A playing stream the sound server has not pulled from for this long is
// stuck (a dropped or suspended server stream): a queue must never wait on it.
// A new stream can go quiet for well over a second while the server starts
// it, so the bound sits clear of that.
std::atomic<double> stallAfter{4.0};

std::atomic<std::int64_t> silenceFramesHandedOver{0};

// The program's way onto its main queue, handed over with the first output.
std::atomic<void (*)(Task)> postToMain{nullptr};
void postMain(Task task) {
  if (auto post = postToMain.load()) post(std::move(task));
}

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SinkEngine : public QObject {
 public:
  static SinkEngine& shared() {
    static SinkEngine* engine = new SinkEngine();  // lives for the process
    return *engine;
  }

  // All of these run the work on the audio thread and wait for it.
  bool start(const std::shared_ptr<Voice>& voice) {
    bool ok = false;
    runOnAudio([&] { ok = attach(voice); });
    return ok;
  }
  void suspend(const std::shared_ptr<Voice>& voice) {
    runOnAudio([&] {
      if (Stream* s = streamOf(voice)) s->sink->suspend();
    });
  }
  void resume(const std::shared_ptr<Voice>& voice) {
    runOnAudio([&] {
      if (Stream* s = streamOf(voice)) s->sink->resume();
    });
  }
  bool isAttached(const std::shared_ptr<Voice>& voice) {
    bool attached = false;
    runOnAudio([&] { attached = streamOf(voice) != nullptr; });
    return attached;
  }
  // Cuts the voice off: its stream (and what it still holds) goes away.
  void detach(const std::shared_ptr<Voice>& voice) {
    runOnAudio([&] {
      auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s->voice == voice; });
      if (it == streams_.end()) return;
      std::unique_ptr<Stream> leaving = std::move(*it);
      streams_.erase(it);
      closeStream(*leaving);  // with the list in order again: see feed()
    });
  }
  // Lets a finished voice go; the tail it left in the stream keeps sounding.
  void release(const std::shared_ptr<Voice>& voice) {
    runOnAudio([&] {
      for (auto& s : streams_) {
        if (s->voice == voice) s->voice.reset();
      }
    });
  }

  std::mutex mutex;

 private:
  // Samples are pushed into the sink's device as the server makes room: at
  // once when a voice is attached (a sink that pulls would wait for its next
  // tick first), then on every feed.
  struct Stream {
    int rate = 0;
    int channels = 0;
    std::unique_ptr<QAudioSink> sink;
    QIODevice* device = nullptr;  // owned by the sink
    std::vector<float> scratch;
    std::shared_ptr<Voice> voice;
    std::int64_t framesWritten = 0;
    // The server starts a stream, and restarts one that ran dry, only once it
    // holds about a buffer's worth (at most `startFrames`); `runFrames` counts
    // what was handed over since the stream last started from empty.
    std::int64_t startFrames = 0;
    std::int64_t runFrames = 0;
    double idleSince = -1;  // uptime when the stream ran out of samples
    double lastPull = 0;    // uptime of the server's last room for samples
  };

  SinkEngine() {
    thread_.setObjectName("murla.audio");
    thread_.start(QThread::TimeCriticalPriority);
    moveToThread(&thread_);
    runOnAudio([this] {
      feeder_ = new QTimer(this);
      feeder_->setTimerType(Qt::PreciseTimer);
      feeder_->setInterval(static_cast<int>(kFeedInterval * 1000));
      QObject::connect(feeder_, &QTimer::timeout, this, [this] { feed(); });
    });
  }

  template <typename F>
  void runOnAudio(F&& f) {
    if (QThread::currentThread() == &thread_) {
      f();
    } else {
      QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }
  }

  Stream* streamOf(const std::shared_ptr<Voice>& voice) {
    for (auto& s : streams_) {
      if (s->voice == voice) return s.get();
    }
    return nullptr;
  }

  bool attach(const std::shared_ptr<Voice>& voice) {
    const AudioSource& pcm = *voice->source;
    Stream* target = streamOf(voice);
    if (!target) {
      // Follow on in a stream of the same format whose last voice has handed
      // over everything: the new samples join its tail without a gap.
      std::lock_guard lock(mutex);
      for (auto& s : streams_) {
        const QAudio::State state = s->sink ? s->sink->state() : QAudio::StoppedState;
        if (s->rate == pcm.rate() && s->channels == pcm.channels() &&
            (state == QAudio::ActiveState || state == QAudio::IdleState) && (!s->voice || s->voice->exhausted)) {
          target = s.get();
          break;
        }
      }
    }
    if (!target) {
      auto stream = openStream(pcm.rate(), pcm.channels());
      if (!stream) return false;
      target = stream.get();
      streams_.push_back(std::move(stream));
    }
    {
      std::lock_guard lock(mutex);
      // Following a voice that has handed everything over: the server may
      // have run dry meanwhile, and would then wait for a start again.
      if (!target->voice || target->voice->exhausted) target->runFrames = 0;
      target->voice = voice;
      voice->originFrame = voice->readFrame;
      voice->streamStart = target->framesWritten;
      voice->heardFrame = voice->readFrame;
      target->idleSince = -1;
      target->lastPull = uptimeSeconds();
    }
    if (target->sink->state() == QAudio::SuspendedState) target->sink->resume();
    push(*target);
    if (!feeder_->isActive()) feeder_->start();
    return true;
  }

  std::unique_ptr<Stream> openStream(int rate, int channels) {
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Float);
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull() || !device.isFormatSupported(format)) return nullptr;
    auto stream = std::make_unique<Stream>();
    stream->rate = rate;
    stream->channels = channels;
    stream->sink = std::make_unique<QAudioSink>(device, format);
    stream->sink->setBufferSize(
        static_cast<qsizetype>(kStreamBufferSeconds * rate) * format.bytesPerFrame());
    stream->lastPull = uptimeSeconds();
    stream->device = stream->sink->start();
    if (!stream->device || stream->sink->error() != QAudio::NoError) return nullptr;
    stream->startFrames = stream->sink->bufferSize() / format.bytesPerFrame();
    return stream;
  }

  void closeStream(Stream& s) {
    if (s.sink) s.sink->stop();
  }

  // Stopping or destroying a sink, and starting one, can run Qt's event loop
  // on this thread, and with it other calls into the engine (a release, a
  // detach) that walk the stream list. So the list is put in order first,
  // with no walk of it under way, and only then are the streams that leave
  // it replaced, stopped and destroyed.
  void feed() {
    std::vector<std::unique_ptr<Stream>> stalled, leaving;
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& s = **it;
      push(s);
      updateHeard(s);
      bool retire;
      {
        std::lock_guard lock(mutex);
        retire = s.idleSince >= 0 && uptimeSeconds() - s.idleSince > kRetireAfter;
      }
      const bool stuck = !retire && isStalled(s);
      if (retire || stuck) {
        (stuck ? stalled : leaving).push_back(std::move(*it));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& stuck : stalled) {
      if (auto fresh = recoverStalled(*stuck)) streams_.push_back(std::move(fresh));
      leaving.push_back(std::move(stuck));
    }
    if (streams_.empty()) feeder_->stop();  // idle costs nothing
    for (auto& s : leaving) closeStream(*s);
    leaving.clear();
  }

  bool isStalled(Stream& s) {
    if (!s.sink || s.sink->state() == QAudio::SuspendedState) return false;  // paused on purpose
    std::lock_guard lock(mutex);
    return s.voice && !s.voice->exhausted && uptimeSeconds() - s.lastPull > stallAfter.load();
  }

  // The first stall moves the voice to a fresh stream where it left off; a
  // second one gives the voice up, so whoever waits for its end hears of it.
  // The stuck stream, already out of the list, is left to the caller to stop.
  std::unique_ptr<Stream> recoverStalled(Stream& stuck) {
    std::shared_ptr<Voice> voice;
    {
      std::lock_guard lock(mutex);
      voice = std::move(stuck.voice);
    }
    std::unique_ptr<Stream> fresh;
    if (!voice->movedAfterStall) fresh = openStream(stuck.rate, stuck.channels);
    std::lock_guard lock(mutex);
    if (fresh) {
      voice->movedAfterStall = true;
      voice->originFrame = voice->readFrame;
      voice->streamStart = 0;
      fresh->voice = std::move(voice);
      return fresh;
    }
    voice->exhausted = true;
    voice->completed = false;
    postFinished(voice);
    return nullptr;  // a stopped stream is no use to the next voice either
  }

  static void postFinished(const std::shared_ptr<Voice>& finished) {
    std::weak_ptr<Voice> weak = finished;
    postMain([weak] {
      auto voice = weak.lock();
      if (!voice || voice->cancelled || !voice->owner) return;
      voice->cancelled = true;  // one callback per play-through
      onVoiceFinished(*voice);
    });
  }

  void updateHeard(Stream& s) {
    if (!s.sink) return;
    const auto heard = static_cast<std::int64_t>(
        static_cast<double>(s.sink->processedUSecs()) * s.rate / 1.0e6);
    std::lock_guard lock(mutex);
    if (Voice* v = s.voice.get()) {
      const std::int64_t pos = v->originFrame + std::max<std::int64_t>(0, heard - v->streamStart);
      v->heardFrame = std::min(pos, v->readFrame);
    }
  }

  // Hands the server as many samples of `s` as it has room for.
  void push(Stream& s) {
    if (!s.sink || !s.device || s.sink->state() == QAudio::SuspendedState) return;
    const int bytesPerFrame = s.channels * static_cast<int>(sizeof(float));
    const std::int64_t room = s.sink->bytesFree() / bytesPerFrame;
    if (room <= 0) return;
    s.scratch.resize(static_cast<std::size_t>(room * s.channels));
    const std::int64_t frames = produce(s, s.scratch.data(), room);
    if (frames > 0) s.device->write(reinterpret_cast<const char*>(s.scratch.data()), frames * bytesPerFrame);
  }

  // The next samples of `s`, at most `room` frames into `dst`; how many.
  std::int64_t produce(Stream& s, float* dst, std::int64_t room) {
    std::shared_ptr<Voice> finished;
    std::int64_t frames = 0;
    {
      std::lock_guard lock(mutex);
      s.lastPull = uptimeSeconds();
      Voice* v = s.voice.get();
      if (v && !v->exhausted) {
        // While the rest of the file is decoded only its head is there: a
        // voice that reached the head's end (or was moved past it) hands
        // over nothing until the rest comes.
        const AudioSource::View decoded = v->source->view();
        const DecodedAudio& pcm = *decoded.samples;
        frames = std::clamp<std::int64_t>(pcm.frames - v->readFrame, 0, room);
        if (frames > 0) {
          const float gain = std::clamp(v->gain.load(), 0.0f, 1.0f);
          const float* src = pcm.samples.data() + v->readFrame * s.channels;
          const auto count = static_cast<size_t>(frames * s.channels);
          for (size_t i = 0; i < count; ++i) dst[i] = src[i] * gain;
          v->readFrame += frames;
        }
        if (decoded.whole && v->readFrame >= pcm.frames) {
          v->exhausted = true;
          s.idleSince = uptimeSeconds();
          finished = s.voice;
        }
      } else {
        if (s.idleSince < 0) s.idleSince = uptimeSeconds();
        if (s.runFrames < s.startFrames) {
          // A run shorter than the start threshold would never be heard:
          // silence brings it up to the threshold.
          frames = std::min(room, s.startFrames - s.runFrames);
          std::fill(dst, dst + frames * s.channels, 0.0f);
          silenceFramesHandedOver += frames;
        }
        // Beyond that nothing is handed over: what the server holds plays
        // out and the stream runs dry, so a chunk that follows starts as soon
        // as it comes instead of queueing behind silence.
      }
      s.runFrames += frames;
      s.framesWritten += frames;
    }
    if (finished) postFinished(finished);
    return frames;
  }

 private:
  static void onVoiceFinished(Voice& voice);

  QThread thread_;
  QTimer* feeder_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
};

class SinkOutput final : public AudioOutput {
 public:
  explicit SinkOutput(std::shared_ptr<AudioSource> source)
      : AudioOutput(source), voice_(std::make_shared<Voice>()) {
    voice_->source = std::move(source);
    voice_->owner = this;
  }
  ~SinkOutput() override {
    voice_->owner = nullptr;
    voice_->cancelled = true;
    if (exhausted()) {
      SinkEngine::shared().release(voice_);
    } else {
      SinkEngine::shared().detach(voice_);
    }
  }

  double duration() const override { return voice_->source->duration(); }
  double currentTime() const override {
    const int rate = voice_->source->rate();
    return rate > 0 ? static_cast<double>(voice_->heardFrame.load()) / rate : 0.0;
  }
  void setCurrentTime(double seconds) override {
    const double t = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, duration());
    const bool wasPlaying = playing_;
    // What the stream already holds belongs to the old position: drop it.
    SinkEngine::shared().detach(voice_);
    {
      std::lock_guard lock(SinkEngine::shared().mutex);
      voice_->readFrame = std::min<std::int64_t>(static_cast<std::int64_t>(t * voice_->source->rate()),
                                                 voice_->source->frames());
      voice_->heardFrame = voice_->readFrame;
      voice_->exhausted = false;
      voice_->completed = true;
      voice_->movedAfterStall = false;
    }
    voice_->cancelled = false;
    playing_ = false;
    if (wasPlaying) play();
  }
  void setVolume(float volume) override { voice_->gain = std::clamp(volume, 0.0f, 1.0f); }
  float volume() const override { return voice_->gain.load(); }
  bool play() override {
    if (playing_) return true;
    auto& engine = SinkEngine::shared();
    if (exhausted()) {
      // Played through: start again from the top.
      engine.release(voice_);
      std::lock_guard lock(engine.mutex);
      voice_->readFrame = 0;
      voice_->heardFrame = 0;
      voice_->exhausted = false;
      voice_->completed = true;
      voice_->movedAfterStall = false;
    }
    voice_->cancelled = false;
    if (engine.isAttached(voice_)) {
      engine.resume(voice_);
    } else if (!engine.start(voice_)) {
      return false;
    }
    playing_ = true;
    return true;
  }
  void pause() override {
    if (!playing_) return;
    SinkEngine::shared().suspend(voice_);
    playing_ = false;
  }
  void stop() override {
    voice_->cancelled = true;
    SinkEngine::shared().detach(voice_);
    playing_ = false;
  }
  bool isPlaying() const override { return playing_ && !exhausted(); }

  void finished() {
    playing_ = false;
    bool completed;
    {
      std::lock_guard lock(SinkEngine::shared().mutex);
      completed = voice_->completed;
    }
    notifyFinished(completed);
  }

 private:
  bool exhausted() const {
    std::lock_guard lock(SinkEngine::shared().mutex);
    return voice_->exhausted;
  }

  std::shared_ptr<Voice> voice_;
  bool playing_ = false;
};

void SinkEngine::onVoiceFinished(Voice& voice) {
  if (auto* output = static_cast<SinkOutput*>(voice.owner)) output->finished();
}

bool hasOutputDevice() { return !QMediaDevices::defaultAudioOutput().isNull(); }

std::unique_ptr<AudioOutput> openOutput(std::shared_ptr<AudioSource> source, void (*post)(Task)) {
  postToMain = post;
  return std::make_unique<SinkOutput>(std::move(source));
}

std::int64_t silenceFrames() { return silenceFramesHandedOver.load(); }

void setStallAfter(double seconds) { stallAfter = seconds; }

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_audio_sink_calls() {
  static const murla::platform::AudioSinkCalls calls{murla::platform::AudioSinkCalls::kVersion,
                                                     &murla::platform::hasOutputDevice,
                                                     &murla::platform::openOutput,
                                                     &murla::platform::silenceFrames,
                                                     &murla::platform::setStallAfter};
  return &calls;
}
