/*
 * Turns text into speech on request. SpeakSelection passes what its callers, the hot key and the
 * session bus ask for to one pipeline, which is given KokoroSpeakPlayback as its playback. That
 * sink synthesizes on a worker queue, into a file reserved for each request, and reports through
 * done: nothing on success, otherwise the reason.
 */
#include "app/composition/speak_selection.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "dictation/model/speak_hotkey_controller.h"
#include "dictation/model/speak_pipeline.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/speak_bus.h"
#include "ports/defaults_store.h"
#include "speech/kokoro_process_engine.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <unistd.h>

namespace murla::app {

namespace {

// Side by side requests: more than anyone asks for at once.
constexpr int kSynthesisThreads = 4;

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

KokoroSpeakPlayback::KokoroSpeakPlayback(std::string socketPath)
    : socketPath_(std::move(socketPath)),
      queue_(std::make_unique<platform::WorkerQueue>("speak-synthesis", kSynthesisThreads)) {}

// Defaulted here, where WorkerQueue is a complete type; the header only declares it.
KokoroSpeakPlayback::~KokoroSpeakPlayback() = default;

std::optional<std::string> KokoroSpeakPlayback::reserveOutputFile() {
  static std::atomic<std::int64_t> last{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::int64_t ms = nowMs();
    std::int64_t seen = last.load();
    do {
      // A failed exchange reloads seen, so ms is tested again. With last at 1000 and two threads
      // both reading 1000 from the clock, one takes 1001 and the other, now seeing 1001, takes
      // 1002. A clock set back is covered the same way.
      if (ms <= seen) ms = seen + 1;
    } while (!last.compare_exchange_weak(seen, ms));
    const std::string path =
        platform::tempDir() + "tts-speak-" + std::to_string(::getpid()) + "-" + std::to_string(ms) + ".wav";
    const Status made = files::createNew(path, "", 0600);
    if (made) return path;
    // A taken name is worth another try, since the next ms is higher; other errors end the
    // attempts.
    if (made.code() != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void KokoroSpeakPlayback::play(const std::string& text, std::function<void(std::optional<std::string>)> done) {
  // The task holds copies and not this; done is called on the worker's thread.
  queue_->async([socket = socketPath_, text, done = std::move(done)] {
    // Read for each request, so a changed voice or speed applies from the next one.
    const ServiceState state = ServiceState::read();
    const std::optional<std::string> out = reserveOutputFile();
    if (!out) {
      done("couldn't create the output file in " + platform::tempDir());
      return;
    }
    // One engine per request: the streaming context belongs to a single text, and several requests
    // may run side by side.
    speech::KokoroProcessEngine engine;
    engine.setStreamingContext(speech::KokoroStreamingContext{socket, "nowplaying", state.volume, state.captions, text});
    const speech::SpeechConfig config(speech::VoiceID(speech::VoiceID::Namespace::kokoro, state.voice), state.speed,
                                      state.volume);
    std::optional<std::string> failure;
    // Exceptions become text here, so that done is still called after a failed run.
    try {
      engine.synthesize(text, config, speech::SynthesisSink::file(*out), speech::Chunking::streaming, nullptr);
    } catch (const speech::SynthError& e) {
      failure = e.errorDescription();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Once played through the service the file is its player's, which
    // removes it after playing; only a failed run leaves it to us.
    if (failure) ::unlink(out->c_str());
    done(failure);
  });
}

SpeakSelection::SpeakSelection(std::string socketPath) {
  dictation::SpeakPipeline::Parts parts;
  parts.playback = std::make_shared<KokoroSpeakPlayback>(std::move(socketPath));
  pipeline_ = std::make_shared<dictation::SpeakPipeline>(std::move(parts));
  ports::DefaultsStore& store = ports::UserDefaultsStore::standard();
  using dictation::HotkeyConfig;
  hotkey_ = std::make_unique<dictation::SpeakHotkeyController>(
      HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()), store);
}

SpeakSelection::~SpeakSelection() = default;

void SpeakSelection::speakText(const std::string& text) { pipeline_->speakText(text); }
void SpeakSelection::speakFile(const std::string& path) { pipeline_->speakFile(path); }
void SpeakSelection::speakSelection() { pipeline_->speakSelection(); }

void SpeakSelection::start() {
  // Held weakly, so the hot key's action does not keep the pipeline alive.
  std::weak_ptr<dictation::SpeakPipeline> weak = pipeline_;
  hotkey_->onActivate = [weak] {
    if (auto p = weak.lock()) p->speakSelection();
  };
  std::string why;
  // The handler uses a bare this. bus_ is declared last and so destroyed first, while pipeline_
  // still exists.
  bus_ = platform::SpeakBus::publish([this](const std::string& text) { return speakFromBus(text); }, &why);
  if (!bus_) Log::shared()->child({{"class", "SpeakSelection"}})->info("speak method not offered", {{"cause", why}});
}

std::optional<std::string> SpeakSelection::applyHotkey(const dictation::HotkeyConfig& config) {
  hotkey_->apply(config);
  return hotkey_->lastInitError();
}

std::optional<std::string> SpeakSelection::speakFromBus(const std::string& text) {
  // A returned string is the refusal. Nothing means only that the pipeline was handed the text; a
  // later synthesis failure does not reach this caller.
  if (text.empty()) return std::string("No text in clipboard.");
  pipeline_->speakText(text);
  return std::nullopt;
}

}  // namespace murla::app
