// The sound server's side of AudioOutput: decoded samples pushed into
// PulseAudio streams (PipeWire answers the same protocol) from an audio
// thread of its own. A module of its own, loaded by platform/audio_output.cpp
// when the first output needs a sound server, so that the sound server's
// client costs a start nothing.
//
// The module talks to the server through libpulse itself rather than through
// Qt Multimedia: Qt's connection tries to come back once, three seconds after
// the server went away, and stays down for the rest of the run when the
// server was not back by then (a restart, a Bluetooth switch); every later
// chunk then failed. Here a connection that has failed is made anew when the
// next stream is opened, and a voice whose stream broke moves to a fresh one
// where it left off.

#include "platform/audio_output.h"
#include "platform/audio_sink_calls.h"
#include "platform/dispatch.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace murla::platform {

namespace {

// ---------------------------------------------------------------- the sound server

constexpr Millis kServerPatience{2000};  // for a connection, a stream or a request to be answered

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Waits on `loop` (whose lock the caller holds) until `done` holds or
// `timeout` has passed; whether it held.
bool waitOn(pa_threaded_mainloop* loop, Millis timeout, const std::function<bool()>& done) {
  if (done()) return true;
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  } alarm{loop, false};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = true;
        signalLoop(a->loop);
      },
      &alarm);
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop);
  api->time_free(event);
  return done();
}

// One connection to the sound server on a libpulse main loop thread, made
// (again) whenever a stream is wanted and the last one has failed.
class ServerLink {
 public:
  static ServerLink& shared() {
    static auto* link = new ServerLink();  // used until exit
    return *link;
  }
  pa_threaded_mainloop* loop() const { return loop_; }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }

  // A connected context, connecting first when there is none or the last
  // one failed; null with the reason. The loop's lock is held by the caller.
  pa_context* ready(std::string* why) {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    drop();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Murla");
    if (!context_) {
      *why = "the sound server's client could not be set up";
      return nullptr;
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    // Never start a server of our own: one that is not running is reported.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      *why = "the sound server cannot be reached: " + std::string(pa_strerror(pa_context_errno(context_)));
      drop();
      return nullptr;
    }
    const bool settled = waitOn(loop_, kServerPatience, [this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      *why = settled ? "the sound server cannot be reached: " + std::string(pa_strerror(pa_context_errno(context_)))
                     : "the sound server did not answer";
      drop();
      return nullptr;
    }
    return context_;
  }

 private:
  ServerLink() : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(loop_, "murla.pulse");
    pa_threaded_mainloop_start(loop_);
  }
  void drop() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

class LinkLock {
 public:
  LinkLock() { ServerLink::shared().lock(); }
  ~LinkLock() { ServerLink::shared().unlock(); }
  LinkLock(const LinkLock&) = delete;
  LinkLock& operator=(const LinkLock&) = delete;
};

// One playback stream of float samples on the server's default output.
class PulseStream {
 public:
  // Null with the reason when the server cannot be reached or refuses.
  static std::unique_ptr<PulseStream> open(int rate, int channels, double bufferSeconds, std::string* why) {
    ServerLink& link = ServerLink::shared();
    LinkLock lock;
    pa_context* context = link.ready(why);
    if (!context) return nullptr;
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
    pa_channel_map map{};
    if (!pa_sample_spec_valid(&sampleFormat) || !pa_channel_map_init_auto(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT)) {
      *why = "the sound server does not take " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
             " channels";
      return nullptr;
    }
    pa_stream* stream = pa_stream_new(context, "Murla", &sampleFormat, &map);
    if (!stream) {
      *why = "the sound server refused a stream: " + std::string(pa_strerror(pa_context_errno(context)));
      return nullptr;
    }
    auto out = std::unique_ptr<PulseStream>(new PulseStream(stream));
    // A stream breaks with its server; what pa_context_errno says is taken
    // then, before later calls on the dead stream overwrite it.
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* data) {
          auto* self = static_cast<PulseStream*>(data);
          if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && self->error_ == 0)
            self->error_ = pa_context_errno(pa_stream_get_context(s));
          signalLoop(ServerLink::shared().loop());
        },
        out.get());
    // The server holds about `bufferSeconds`; it starts playing once it
    // holds that much (prebuf defaults to the target length).
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(bufferSeconds * PA_USEC_PER_SEC), &sampleFormat));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      *why = "the sound server refused a stream: " + std::string(pa_strerror(pa_context_errno(context)));
      return nullptr;
    }
    const bool settled = waitOn(link.loop(), kServerPatience, [stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      *why = settled ? "the sound server refused a stream: " + std::string(pa_strerror(pa_context_errno(context)))
                     : "the sound server did not open a stream";
      return nullptr;
    }
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream);
    out->startBytes_ = got ? static_cast<std::int64_t>(std::min(got->prebuf, got->tlength)) : 0;
    return out;
  }

  ~PulseStream() {
    LinkLock lock;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Whether the stream and the server behind it still work.
  bool usable() const {
    LinkLock lock;
    return pa_stream_get_state(stream_) == PA_STREAM_READY &&
           pa_context_get_state(pa_stream_get_context(stream_)) == PA_CONTEXT_READY;
  }
  // Why it broke, once it has.
  std::string failure() const {
    LinkLock lock;
    const int error = error_ != 0 ? error_ : pa_context_errno(pa_stream_get_context(stream_));
    return pa_strerror(error);
  }

  std::int64_t startBytes() const { return startBytes_; }
  bool corked() const { return corked_; }

  std::int64_t writableBytes() {
    LinkLock lock;
    const std::size_t room = pa_stream_writable_size(stream_);
    return room == static_cast<std::size_t>(-1) ? 0 : static_cast<std::int64_t>(room);
  }
  void write(const void* bytes, std::size_t count) {
    LinkLock lock;
    pa_stream_write(stream_, bytes, count, nullptr, 0, PA_SEEK_RELATIVE);
  }
  // Microseconds the listener has heard; never goes back.
  std::int64_t heardMicros() {
    LinkLock lock;
    pa_usec_t now = 0;
    if (pa_stream_get_time(stream_, &now) == 0) heard_ = std::max(heard_, static_cast<std::int64_t>(now));
    return heard_;
  }
  // Corks (pauses) or uncorks the stream; uncorking starts it at once, even
  // below the start threshold.
  void setCorked(bool corked) {
    LinkLock lock;
    corked_ = corked;
    ServerLink& link = ServerLink::shared();
    const auto await = [&](pa_operation* op) {
      if (!op) return;
      waitOn(link.loop(), kServerPatience, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
      pa_operation_unref(op);
    };
    const auto done = [](pa_stream*, int, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); };
    await(pa_stream_cork(stream_, corked ? 1 : 0, done, link.loop()));
    if (!corked) await(pa_stream_trigger(stream_, done, link.loop()));
  }

 private:
  explicit PulseStream(pa_stream* stream) : stream_(stream) {}

  pa_stream* stream_;
  std::int64_t startBytes_ = 0;
  std::int64_t heard_ = 0;
  bool corked_ = false;
  int error_ = 0;  // the server's error when the stream broke (under the loop's lock)
};

// ---------------------------------------------------------------- sink engine

// One output's playing state, shared by the main thread and the audio thread
// (every field below the source is guarded by the engine's mutex, except the
// atomics the main thread polls).
struct Voice {
  std::shared_ptr<AudioSource> source;
  std::atomic<float> gain{1.0f};
  std::atomic<std::int64_t> heardFrame{0};  // position the listener has reached
  // Uptime when heardFrame was last read from a running clock, -1 while it
  // stands still (paused, moved, not yet started); under the engine's mutex.
  // Between readings the position is carried forward at the voice's rate, so
  // the audio thread need not wake often to keep it fresh.
  double heardAt = -1;
  bool held = false;  // paused or moved by its owner: not carried forward until played again
  std::int64_t readFrame = 0;               // next frame to hand to the stream
  std::int64_t originFrame = 0;             // frame written at streamStart
  std::int64_t streamStart = 0;             // stream frame where originFrame was written
  bool exhausted = false;                   // every frame handed over
  std::atomic<bool> cancelled{false};       // stopped or destroyed: no finish callback
  bool movedAfterStall = false;             // already given a fresh stream once
  bool completed = true;                    // played out, rather than given up
  std::string why;                          // given up: why
  AudioOutput* owner = nullptr;             // main thread only
};

constexpr double kStreamBufferSeconds = 0.25;  // what the sound server holds
// Seconds between top-ups of the stream and readings of its clock: a third
// of what the server holds, and rare enough that the thread mostly sleeps.
// Pause, skip and stop do not wait for it: they reach the thread at once.
constexpr double kFeedInterval = 0.08;
constexpr double kRetireAfter = 1.5;           // idle stream lifetime after its last sample
constexpr double kRetryEvery = 0.25;           // seconds between tries for a server that went away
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

  // These hand the work to the audio thread and return at once: the main
  // queue never waits for the sound server (a stream can take tens of
  // milliseconds to open). The audio thread runs them in the order given.
  //
  // Starts or resumes the voice, from the top when it had played through;
  // `settled` comes on the main queue once its stream is open (true) or
  // could not be had (false, the reason in the voice's `why`), unless the
  // voice was stopped or destroyed by then.
  void play(const std::shared_ptr<Voice>& voice, std::function<void(bool)> settled) {
    post([this, voice, settled = std::move(settled)]() mutable {
      if (voice->cancelled) return;  // stopped or destroyed before its turn
      // Told before the first samples go out, so that the answer comes
      // ahead of the end of a voice short enough to be handed over at once.
      std::weak_ptr<Voice> weak = voice;
      const auto tell = [&](bool ok) {
        postMain([weak, ok, settled] {
          auto v = weak.lock();
          if (!v || v->cancelled || !v->owner) return;
          settled(ok);
        });
      };
      if (Stream* s = streamOf(voice); s && !voiceExhausted(*voice)) {
        tell(true);
        s->paused = false;
        if (s->pulse && s->pulse->corked()) s->pulse->setCorked(false);
        return;
      }
      restartIfPlayedThrough(voice);
      std::string why;
      if (!attach(voice, &why, [&] { tell(true); })) {
        {
          std::lock_guard lock(mutex);
          giveUp(*voice, why);
        }
        tell(false);
      }
    });
  }
  void suspend(const std::shared_ptr<Voice>& voice) {
    post([this, voice] {
      Stream* s = streamOf(voice);
      if (!s) return;
      s->paused = true;
      if (s->pulse) s->pulse->setCorked(true);
    });
  }
  // Paused or moved: the position stands where it was last read until the
  // voice is played again.
  void holdPosition(Voice& voice, bool held) {
    std::lock_guard lock(mutex);
    voice.held = held;
    voice.heardAt = -1;
  }
  // What the listener has heard by now: the last reading carried forward
  // while the clock runs, never past what was handed over, and not further
  // than a late reading could explain.
  std::int64_t heardNow(const Voice& voice, int rate) {
    std::lock_guard lock(mutex);
    const std::int64_t heard = voice.heardFrame.load();
    if (voice.held || voice.heardAt < 0 || rate <= 0) return heard;
    const double ahead = std::clamp(uptimeSeconds() - voice.heardAt, 0.0, 2 * kFeedInterval);
    return std::max(heard, std::min(voice.readFrame, heard + static_cast<std::int64_t>(ahead * rate)));
  }
  // Moves the voice to `frame`: what its stream already holds belongs to
  // the old position and goes with the stream.
  void seek(const std::shared_ptr<Voice>& voice, std::int64_t frame) {
    post([this, voice, frame] {
      detachNow(voice);
      std::lock_guard lock(mutex);
      voice->readFrame = frame;
      voice->heardFrame = frame;
      voice->heardAt = -1;
      voice->exhausted = false;
      voice->completed = true;
      voice->movedAfterStall = false;
    });
  }
  // Cuts the voice off: its stream (and what it still holds) goes away.
  void detach(const std::shared_ptr<Voice>& voice) {
    post([this, voice] { detachNow(voice); });
  }
  // The output is gone: a voice that handed everything over lets its stream
  // go on with its tail; one cut short takes its stream along.
  void retire(const std::shared_ptr<Voice>& voice) {
    post([this, voice] {
      if (voiceExhausted(*voice)) {
        releaseNow(voice);
      } else {
        detachNow(voice);
      }
    });
  }

  // While held, the audio thread waits before it opens a server stream (a
  // test's way to act while an open is under way). Never held for long: a
  // bound keeps a forgotten hold from stopping playback for good.
  static void holdOpens(bool held) {
    OpenGate& gate = openGate();
    {
      std::lock_guard lock(gate.mutex);
      gate.held = held;
    }
    gate.changed.notify_all();
  }

  std::mutex mutex;

 private:
  // Samples are pushed into the stream as the server makes room: at once
  // when a voice is attached, then on every feed. A stream whose server went
  // away keeps its voice without a server stream (`pulse` null) while a new
  // one is tried.
  struct Stream {
    int rate = 0;
    int channels = 0;
    std::unique_ptr<PulseStream> pulse;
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
    bool paused = false;      // its voice is paused (a new server stream starts corked then)
    double brokenSince = -1;  // uptime when its server stream broke (pulse is null then)
    double nextTry = 0;       // uptime of the next try for a new server stream
    std::string brokenWhy;    // why it broke
  };

  // The feeder is made here and moves with the engine, so that making the
  // engine never waits for the audio thread to come up.
  SinkEngine() {
    feeder_ = new QTimer(this);
    feeder_->setTimerType(Qt::PreciseTimer);
    feeder_->setInterval(static_cast<int>(kFeedInterval * 1000));
    QObject::connect(feeder_, &QTimer::timeout, this, [this] { feed(); });
    thread_.setObjectName("murla.audio");
    moveToThread(&thread_);
    thread_.start(QThread::TimeCriticalPriority);
    // Made on the thread that loaded the module, which may end while idle:
    // the thread's own object belongs to the main thread, which outlives it.
    if (QCoreApplication* app = QCoreApplication::instance()) thread_.moveToThread(app->thread());
  }

  template <typename F>
  void post(F&& f) {
    QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
  }

  struct OpenGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
  };
  static OpenGate& openGate() {
    static auto* gate = new OpenGate();  // used until exit
    return *gate;
  }
  static void passOpenGate() {
    OpenGate& gate = openGate();
    std::unique_lock lock(gate.mutex);
    gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return !gate.held; });
  }

  bool voiceExhausted(const Voice& voice) {
    std::lock_guard lock(mutex);
    return voice.exhausted;
  }

  // A voice that played through starts again from the top: the stream that
  // carries its tail lets it go first.
  void restartIfPlayedThrough(const std::shared_ptr<Voice>& voice) {
    if (!voiceExhausted(*voice)) return;
    releaseNow(voice);
    std::lock_guard lock(mutex);
    voice->readFrame = 0;
    voice->heardFrame = 0;
    voice->heardAt = -1;
    voice->exhausted = false;
    voice->completed = true;
    voice->movedAfterStall = false;
    voice->why.clear();
  }

  void detachNow(const std::shared_ptr<Voice>& voice) {
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s->voice == voice; });
    if (it == streams_.end()) return;
    std::unique_ptr<Stream> leaving = std::move(*it);
    streams_.erase(it);
    closeStream(*leaving);  // with the list in order again: see feed()
  }
  void releaseNow(const std::shared_ptr<Voice>& voice) {
    std::lock_guard lock(mutex);
    for (auto& s : streams_) {
      if (s->voice == voice) s->voice.reset();
    }
  }

  Stream* streamOf(const std::shared_ptr<Voice>& voice) {
    for (auto& s : streams_) {
      if (s->voice == voice) return s.get();
    }
    return nullptr;
  }

  // `ready` is called once the voice has its stream, before its first
  // samples are handed over.
  bool attach(const std::shared_ptr<Voice>& voice, std::string* why, const std::function<void()>& ready) {
    const AudioSource& pcm = *voice->source;
    Stream* target = streamOf(voice);
    if (target && !target->pulse) {  // waits for its server to come back
      ready();
      return true;
    }
    if (!target) {
      // Follow on in a stream of the same format whose last voice has handed
      // over everything: the new samples join its tail without a gap.
      for (auto& s : streams_) {
        const bool open = s->pulse && !s->pulse->corked() && s->pulse->usable();
        std::lock_guard lock(mutex);
        if (s->rate == pcm.rate() && s->channels == pcm.channels() && open && (!s->voice || s->voice->exhausted)) {
          target = s.get();
          break;
        }
      }
    }
    if (!target) {
      auto stream = openStream(pcm.rate(), pcm.channels(), why);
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
      voice->heardAt = -1;
      target->idleSince = -1;
      target->lastPull = uptimeSeconds();
    }
    ready();
    if (target->pulse->corked()) target->pulse->setCorked(false);
    push(*target);
    if (!feeder_->isActive()) feeder_->start();
    return true;
  }

  std::unique_ptr<Stream> openStream(int rate, int channels, std::string* why) {
    passOpenGate();
    auto stream = std::make_unique<Stream>();
    stream->rate = rate;
    stream->channels = channels;
    if (!connect(*stream, why)) return nullptr;
    return stream;
  }

  // Gives `s` a new server stream; false, with the reason, when none can be had.
  bool connect(Stream& s, std::string* why) {
    s.pulse = PulseStream::open(s.rate, s.channels, kStreamBufferSeconds, why);
    if (!s.pulse) return false;
    s.lastPull = uptimeSeconds();
    s.startFrames = s.pulse->startBytes() / (s.channels * static_cast<std::int64_t>(sizeof(float)));
    if (s.paused) s.pulse->setCorked(true);
    return true;
  }

  void closeStream(Stream& s) { s.pulse.reset(); }

  // Stopping or destroying a sink, and starting one, can run Qt's event loop
  // on this thread, and with it other calls into the engine (a release, a
  // detach) that walk the stream list. So the list is put in order first,
  // with no walk of it under way, and only then are the streams that leave
  // it replaced, stopped and destroyed.
  void feed() {
    std::vector<std::unique_ptr<Stream>> stalled, broken, leaving;
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& s = **it;
      push(s);
      updateHeard(s);
      bool retire;
      {
        std::lock_guard lock(mutex);
        retire = s.idleSince >= 0 && uptimeSeconds() - s.idleSince > kRetireAfter;
      }
      const bool lost = !retire && (!s.pulse || !s.pulse->usable());
      const bool stuck = !retire && !lost && isStalled(s);
      if (retire || stuck || lost) {
        (stuck ? stalled : lost ? broken : leaving).push_back(std::move(*it));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& stuck : stalled) {
      if (auto fresh = recoverStalled(*stuck)) streams_.push_back(std::move(fresh));
      leaving.push_back(std::move(stuck));
    }
    for (auto& lost : broken) {
      if (recoverBroken(*lost)) {
        streams_.push_back(std::move(lost));
      } else {
        leaving.push_back(std::move(lost));
      }
    }
    if (streams_.empty()) feeder_->stop();  // idle costs nothing
    for (auto& s : leaving) closeStream(*s);
    leaving.clear();
  }

  bool isStalled(Stream& s) {
    if (!s.pulse || s.pulse->corked()) return false;  // paused on purpose, or waiting for its server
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
    std::string why;
    if (!voice->movedAfterStall) fresh = openStream(stuck.rate, stuck.channels, &why);
    std::lock_guard lock(mutex);
    if (fresh) {
      voice->movedAfterStall = true;
      voice->originFrame = voice->readFrame;
      voice->streamStart = 0;
      fresh->voice = std::move(voice);
      return fresh;
    }
    giveUp(*voice, voice->movedAfterStall ? "the sound server stopped taking samples twice"
                                          : "the sound server stopped taking samples, and " + why);
    postFinished(voice);
    return nullptr;  // a stopped stream is no use to the next voice either
  }

  void giveUp(Voice& voice, std::string why) {
    voice.exhausted = true;
    voice.completed = false;
    voice.why = std::move(why);
  }

  // A stream whose server went away (a restart, a device that left): its
  // voice goes on in a new server stream where it left off, as soon as one
  // can be had, trying for as long as a stall is waited for; then the voice
  // is given up, so whoever waits for its end hears of it. False when the
  // stream is done with (no voice left to carry on, or given up).
  bool recoverBroken(Stream& s) {
    const double now = uptimeSeconds();
    if (s.pulse) {
      s.brokenWhy = s.pulse->failure();
      s.pulse.reset();
      s.brokenSince = now;
      s.nextTry = now;
    }
    std::shared_ptr<Voice> voice;
    {
      std::lock_guard lock(mutex);
      voice = s.voice;
      if (!voice || voice->exhausted) return false;  // its tail is lost with the server
    }
    if (now < s.nextTry) return true;
    std::string why;
    if (connect(s, &why)) {
      std::lock_guard lock(mutex);
      // What the dead stream held was never heard: it is handed over again.
      voice->readFrame = std::min(voice->readFrame, voice->heardFrame.load());
      voice->originFrame = voice->readFrame;
      voice->streamStart = 0;
      s.framesWritten = 0;
      s.runFrames = 0;
      s.brokenSince = -1;
      return true;
    }
    if (now - s.brokenSince < stallAfter.load()) {
      s.nextTry = now + kRetryEvery;
      return true;
    }
    {
      std::lock_guard lock(mutex);
      giveUp(*voice, "the sound server went away (" + s.brokenWhy + ") and " + why);
      s.voice.reset();
    }
    postFinished(voice);
    return false;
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
    if (!s.pulse) return;
    const auto heard = static_cast<std::int64_t>(static_cast<double>(s.pulse->heardMicros()) * s.rate / 1.0e6);
    const bool running = !s.pulse->corked();
    const double now = uptimeSeconds();
    std::lock_guard lock(mutex);
    if (Voice* v = s.voice.get()) {
      const std::int64_t pos =
          std::min(v->originFrame + std::max<std::int64_t>(0, heard - v->streamStart), v->readFrame);
      // Only a clock seen moving is carried forward between readings.
      v->heardAt = running && !v->held && pos > v->heardFrame.load() ? now : -1;
      v->heardFrame = pos;
    }
  }

  // Hands the server as many samples of `s` as it has room for.
  void push(Stream& s) {
    if (!s.pulse || s.pulse->corked()) return;
    const int bytesPerFrame = s.channels * static_cast<int>(sizeof(float));
    const std::int64_t room = s.pulse->writableBytes() / bytesPerFrame;
    if (room <= 0) return;
    s.scratch.resize(static_cast<std::size_t>(room * s.channels));
    const std::int64_t frames = produce(s, s.scratch.data(), room);
    if (frames > 0) s.pulse->write(s.scratch.data(), static_cast<std::size_t>(frames * bytesPerFrame));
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
      : AudioOutput(source), voice_(std::make_shared<Voice>()), alive_(std::make_shared<bool>(true)) {
    voice_->source = std::move(source);
    voice_->owner = this;
  }
  ~SinkOutput() override {
    voice_->owner = nullptr;
    voice_->cancelled = true;
    SinkEngine::shared().retire(voice_);
  }

  double duration() const override { return voice_->source->duration(); }
  double currentTime() const override {
    const int rate = voice_->source->rate();
    return rate > 0 ? static_cast<double>(SinkEngine::shared().heardNow(*voice_, rate)) / rate : 0.0;
  }
  void setCurrentTime(double seconds) override {
    const double t = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, duration());
    const bool wasPlaying = playing_;
    const std::int64_t frame =
        std::min<std::int64_t>(static_cast<std::int64_t>(t * voice_->source->rate()), voice_->source->frames());
    // Read back at once; the audio thread sets it again as it moves the voice.
    SinkEngine::shared().holdPosition(*voice_, true);
    voice_->heardFrame = frame;
    SinkEngine::shared().seek(voice_, frame);
    voice_->cancelled = false;
    playing_ = false;
    if (wasPlaying) play();
  }
  void setVolume(float volume) override { voice_->gain = std::clamp(volume, 0.0f, 1.0f); }
  float volume() const override { return voice_->gain.load(); }
  // Returns before the stream is open; started() hears how that went.
  bool play() override {
    if (playing_) return true;
    voice_->cancelled = false;
    error_.clear();
    playing_ = true;
    SinkEngine::shared().holdPosition(*voice_, false);
    // Only the latest play() is answered: one stopped, paused or moved
    // before its stream opened has been overtaken.
    SinkEngine::shared().play(voice_, [this, play = ++plays_](bool ok) {
      if (play == plays_) started(ok);
    });
    return true;
  }
  bool startsLater() const override { return true; }
  std::string playError() const override { return error_; }
  void pause() override {
    if (!playing_) return;
    SinkEngine::shared().holdPosition(*voice_, true);
    SinkEngine::shared().suspend(voice_);
    ++plays_;
    playing_ = false;
  }
  void stop() override {
    voice_->cancelled = true;
    SinkEngine::shared().holdPosition(*voice_, true);
    SinkEngine::shared().detach(voice_);
    ++plays_;
    playing_ = false;
  }
  bool isPlaying() const override { return playing_ && !exhausted(); }

  void finished() {
    playing_ = false;
    bool completed;
    {
      std::lock_guard lock(SinkEngine::shared().mutex);
      completed = voice_->completed;
      if (!completed) error_ = voice_->why;
    }
    notifyFinished(completed);
  }

 private:
  // The audio thread's answer to play(): a voice that got no stream ends
  // there, unsuccessfully, as one given up later does.
  void started(bool ok) {
    if (!ok) {
      playing_ = false;
      voice_->cancelled = true;  // one end per play-through
      std::lock_guard lock(SinkEngine::shared().mutex);
      error_ = voice_->why;
    }
    std::weak_ptr<bool> alive = alive_;
    notifyStarted(ok);  // the handler may destroy this output
    if (!ok && alive.lock()) notifyFinished(false);
  }

  bool exhausted() const {
    std::lock_guard lock(SinkEngine::shared().mutex);
    return voice_->exhausted;
  }

  std::shared_ptr<Voice> voice_;
  std::shared_ptr<bool> alive_;  // held weakly while a handler runs
  bool playing_ = false;
  std::uint64_t plays_ = 0;  // play() calls so far
  std::string error_;  // why the last start failed, or why the voice was given up
};

void SinkEngine::onVoiceFinished(Voice& voice) {
  if (auto* output = static_cast<SinkOutput*>(voice.owner)) output->finished();
}

std::unique_ptr<AudioOutput> openOutput(std::shared_ptr<AudioSource> source, void (*post)(Task)) {
  postToMain = post;
  return std::make_unique<SinkOutput>(std::move(source));
}

std::int64_t silenceFrames() { return silenceFramesHandedOver.load(); }

void setStallAfter(double seconds) { stallAfter = seconds; }

void holdStreamOpens(bool held) { SinkEngine::holdOpens(held); }

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_audio_sink_calls() {
  // The audio thread is made with the module, on the thread that loads it:
  // never the main thread, which makes no thread (making one waits on the
  // dynamic loader while any other thread loads a library).
  (void)murla::platform::SinkEngine::shared();
  static const murla::platform::AudioSinkCalls calls{murla::platform::AudioSinkCalls::kVersion,
                                                     &murla::platform::openOutput,
                                                     &murla::platform::silenceFrames,
                                                     &murla::platform::setStallAfter,
                                                     &murla::platform::holdStreamOpens};
  return &calls;
}
