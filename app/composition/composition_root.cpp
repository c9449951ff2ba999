#include "app/composition/composition_root.h"

#include "app/composition/quit_teardown.h"
#include "core/companion_calls.h"
#include "core/json.h"
#include "core/log.h"
#include "dictation/dictation_overlay.h"
#include "dictation/hotkey_picker_window.h"
#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/harness_adapters.h"
#include "dictation/model/hotkey_trial.h"
#include "dictation/model/setup_facts.h"
#include "dictation/model_download_window.h"
#include "dictation/x11_paste_backend.h"
#include "integrations/model/bridge_pairing.h"
#include "integrations/model/terminal_skill_card.h"
#include "integrations/sheets.h"
#include "menubar/about_box.h"
#include "menubar/menu_bar_controller.h"
#include "menubar/search_panel.h"
#include "narration/native_narration.h"
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"
#include "ports/integration_sheets.h"
#include "ports/login_item.h"
#include "settings/model/settings_policy.h"
#include "settings/settings_window.h"
#include "settings/welcome_window.h"
#include "speak/speak_selection.h"
#include "speech/engine_holder.h"
#include "speech/engines.h"
#include "speech/kokoro_process_engine.h"
#include "transcripts/reader_registry.h"

#include <QDesktopServices>
#include <QUrl>

#include <atomic>

namespace murla::app {

namespace {

// Text from the control socket: straight to the agent's sink when an agent
// adapter knows the focused program, else through the default router.
struct RemoteInject : ports::InjectTarget {
  void inject(const std::string& text, bool submit) override {
    using namespace dictation;
    const FocusTarget target = FocusTarget::snapshotFrontmost();
    if (auto adapter = HarnessAdapterRegistry::adapterFor(target))
      adapter->inputSink()->inject(text, submit);
    else
      SinkRouter::defaultRouter().inject(text, submit, target);
  }
};

// The phones the bridge daemon has paired, read afresh from its list each
// time; a list caught half-written is no answer, so the pane keeps its rows.
struct PairingFileDevices : ports::PairedDevices {
  std::optional<std::vector<ports::PairedDevice>> list() override {
    const auto read = integrations::BridgePairing::shared().readTokens();
    using State = integrations::BridgePairing::TokensRead::State;
    if (read.state == State::unreadable) return std::nullopt;
    std::vector<ports::PairedDevice> devices;
    for (const auto& t : read.tokens) devices.push_back({t.label, t.createdAtMs, t.lastSeenAtMs, t.fingerprint});
    return devices;
  }
};

// Nothing here looks for updates: what the menu's and the settings' "Check
// for Updates…" tell the user instead.
constexpr const char* kUpdatesNote =
    "Murla is updated by the package manager that installed it. A copy built from its source folder is "
    "updated there with git pull, then ./run.sh. Murla itself never looks for updates.";

// The settings and welcome windows, the integration sheets, the About panel,
// the notes, the model's download and the hot-key picker are here. The
// sheets open on a later turn of the main queue, as a menu
// action's asynchronous task would. A key saved in the picker goes to the
// feature that listens for it (speak-selection, the live dictation), which
// installs it.
struct Windows : ports::AppWindows {
  Windows(std::shared_ptr<ports::IntegrationSheets> s, std::weak_ptr<speak::SpeakSelection> speak,
          std::shared_ptr<dictation::DictationCoordinator> d)
      : sheets(std::move(s)), speak(std::move(speak)), dictation(std::move(d)) {
    settings::WelcomeContext welcome;
    welcome.store = &ports::UserDefaultsStore::standard();
    welcome.sheets = sheets;
    welcome.makePreview = [this] {
      auto preview = std::make_shared<settings::VoicePreviewController>();
      preview->setWorker(worker);
      return preview;
    };
    setupFacts = std::make_shared<dictation::StoredKeySetupFacts>(ports::UserDefaultsStore::standard(),
                                                                  [this] { return keyError(); });
    welcome.dictationSetup = setupFacts;
    settings::WelcomeWindow::configure(std::move(welcome));
  }
  // Why the live dictation key is not listening; nothing when it is.
  std::optional<std::string> keyError() const { return dictation ? dictation->hotkeyError() : std::nullopt; }
  void showSettings(std::optional<ports::SettingsPane> pane) override {
    if (!settingsWindow) settingsWindow = std::make_unique<settings::SettingsWindowController>(settingsContext());
    if (pane) {
      settingsWindow->showSettings(*pane);
    } else {
      settingsWindow->showSettings();
    }
  }
  void showWelcome() override { settings::WelcomeWindow::presentNow(); }
  void connectClaudeCode() override {
    platform::postMain([sheets = sheets] { sheets->connectClaudeCode(); });
  }
  void pairIPhone() override {
    platform::postMain([sheets = sheets] { sheets->pairIPhone(); });
  }
  void showAbout() override { menubar::showAboutPanel(); }
  void checkForUpdates() override { menubar::showNote(QStringLiteral("Check for Updates"), QString::fromUtf8(kUpdatesNote)); }
  void openHotkeyPicker(ports::HotkeyTarget target) override {
    ports::DefaultsStore& store = ports::UserDefaultsStore::standard();
    if (!picker) {
      using keys::HotkeyConfig;
      picker = std::make_unique<dictation::HotkeyPickerWindow>(
          HotkeyConfig::load(store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()), store);
      dictation::SavedKeyAppliers appliers;
      appliers.speak = [speak = speak](const HotkeyConfig& config) -> std::optional<std::string> {
        if (auto s = speak.lock()) return s->applyHotkey(config);
        return dictation::HotkeyTrial::installationProblem(config);
      };
      std::weak_ptr<dictation::DictationCoordinator> weak = dictation;
      // The live dictation holds its key: it stores and installs the new one.
      appliers.dictation = [weak](const HotkeyConfig& config) -> std::optional<std::string> {
        if (auto d = weak.lock()) {
          d->applyHotkey(config);
          return d->hotkeyError();
        }
        return dictation::HotkeyTrial::installationProblem(config);
      };
      dictation::ownPickerWithStore(*picker, store, hotkeyTrial, keys::KeyMonitors::system(),
                                    std::move(appliers));
      // The live dictation key lets go while a key is tried, or trying it
      // again would find it in use.
      picker->setOnRunTest([this, weak](const HotkeyConfig& config, std::function<void()> onFire,
                                        std::function<void()> onTimeout,
                                        std::function<void(const std::string&)> onError) {
        if (auto d = weak.lock())
          d->runHotkeyTest(config, dictation::DictationCoordinator::kHotkeyTestTimeout, std::move(onFire),
                           std::move(onTimeout), std::move(onError));
        else
          hotkeyTrial.run(config, dictation::HotkeyTrial::kDefaultLimit, std::move(onFire), std::move(onTimeout),
                          std::move(onError));
      });
    }
    picker->setTarget(target);
    picker->show();
  }
  // One download at a time, shown or quiet; a shown one reports in front of
  // the window that started it (none from the menu).
  void dictationDownloadModel() override { downloads.start(true); }
  void dictationDownloadModelQuietly() override { downloads.start(false); }
  // Linux asks no one for permissions: the settings' setup list says what
  // dictation still lacks and what to do about it.
  void dictationGrantPermissions() override { showSettings(ports::SettingsPane::dictation); }
  void dictationTestMic() override {
    if (!dictation) return;
    std::weak_ptr<dictation::DictationCoordinator> weak = dictation;
    // Two seconds of recording and a recognition: a queue of its own.
    static platform::SerialQueue micTests("murla.dictation.mic-test");
    micTests.async([weak] {
      auto d = weak.lock();
      if (!d) return;
      const ports::DictationControl::MicTestOutcome outcome = d->runMicTest();
      Log::shared()->child({{"class", "AppCoordinator"}})
          ->info("microphone test", {{"result", {{"heard", outcome.heard}, {"text", outcome.text}}}});
      platform::postMain([outcome] {
        menubar::showNote(QString::fromStdString(outcome.title), QString::fromStdString(outcome.text));
      });
    });
  }
  void dictationFixConflict() override {}  // fn cannot be bound on Linux: no conflict row is shown

  settings::PaneContext settingsContext() {
    ports::DefaultsStore& store = ports::UserDefaultsStore::standard();
    ports::SettingsActions a;
    a.connectClaudeCode = [this] { connectClaudeCode(); };
    a.pairIPhone = [this] { pairIPhone(); };
    // The companion tool revokes through the daemon, its list's one writer.
    a.unpairDevice = [](const std::string& fingerprint) { CompanionCalls::runCtl({"unpair", fingerprint}); };
    a.openHotkeyPicker = [this](ports::HotkeyTarget target) { openHotkeyPicker(target); };
    a.dictationDownloadModel = [this] {
      downloads.start(true, settingsWindow ? settingsWindow->window() : nullptr);
    };
    a.dictationGrantPermissions = [this] { dictationGrantPermissions(); };
    a.dictationTestMic = [this] { dictationTestMic(); };
    // The entry is written off the main queue; the pane reads it back later.
    a.toggleStartAtLogin = [this] {
      loginQueue.async([] { (void)ports::LoginItem::setEnabled(!ports::LoginItem::isEnabled()); });
    };
    a.isStartAtLoginEnabled = &ports::LoginItem::isEnabled;
    a.checkForUpdates = [this] {
      menubar::showNote(QStringLiteral("Check for Updates"), QString::fromUtf8(kUpdatesNote),
               settingsWindow ? settingsWindow->window() : nullptr);
    };
    // Nothing checks by itself: no automatic-check switch is offered.
    a.openLogFolder = [] {
      if (const auto dir = platform::logsDir()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*dir)));
      }
    };
    settings::PaneContext context;
    context.actions = std::move(a);
    context.preview = preview();
    context.store = &store;
    context.sheets = sheets;
    context.showWelcome = [] { settings::WelcomeWindow::presentNow(); };
    context.lexiconDir = Lexicon::defaultDirectory();
    context.devices = std::make_shared<PairingFileDevices>();
    context.terminalSkill = integrations::TerminalSkillCard::content();
    context.dictationSetup = setupFacts;
    return context;
  }
  std::shared_ptr<settings::VoicePreviewController> preview() {
    if (!sharedPreview) {
      sharedPreview = std::make_shared<settings::VoicePreviewController>();
      sharedPreview->setWorker(worker);
    }
    return sharedPreview;
  }

  std::shared_ptr<ports::IntegrationSheets> sheets;
  std::weak_ptr<speak::SpeakSelection> speak;
  std::shared_ptr<settings::VoicePreviewController> sharedPreview;
  // What dictation stands on, for the settings and the welcome window.
  std::shared_ptr<ports::DictationSetupFacts> setupFacts;
  // Narration's persistent worker, which the previews use while it is warm.
  std::shared_ptr<speech::SpeechWorker> worker;
  std::unique_ptr<settings::SettingsWindowController> settingsWindow;
  dictation::HotkeyTrial hotkeyTrial;  // outlives the picker that calls it
  std::shared_ptr<dictation::DictationCoordinator> dictation;
  std::unique_ptr<dictation::HotkeyPickerWindow> picker;
  platform::SerialQueue loginQueue{"login-item"};
  dictation::ModelDownloadWindows downloads;
};

class Narration : public NarrationHandle {
 public:
  Narration(std::unique_ptr<NativeNarrationSession> session, std::shared_ptr<std::atomic<bool>> stopped,
            std::shared_ptr<PlaybackBacklog> backlog)
      : session_(std::move(session)), stopped_(std::move(stopped)), backlog_(std::move(backlog)) {}
  void start(transcripts::PrimedLookup primed) override { session_->start(std::move(primed)); }
  // Detached: the synthesis makes nothing more, even while it waits for room.
  void stop() override {
    stopped_->store(true);
    if (backlog_) backlog_->wakeAll();
    session_->stop();
  }
  void chunkLeftQueue(const std::string& url) override { session_->chunkLeftQueue(url); }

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

bool welcomeWasShown() { return settings::OnboardingState::wasShown(ports::UserDefaultsStore::standard()); }

void cleanUpChunkFiles() {
  NativeNarration::removeChunksAtExit();
  // Off the main queue: the temporary folder may be large.
  static platform::SerialQueue* queue = new platform::SerialQueue("murla.cleanup");  // used until exit
  queue->async([] {
    const std::size_t removed =
        NativeNarration::removeLeftoversOfEarlierRuns(platform::tempDir(), {speak::KokoroSpeakPlayback::outputPrefix});
    if (removed > 0)
      Log::shared()->child({{"class", "AppCoordinator"}, {"method", "cleanUpChunkFiles"}})
          ->info("removed what earlier runs left in the temporary folder", {{"result", {{"removed", removed}}}});
  });
}

CoordinatorParts composeCoordinatorParts() {
  CoordinatorParts parts;
  // Kokoro: the held one-shot engine (shared with every other part, so
  // cancelling reaches whoever synthesised last) and a worker of its own,
  // which speak-selection uses too.
  const speech::EngineKind& kokoro = speech::engineKind(speech::kKokoroEngineId);
  parts.oneShotEngine = speech::EngineHolder::shared().held(kokoro.descriptor.id);
  parts.worker = kokoro.makeWorker();
  // Speak-selection asks the same worker first, then one run of the script.
  auto speakSelection = std::make_shared<speak::SpeakSelection>(speak::KokoroSpeakPlayback::Parts{
      parts.worker, [] { return std::make_shared<speech::KokoroProcessEngine>(); }});
  parts.seams = Seams{std::make_shared<menubar::SearchPanelController>(), std::make_shared<RemoteInject>(), speakSelection};
  parts.menu = std::make_shared<menubar::MenuBarController>();
  dictation::Paster::install(dictation::X11PasteBackend::create());
  auto dictation = dictation::DictationCoordinator::create();
  parts.dictation = dictation;
  auto overlay = std::make_shared<dictation::DictationOverlay>(ports::UserDefaultsStore::standard());
  parts.dictationIndicator = overlay;
  auto windows =
      std::make_shared<Windows>(std::make_shared<integrations::IntegrationSheetWindows>(), speakSelection, dictation);
  overlay->onTapError = [w = std::weak_ptr<Windows>(windows)] {
    if (auto self = w.lock()) self->showSettings(ports::SettingsPane::dictation);
  };
  parts.windows = windows;
  windows->worker = parts.worker;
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
    p.resume = std::move(args.resume);
    p.progressPersist = std::move(args.progressPersist);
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
