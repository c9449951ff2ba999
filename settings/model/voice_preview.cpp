/*
 * Carries a preview from the main queue to the synthesis queue and back. play() cancels what is
 * under way, announces loading, then starts a cached sample at once or queues a task that writes
 * the file and posts its result to the main queue. A generation number ties the steps together:
 * cancelling raises it, and an answer or an end of playback carrying an older number changes
 * nothing. Observers hear of each change through Impl::setState.
 */
#include "settings/model/voice_preview.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "speech/engine_holder.h"
#include "speech/speech_engine.h"
#include "speech/speech_worker.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace murla::settings {

namespace fs = std::filesystem;
using State = VoicePreviewController::State;

namespace {

std::shared_ptr<const Log> plog() {
  static const auto log = Log::shared()->child({{"class", "VoicePreviewController"}});
  return log;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

std::optional<std::string> State::voice() const {
  if (kind == Kind::idle) return std::nullopt;
  return voiceId;
}

std::string State::describe() const {
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::loading: return "loading(" + voiceId + ")";
    case Kind::playing: return "playing(" + voiceId + ")";
    case Kind::error: return "error(" + voiceId + ", " + message + ")";
  }
  return "idle";
}

// Held by shared_ptr so that tasks and playback callbacks can keep a weak_ptr: one that arrives
// after the controller is gone finds lock() empty and does nothing. The fields have no lock; they
// belong to the main queue, and play() gives its task copies.
struct VoicePreviewController::Impl : std::enable_shared_from_this<Impl> {
  std::string cacheDir;
  std::shared_ptr<platform::WorkerQueue> synthesis;
  State state;
  Synthesizer synthesizer;
  Player player;
  std::function<SpeechTools()> speechTools;
  std::shared_ptr<speech::SpeechWorker> worker;
  std::map<int, Observer> observers;
  int nextToken = 1;
  // The request now wanted; answers of any other generation are dropped.
  std::uint64_t generation = 0;
  std::stop_source inFlight;
  std::unique_ptr<platform::AudioOutput> output;

  // Stored before anyone is told, so an observer calling state() sees the new value. An observer
  // added during the round first hears of the next change; one removed during it is still called.
  void setState(State next) {
    state = std::move(next);
    const auto copy = observers;  // an observer may unobserve itself
    for (const auto& [token, observer] : copy) observer(state);
  }

  // Leaves the state alone; play() and stop() set it themselves. A stopped stop_source cannot be
  // reset, so a new one takes its place while the old task's token still refers to the old one.
  void cancelInFlight() {
    inFlight.request_stop();
    inFlight = std::stop_source();
    if (output) {
      output->setOnFinished(nullptr);  // a stopped sample reports no end
      output->stop();
      output.reset();
    }
    // Voids answers already posted to the main queue: one posted for request 1 finds generation 2
    // and is dropped, even if its task ended before the stop was requested.
    ++generation;
  }

  void fail(const std::string& voice, const std::string& message) {
    plog()->child({{"method", "fail"}})->warn("preview failed", {{"input", {{"voice", voice}, {"message", message}}}});
    setState(State::error(voice, message));
  }

  void ended(std::uint64_t gen) {
    if (gen != generation) return;  // a newer request owns the state now
    output.reset();
    setState(State::idle());
  }

  void startPlayback(const std::string& path, const std::string& voice, std::uint64_t gen) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The end may be reported from any thread, so it hops to the main queue before ended() touches
    // the state.
    auto onEnd = [weak, gen] {
      platform::postMain([weak, gen] {
        if (auto self = weak.lock()) self->ended(gen);
      });
    };
    if (player) {
      setState(State::playing(voice));
      player(path, onEnd);
      return;
    }
    std::string error;
    auto opened = platform::AudioOutput::open(path, &error);
    if (!opened) {
      fail(voice, shorten(error.empty() ? "could not open the sample" : error));
      return;
    }
    opened->setVolume(1.0f);
    opened->setOnFinished([onEnd](bool) { onEnd(); });
    output = std::move(opened);
    // Started first, so "playing" is said once the sample is really going.
    if (!output->play()) {
      output.reset();
      fail(voice, "could not start the audio output");
      return;
    }
    setState(State::playing(voice));
  }
};

const std::string& VoicePreviewController::defaultCacheDir() {
  static const std::string dir = homeDir() + "/.claude/tts/voice-previews";
  return dir;
}

std::shared_ptr<platform::WorkerQueue> VoicePreviewController::makeSynthesisQueue() {
  return std::make_shared<platform::WorkerQueue>("murla.voice-preview", 3);
}

VoicePreviewController::VoicePreviewController(std::shared_ptr<platform::WorkerQueue> synthesis, std::string cacheDir)
    : impl_(std::make_shared<Impl>()) {
  // play() calls through this pointer without testing it, so a missing queue is refused here.
  if (!synthesis) throw std::invalid_argument("the preview's synthesis queue is not set");
  impl_->synthesis = std::move(synthesis);
  impl_->cacheDir = std::move(cacheDir);
  (void)files::makeFolders(impl_->cacheDir);  // a failure shows as a synthesis error later
}

// Silences the audio and asks the task to stop without waiting for it; observers are not told.
VoicePreviewController::~VoicePreviewController() { impl_->cancelInFlight(); }

const State& VoicePreviewController::state() const { return impl_->state; }
const std::string& VoicePreviewController::cacheDir() const { return impl_->cacheDir; }
void VoicePreviewController::setSynthesizer(Synthesizer hook) { impl_->synthesizer = std::move(hook); }
void VoicePreviewController::setPlayer(Player hook) { impl_->player = std::move(hook); }
void VoicePreviewController::setSpeechTools(std::function<SpeechTools()> hook) {
  impl_->speechTools = std::move(hook);
}
void VoicePreviewController::setWorker(std::shared_ptr<speech::SpeechWorker> worker) {
  impl_->worker = std::move(worker);
}

// Tokens rise from 1 and, as the map's keys, also set the order of calls: first registered, first
// told. The current state is not reported on registering.
int VoicePreviewController::observe(Observer observer) {
  const int token = impl_->nextToken++;
  impl_->observers.emplace(token, std::move(observer));
  return token;
}

void VoicePreviewController::unobserve(int token) { impl_->observers.erase(token); }

bool VoicePreviewController::isValidVoiceId(std::string_view voice) {
  if (voice.empty() || voice.size() > 64) return false;
  for (char c : voice) {
    // Plain ASCII ranges, so the locale has no say and each byte of a multi-byte character is
    // refused. With '.' and '/' out too, an id such as "../x" cannot leave the cache folder.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> VoicePreviewController::cachePath(const std::string& dir, std::string_view voice,
                                                              double speed) {
  if (!isValidVoiceId(voice)) return std::nullopt;
  char speedText[32];
  std::snprintf(speedText, sizeof speedText, "%.2f", speed);  // "C" locale: always a full stop
  return dir + "/" + std::string(voice) + "@" + speedText + ".wav";
}

bool VoicePreviewController::isCachedPreviewValid(const std::string& path) {
  // A shorter file fails on its size before the comparisons. Bytes 4 to 7, the RIFF size field,
  // are not looked at.
  auto head = files::readRange(path, 0, 12);
  if (!head || head->size() < 12) return false;
  return head->compare(0, 4, "RIFF") == 0 && head->compare(8, 4, "WAVE") == 0;
}

std::string VoicePreviewController::shorten(std::string text) {
  // Counted in graphemes, so an accented letter or an emoji is not cut in two. A text of 80 stays
  // whole; one of 81 becomes 77 plus the ellipsis, 78 in all.
  if (text::graphemeCount(text) <= 80) return text;
  return text::graphemePrefix(text, 77) + "\u2026";
}

std::string VoicePreviewController::shortError(const std::exception& error) {
  if (const auto* synth = dynamic_cast<const speech::SynthError*>(&error)) {
    if (synth->kind() == speech::SynthError::Kind::synthesisFailed) return shorten(synth->payload());
    return shorten(synth->errorDescription());
  }
  const std::string what = error.what();
  return shorten(what.empty() ? "preview failed" : what);
}

void VoicePreviewController::runDefaultSynth(const std::string& voice, double speed, const std::string& path,
                                             speech::SpeechWorker* worker) {
  // Tested left to right: no worker, one that is not ready, or one that reports failure each fall
  // through to the fresh engine, which writes to the same path.
  if (worker && worker->readyNow() && worker->synthCombinedToFile(std::string(fixtureLine), voice, speed, path)) return;
  const speech::VoiceID id(speech::VoiceID::Namespace::kokoro, voice);
  auto engine = speech::EngineHolder::freshEngine(id);
  try {
    engine->synthesize(std::string(fixtureLine), speech::SpeechConfig(id, speed, 100),
                       speech::SynthesisSink::file(path), speech::Chunking::combined, [](const speech::SynthChunk&) {});
  } catch (const speech::SynthError& error) {
    // As a runtime_error this passes play()'s SynthError handler by and reaches shortError(),
    // which keeps its 60 characters whole. Other kinds are rethrown with their type intact, which
    // that handler needs.
    if (error.kind() == speech::SynthError::Kind::unavailable) throw std::runtime_error(std::string(notReadyMessage));
    throw;
  }
}

void VoicePreviewController::play(const std::string& voice, double speed) {
  MURLA_ASSERT_MAIN_THREAD();
  plog()->child({{"method", "play"}})->info("preview start", {{"input", {{"voice", voice}, {"speed", speed}}}});
  Impl& impl = *impl_;
  // Comes first because it raises the generation: gen must be read afterwards, or this request's
  // own answer would be dropped. On a new controller the first play() gets 1, the next 2.
  impl.cancelInFlight();
  const std::uint64_t gen = impl.generation;
  impl.setState(State::loading(voice));
  const auto path = cachePath(impl.cacheDir, voice, speed);
  if (!path) {
    impl.fail(voice, "Unknown voice id");
    return;
  }
  // A cached sample starts at once: its 12-byte header is read here rather
  // than after two hops through the synthesis queue.
  if (isCachedPreviewValid(*path)) {
    impl.startPlayback(*path, voice, gen);
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  std::stop_token stop = impl.inFlight.get_token();
  // Copied on the main queue, since a setter may replace the hooks while the task runs elsewhere.
  // The shared_ptr also keeps the worker alive for the raw pointer given to runDefaultSynth().
  Synthesizer hook = impl.synthesizer;
  std::function<SpeechTools()> tools = impl.speechTools ? impl.speechTools : [] { return SpeechTools::find(); };
  std::shared_ptr<speech::SpeechWorker> worker = impl.worker;
  // The task holds the queue too: a controller gone meanwhile never waits
  // for the synthesis under way.
  impl.synthesis->async([synthesis = impl.synthesis, weak, hook, tools, worker, voice, speed, gen, stop, file = *path] {
    std::optional<std::string> failure;
    // Tested again, as an earlier request for the same voice and speed may have finished the file
    // while this one waited.
    if (!isCachedPreviewValid(file)) {
      std::error_code ec;
      fs::remove(file, ec);
      // Written under a name of its own and renamed whole, so a reader never
      // sees half a sample and two requests never write into one file.
      const std::string part = file + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(gen);
      try {
        if (hook) {
          hook(voice, speed, part, stop);
        } else {
          runDefaultSynth(voice, speed, part, worker.get());
        }
        if (fs::exists(part, ec)) fs::rename(part, file, ec);
        if (ec) failure = shorten("could not keep the sample: " + ec.message());
      } catch (const speech::SynthError& error) {
        if (error.kind() == speech::SynthError::Kind::synthesisFailed) {
          // The engine's own line (a shell's words, cut anywhere) is for the
          // log; the user reads the step that mends its cause.
          plog()->warn("preview synthesis failed", {{"input", {{"voice", voice}}}, {"cause", error.payload()}});
          failure = speechFailureStep(tools(), retryStep);
        } else {
          failure = shortError(error);
        }
      } catch (const std::exception& error) {
        failure = shortError(error);
      } catch (...) {
        failure = "preview failed";
      }
      // Clears what a failed synthesis left behind; after a successful rename nothing has this
      // name any more.
      fs::remove(part, ec);
    }
    // Only saves a needless post: a cancel can still come after this test, so the generation is
    // compared again on the main queue. A finished file stays in the cache for a later request.
    if (stop.stop_requested()) return;
    platform::postMain([weak, gen, voice, file, failure] {
      auto self = weak.lock();
      if (!self || gen != self->generation) return;
      if (failure) {
        self->fail(voice, *failure);
      } else {
        self->startPlayback(file, voice, gen);
      }
    });
  });
}

// Also clears a shown error. Idle is set even when nothing was running, so observers are called
// each time.
void VoicePreviewController::stop() {
  MURLA_ASSERT_MAIN_THREAD();
  plog()->child({{"method", "stop"}})->info("preview stop");
  impl_->cancelInFlight();
  impl_->setState(State::idle());
}

}  // namespace murla::settings
