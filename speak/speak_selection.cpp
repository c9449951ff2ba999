/*
 * Speech requests come in from the main thread, the hot key and the session bus, and all end up in
 * one pipeline, whose cleaned text is handed to the playback sink. The sink turns each text into a
 * WAV on its own worker queue, trying the warm worker before a one-run engine, and gives the file
 * to the player. The player arrives late, through start(), so it sits behind a lock, and a request
 * made before then fails at once. A recording belongs to the sink until the player has the chunk;
 * whatever is left over is removed as the process exits.
 */
#include "speak/speak_selection.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "ports/state_model.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"
#include "platform/speak_bus.h"
#include "ports/defaults_store.h"
#include "speak/speak_hotkey_controller.h"
#include "speak/speak_pipeline.h"
#include "speak/speak_text.h"
#include "speech/speech_engine.h"
#include "speech/speech_worker.h"
#include "speech/voice_catalog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace murla::speak {

namespace {

// Side by side requests: more than anyone asks for at once.
constexpr int kSynthesisThreads = 4;

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The closing dash keeps processes apart: "tts-speak-12-" does not match a file of process 123, so
// the removal at exit leaves that one alone.
std::string ownPrefix() { return std::string(KokoroSpeakPlayback::outputPrefix) + std::to_string(::getpid()) + "-"; }

}  // namespace

KokoroSpeakPlayback::KokoroSpeakPlayback(Parts parts)
    : parts_(std::move(parts)),
      queue_(std::make_unique<platform::WorkerQueue>("murla.speak.synthesis", kSynthesisThreads)) {}

// Defined here because the header only forward-declares WorkerQueue, and unique_ptr needs the
// whole type to delete it.
KokoroSpeakPlayback::~KokoroSpeakPlayback() = default;

void KokoroSpeakPlayback::setPlayer(ports::SpeakPlayer player) {
  std::lock_guard guard(playerLock_);
  player_ = std::move(player);
}

// Answers nothing after 100 taken names, or at the first error other than EEXIST, which another
// number would not cure.
std::optional<std::string> KokoroSpeakPlayback::reserveOutputFile() {
  static std::atomic<std::int64_t> last{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::int64_t ms = nowMs();
    std::int64_t seen = last.load();
    do {
      // A failed exchange reloads `seen`, so the test runs again against the newest number. With
      // `last` at 1000 and two callers at 1000, both try 1001; the loser then sees 1001 and takes
      // 1002. This also covers a wall clock set back.
      if (ms <= seen) ms = seen + 1;
    } while (!last.compare_exchange_weak(seen, ms));
    const std::string path = platform::tempDir() + ownPrefix() + std::to_string(ms) + ".wav";
    const Status made = files::createNew(path, "", 0600);
    if (made) return path;
    if (made.code() != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void KokoroSpeakPlayback::removeOutputFilesAtExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Folder and prefix are worked out now and kept by value, so the flush has only to list and
    // unlink. The error_code forms end the loop on a failure instead of throwing during exit.
    platform::registerQuickExitFlush([dir = platform::tempDir(), mine = ownPrefix()] {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(mine, 0) == 0) ::unlink(it->path().c_str());
      }
    });
  });
}

// Each return path calls `done` once: on the caller's thread when there is no player, otherwise on
// a queue thread.
void KokoroSpeakPlayback::play(const std::string& text, std::function<void(std::optional<std::string>)> done) {
  ports::SpeakPlayer player;
  {
    // Copied so that the player is later called without the lock held; a player set afterwards
    // serves only later requests.
    std::lock_guard guard(playerLock_);
    player = player_;
  }
  if (!player) {
    done(std::string("the service's player is not there yet"));
    return;
  }
  // The job holds copies and never touches `this`.
  queue_->async([parts = parts_, player, text, done = std::move(done)] {
    const auto log = Log::shared()->child({{"class", "SpeakSelection"}, {"method", "synthesize"}});
    // Read when the job runs, not when it was queued, so a voice changed in between already
    // counts.
    const speech::SpeechConfig config = speech::speechConfigOf(parts.state ? parts.state->state() : ServiceState());
    const std::optional<std::string> out = reserveOutputFile();
    if (!out) {
      done("couldn't create the output file in " + platform::tempDir());
      return;
    }
    // The worker narration keeps warm: no interpreter start, no model load.
    // After the quit began it is not asked (it would be started again).
    std::string workerWhy = "no worker";
    bool made = false;
    if (parts.worker && !platform::quitBegun()) {
      made = parts.worker->synthCombinedToFile(text, config.voice.id, config.speed, *out, &workerWhy);
    }
    std::string by = "worker";
    std::optional<std::string> failure;
    if (!made && !parts.oneShot) {
      failure = "no engine for one run";
    } else if (!made) {
      by = "one-shot";
      try {
        // Only a piece that names the reserved file counts as success. An engine that returns
        // without reporting one leaves `made` false, which becomes a failure below.
        parts.oneShot()->synthesize(text, config, speech::SynthesisSink::file(*out), speech::Chunking::combined,
                                    [&](const speech::SynthChunk& piece) { made = piece.url == *out; });
        if (!made) failure = "the engine reported no audio";
      } catch (const speech::SynthError& e) {
        failure = e.payload();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // The reservation already created the file, so it must go even if nothing was written; no
    // player will remove it.
    if (failure) {
      ::unlink(out->c_str());
      log->warn("speak synthesis failed", {{"cause", *failure}, {"workerCause", workerWhy}});
      done(failure);
      return;
    }
    log->info("speak audio ready", {{"result", {{"by", by}}}});
    AudioChunk chunk;
    chunk.url = *out;
    chunk.text = text;
    // As the "play" command of a speaking script names it.
    chunk.title = "Claude";
    chunk.artist = "TTS";
    chunk.albumLine = text::graphemePrefix(text, speech::kNowPlayingSnippetCharacters);
    chunk.ephemeral = true;  // the player removes it once done with it
    // The player comes before `done`, so success means the recording was handed over, not that it
    // was heard.
    player(chunk);
    done(std::nullopt);
  });
}

SpeakSelection::SpeakSelection(std::shared_ptr<ports::StateModel> state, std::shared_ptr<ports::DefaultsStore> defaults,
                               KokoroSpeakPlayback::Parts parts)
    : defaults_(std::move(defaults)) {
  if (!defaults_) throw std::invalid_argument("speak selection: no defaults store");
  KokoroSpeakPlayback::removeOutputFilesAtExit();
  // Copied before `state` is moved into the pipeline below; after that move it would be null.
  parts.state = state;
  playback_ = std::make_shared<KokoroSpeakPlayback>(std::move(parts));
  SpeakPipeline::Parts pipelineParts;
  pipelineParts.playback = playback_;
  pipeline_ = std::make_shared<SpeakPipeline>(std::move(state), std::move(pipelineParts));
  ports::DefaultsStore& store = *defaults_;
  using keys::HotkeyConfig;
  hotkey_ = std::make_unique<SpeakHotkeyController>(
      HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()), store);
}

// Members go in reverse order of declaration: the bus, whose handler uses `this`, before the
// pipeline it calls, and the hot key before the store it refers to.
SpeakSelection::~SpeakSelection() = default;

void SpeakSelection::speakText(const std::string& text) {
  MURLA_ASSERT_MAIN_THREAD();
  pipeline_->speakText(text);
}
void SpeakSelection::speakFile(const std::string& path) {
  MURLA_ASSERT_MAIN_THREAD();
  pipeline_->speakFile(path);
}
void SpeakSelection::speakSelection() {
  MURLA_ASSERT_MAIN_THREAD();
  pipeline_->speakSelection();
}

void SpeakSelection::start(ports::SpeakPlayer player) {
  MURLA_ASSERT_MAIN_THREAD();
  // Set before the hot key and the bus get their actions, so a request from either finds a player.
  playback_->setPlayer(std::move(player));
  std::weak_ptr<SpeakPipeline> weak = pipeline_;
  hotkey_->onActivate = [weak] {
    if (auto p = weak.lock()) p->speakSelection();
  };
  std::string why;
  bus_ = platform::SpeakBus::publish([this](const std::string& text) { return speakFromBus(text); }, &admitFromBus,
                                     &why);
  // Not fatal: the hot key and direct calls work without the bus.
  if (!bus_) Log::shared()->child({{"class", "SpeakSelection"}})->info("speak method not offered", {{"cause", why}});
}

std::optional<std::string> SpeakSelection::applyHotkey(const keys::HotkeyConfig& config) {
  hotkey_->apply(config);
  return hotkey_->lastInitError();
}

std::optional<std::string> SpeakSelection::admitFromBus(std::size_t units) {
  // A UTF-16 unit is at least one UTF-8 byte: more units than the bound
  // allows bytes is too large whatever the text.
  if (units <= kMaxSpeakTextBytes) return std::nullopt;
  Log::shared()
      ->child({{"class", "SpeakSelection"}, {"method", "speakFromBus"}})
      ->warn("speak method refused", {{"input", {{"utf16Units", units}}}, {"cause", "over the size bound"}});
  return std::string(speak_messages::kTextTooLarge);
}

// The size is checked again, now in bytes: 600,000 units of three-byte characters pass
// admitFromBus but make 1,800,000 bytes, over the bound of 1,048,576.
std::optional<std::string> SpeakSelection::speakFromBus(const std::string& text) {
  const auto log = Log::shared()->child({{"class", "SpeakSelection"}, {"method", "speakFromBus"}});
  std::optional<std::string> refused;
  if (text.empty()) {
    refused = "No text in clipboard.";
  } else if (text.size() > kMaxSpeakTextBytes) {
    refused = speak_messages::kTextTooLarge;
  }
  if (refused) {
    log->info("speak method refused", {{"input", {{"bytes", text.size()}}}, {"cause", *refused}});
    return refused;
  }
  log->info("speak method called", {{"input", {{"bytes", text.size()}}}});
  pipeline_->speakText(text);
  return std::nullopt;
}

}  // namespace murla::speak
