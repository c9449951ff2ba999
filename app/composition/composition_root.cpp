#include "app/composition/composition_root.h"

#include "app/composition/quit_teardown.h"
#include "app/composition/speak_selection.h"
#include "core/companion_calls.h"
#include "core/json.h"
#include "core/log.h"
#include "dictation/hotkey_picker_window.h"
#include "dictation/model/hotkey_trial.h"
#include "integrations/sheets.h"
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

// The integration sheets, the About panel and the hot-key picker are there;
// the windows of the folders still to come say so in the log. The sheets
// open on a later turn of the main queue, as a menu action's asynchronous
// task would. A saved speak key is applied at once; until dictation applies
// its key itself, the picker's Save stores it for its next start and says
// when it cannot be installed.
struct Windows : ports::AppWindows {
  Windows(std::shared_ptr<ports::IntegrationSheets> s, std::weak_ptr<SpeakSelection> speak)
      : sheets(std::move(s)), speak(std::move(speak)) {}
  void showSettings(std::optional<ports::SettingsPane> pane) override {
    // Until the settings window is there, its agents pane's terminal skill
    // card ("Use in terminal") shows in a window of its own.
    if (pane == ports::SettingsPane::agents) {
      platform::postMain([sheets = sheets] { sheets->showTerminalSkill(); });
      return;
    }
    notThereYet("settings window", "settings");
  }
  void showWelcome() override { notThereYet("welcome window", "welcome"); }
  void connectClaudeCode() override {
    platform::postMain([sheets = sheets] { sheets->connectClaudeCode(); });
  }
  void pairIPhone() override {
    platform::postMain([sheets = sheets] { sheets->pairIPhone(); });
  }
  void showAbout() override { menubar::showAboutPanel(); }
  void checkForUpdates() override { notThereYet("updater", "checkForUpdates"); }
  void openHotkeyPicker(ports::HotkeyTarget target) override {
    ports::DefaultsStore& store = ports::UserDefaultsStore::standard();
    if (!picker) {
      using dictation::HotkeyConfig;
      picker = std::make_unique<dictation::HotkeyPickerWindow>(
          HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()), store);
      dictation::SavedKeyAppliers appliers;
      appliers.speak = [speak = speak](const HotkeyConfig& config) -> std::optional<std::string> {
        if (auto s = speak.lock()) return s->applyHotkey(config);
        return dictation::HotkeyTrial::installationProblem(config);
      };
      dictation::ownPickerWithStore(*picker, store, hotkeyTrial, dictation::KeyMonitors::system(),
                                    std::move(appliers));
    }
    picker->setTarget(target);
    picker->show();
  }
  void dictationDownloadModel() override { notThereYet("dictation", "downloadModel"); }
  void dictationGrantPermissions() override { notThereYet("dictation", "grantPermissions"); }
  void dictationTestMic() override { notThereYet("dictation", "testMic"); }
  void dictationFixConflict() override { notThereYet("dictation", "fixConflict"); }

  std::shared_ptr<ports::IntegrationSheets> sheets;
  std::weak_ptr<SpeakSelection> speak;
  dictation::HotkeyTrial hotkeyTrial;  // outlives the picker that calls it
  std::unique_ptr<dictation::HotkeyPickerWindow> picker;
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

CoordinatorParts composeCoordinatorParts() { return composeCoordinatorParts(platform::claudeTtsDir() + "/service.sock"); }

CoordinatorParts composeCoordinatorParts(const std::string& socketPath) {
  CoordinatorParts parts;
  auto speak = std::make_shared<SpeakSelection>(socketPath);
  parts.seams = Seams{std::make_shared<menubar::SearchPanelController>(), std::make_shared<PendingInject>(), speak};
  parts.menu = std::make_shared<menubar::MenuBarController>();
  parts.windows = std::make_shared<Windows>(std::make_shared<integrations::IntegrationSheetWindows>(), speak);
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
