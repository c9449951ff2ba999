#include "app/composition/composition_root.h"

#include "app/composition/quit_teardown.h"
#include "core/companion_calls.h"
#include "core/json.h"
#include "core/log.h"
#include "menubar/about_box.h"
#include "menubar/menu_bar_controller.h"
#include "menubar/search_panel.h"
#include "narration/native_narration.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"
#include "ports/login_item.h"
#include "speech/engine_holder.h"
#include "speech/engines.h"
#include "transcripts/reader_registry.h"

namespace murla::app {

namespace {

void notThereYet(const char* target, const char* command) {
  Log::shared()->child({{"class", "AppCoordinator"}})
      ->info("command target not there yet", {{"input", {{"cmd", command}, {"target", target}}}});
}

struct PendingInject : ports::InjectTarget {
  void inject(const std::string&, bool) override { notThereYet("input sinks", "inject"); }
};
struct PendingSpeak : ports::SpeakTarget {
  void speakText(const std::string&) override { notThereYet("speak pipeline", "speak"); }
  void speakFile(const std::string&) override { notThereYet("speak pipeline", "speak"); }
  void speakSelection() override { notThereYet("speak pipeline", "speak"); }
};

// The windows of the folders still to come say so in the log; the About
// panel is there.
struct Windows : ports::AppWindows {
  void showSettings(std::optional<ports::SettingsPane>) override { notThereYet("settings window", "settings"); }
  void showWelcome() override { notThereYet("welcome window", "welcome"); }
  void connectClaudeCode() override { notThereYet("connect sheet", "connectClaudeCode"); }
  void pairIPhone() override { notThereYet("pairing sheet", "pairIPhone"); }
  void showAbout() override { menubar::showAboutPanel(); }
  void checkForUpdates() override { notThereYet("updater", "checkForUpdates"); }
  void openHotkeyPicker(ports::HotkeyTarget) override { notThereYet("hot-key picker", "openHotkeyPicker"); }
  void dictationDownloadModel() override { notThereYet("dictation", "downloadModel"); }
  void dictationGrantPermissions() override { notThereYet("dictation", "grantPermissions"); }
  void dictationTestMic() override { notThereYet("dictation", "testMic"); }
  void dictationFixConflict() override { notThereYet("dictation", "fixConflict"); }
};

class Narration : public NarrationHandle {
 public:
  Narration(std::unique_ptr<NativeNarrationSession> session, std::shared_ptr<std::atomic<bool>> stopped,
            std::shared_ptr<PlaybackBacklog> backlog)
      : session_(std::move(session)), stopped_(std::move(stopped)), backlog_(std::move(backlog)) {}
  void start() override { session_->start(); }
  // Detached: the synthesis makes nothing more, even while it waits for room.
  void stop() override {
    stopped_->store(true);
    if (backlog_) backlog_->wakeAll();
    session_->stop();
  }
  void prime(const std::string& messageId, const std::string& text) override { session_->prime(messageId, text); }

 private:
  std::unique_ptr<NativeNarrationSession> session_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<PlaybackBacklog> backlog_;
};

// The voice, speed and volume of the shared state, read once per message.
speech::SpeechConfig stateSpeechConfig() {
  const ServiceState state = ServiceState::read();
  return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, state.voice), state.speed,
                              state.volume);
}

}  // namespace

void cleanUpChunkFiles() {
  NativeNarration::removeChunksAtExit();
  // Off the main queue: the temporary folder may be large.
  static platform::SerialQueue* queue = new platform::SerialQueue("murla.cleanup");  // used until exit
  queue->async([] {
    const std::size_t removed = NativeNarration::removeLeftoversOfEarlierRuns(platform::tempDir());
    if (removed > 0)
      Log::shared()->child({{"class", "AppCoordinator"}, {"method", "cleanUpChunkFiles"}})
          ->info("removed what earlier runs left in the temporary folder", {{"result", {{"removed", removed}}}});
  });
}

CoordinatorParts composeCoordinatorParts() {
  CoordinatorParts parts;
  parts.seams = Seams{std::make_shared<menubar::SearchPanelController>(), std::make_shared<PendingInject>(),
                      std::make_shared<PendingSpeak>()};
  parts.menu = std::make_shared<menubar::MenuBarController>();
  parts.windows = std::make_shared<Windows>();
  // Kokoro: the held one-shot engine (shared with every other part, so
  // cancelling reaches whoever synthesised last) and a worker of its own.
  const speech::EngineKind& kokoro = speech::engineKind(speech::kKokoroEngineId);
  parts.oneShotEngine = speech::EngineHolder::shared().held(kokoro.descriptor.id);
  parts.worker = kokoro.makeWorker();
  parts.narration = [engine = parts.oneShotEngine,
                     worker = parts.worker](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
    auto reader = transcripts::LiveTailReaderRegistry::reader(args.source);
    if (!reader) return nullptr;
    NativeNarration::SessionParts p;
    p.sessionId = args.sessionId;
    p.reader = std::move(reader);
    p.pathProvider = std::move(args.pathProvider);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto stopRequested = [stopped] { return stopped->load() || platform::quitBegun(); };
    p.synth = NativeNarration::makeKokoroSynth(engine, worker, stateSpeechConfig, {args.backlog, stopRequested});
    p.backlog = args.backlog;
    p.recordLive = std::move(args.recordLive);
    p.enqueue = std::move(args.enqueue);
    p.offsetPersist = std::move(args.offsetPersist);
    p.onSynthesisStart = [started = std::move(args.onSynthesisStart)](const std::string&, const std::string&) {
      if (started) started();
    };
    p.dispatchToMain = true;
    auto backlog = p.backlog;
    return std::make_unique<Narration>(NativeNarration::makeSession(std::move(p)), stopped, backlog);
  };
  parts.spawnDisabled = &CompanionCalls::ctlSpawnDisabled;
  parts.startAtLogin = &ports::LoginItem::isEnabled;
  parts.shell = QuitTeardown::shared();
  return parts;
}

}  // namespace murla::app
