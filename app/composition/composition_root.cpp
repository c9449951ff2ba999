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
#include "dictation/model/model_download.h"
#include "dictation/x11_paste_backend.h"
#include "platform/dispatch.h"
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

#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>

#include <atomic>

namespace murla::app {

namespace {

void notThereYet(const char* target, const char* command) {
  Log::shared()->child({{"class", "AppCoordinator"}})
      ->info("command target not there yet", {{"input", {{"cmd", command}, {"target", target}}}});
}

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
struct PendingSpeak : ports::SpeakTarget {
  void speakText(const std::string&) override { notThereYet("speak pipeline", "speak"); }
  void speakFile(const std::string&) override { notThereYet("speak pipeline", "speak"); }
  void speakSelection() override { notThereYet("speak pipeline", "speak"); }
};

// The integration sheets, the About panel and the hot-key picker are there;
// the windows of the folders still to come say so in the log. The sheets
// open on a later turn of the main queue, as a menu action's asynchronous
// task would. The picker's dictation key goes to the live dictation; until
// speak-selection applies its own, Save stores the speak key for its next
// start and says when it cannot be installed.
struct Windows : ports::AppWindows {
  // The picker's handlers as the store's owner sets them, kept for the speak
  // key; its note goes to the real window.
  struct SpeakSide : dictation::HotkeyPicker {
    SaveHandler save;
    TestHandler test;
    dictation::HotkeyPicker* window = nullptr;
    void setOnSave(SaveHandler h) override { save = std::move(h); }
    void setOnRunTest(TestHandler h) override { test = std::move(h); }
    void setTarget(ports::HotkeyTarget) override {}
    void show() override {}
    void showSaveProblem(const std::string& message) override {
      if (window) window->showSaveProblem(message);
    }
  };

  Windows(std::shared_ptr<ports::IntegrationSheets> s, std::shared_ptr<dictation::DictationCoordinator> d)
      : sheets(std::move(s)), dictation(std::move(d)) {}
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
      dictation::ownPickerWithStore(speakSide, store, hotkeyTrial);
      std::weak_ptr<dictation::DictationCoordinator> weak = dictation;
      picker->setOnSave([this, weak](const HotkeyConfig& config, ports::HotkeyTarget saved) {
        auto d = weak.lock();
        if (saved == ports::HotkeyTarget::speak || !d) return speakSide.save(config, saved);
        // The live dictation holds its key: it stores and installs the new one.
        hotkeyTrial.cancel();
        d->applyHotkey(config);
        if (const auto& problem = d->hotkeyError()) picker->showSaveProblem(*problem);
      });
      // The live dictation key lets go while a key is tried, or trying it
      // again would find it in use.
      picker->setOnRunTest([this, weak](const HotkeyConfig& config, std::function<void()> onFire,
                                        std::function<void()> onTimeout,
                                        std::function<void(const std::string&)> onError) {
        if (auto d = weak.lock())
          d->runHotkeyTest(config, dictation::DictationCoordinator::kHotkeyTestTimeout, std::move(onFire),
                           std::move(onTimeout), std::move(onError));
        else
          speakSide.test(config, std::move(onFire), std::move(onTimeout), std::move(onError));
      });
      speakSide.window = picker.get();
    }
    picker->setTarget(target);
    picker->show();
  }
  // One download at a time, shown or quiet; a finished one brings the menu
  // up to date on the next tick.
  void dictationDownloadModel() override { downloadModel(true); }
  void dictationDownloadModelQuietly() override { downloadModel(false); }
  void downloadModel(bool shown) {
    if (download) return;
    auto log = Log::shared()->child({{"class", "AppCoordinator"}, {"method", "beginModelDownload"}});
    log->info("dictation model download started");
    QPointer<QProgressDialog> box;
    if (shown) {
      box = new QProgressDialog(QStringLiteral("Fetching small.en (~466 MB). This usually takes 30 to 90 seconds."),
                                QStringLiteral("Cancel"), 0, 0);  // no size yet: it keeps moving
      box->setWindowTitle(QStringLiteral("Downloading Whisper model"));
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setMinimumDuration(0);
      box->setAutoClose(false);
      box->setAutoReset(false);
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Reports come on the download's queue; the bar moves on the main queue.
    auto progress = [box, cancelled](std::int64_t written, std::int64_t expected) {
      if (*cancelled || expected < 1) return;
      platform::postMain([box, written, expected] {
        if (!box) return;
        box->setMaximum(1000);
        box->setValue(static_cast<int>(1000 * written / expected));
      });
    };
    download = dictation::ModelDownloader::start(
        {}, progress, [this, log, box, cancelled, shown](std::optional<dictation::ModelDownloadError> error) {
          download.reset();
          if (box) box->close();
          if (!error) {
            log->info("dictation model installed");
            return;
          }
          log->warn("dictation model download failed", {{"result", {{"error", error->description()}}}});
          if (!shown || *cancelled || error->kind == dictation::ModelDownloadError::Kind::cancelled) return;
          auto* failed = new QMessageBox(
              QMessageBox::Warning, QStringLiteral("Model download failed"),
              QString::fromStdString(error->message) +
                  QStringLiteral("\n\nCheck your internet connection, then retry."),
              QMessageBox::Retry | QMessageBox::Cancel);
          failed->setAttribute(Qt::WA_DeleteOnClose);
          QObject::connect(failed, &QMessageBox::finished, [this](int answer) {
            if (answer == QMessageBox::Retry) downloadModel(true);
          });
          failed->show();
        });
    if (box) {
      QObject::connect(box.data(), &QProgressDialog::canceled, [this, cancelled, box] {
        *cancelled = true;
        if (download) download->cancel();
        if (box) box->close();
      });
      box->show();
    }
  }
  // Linux asks no permission for keys or the microphone: what dictation
  // needs is an X11 session (XTest) and an input device, and the note says
  // which is missing and what the user can do.
  void dictationGrantPermissions() override {
    if (!dictation) return;
    const ports::DictationStatus s = dictation->status();
    QString text;
    if (!s.hasAccessibility)
      text += QStringLiteral(
          "Murla types dictated text with XTest, which needs an X11 session. Under Wayland only X11 (XWayland) "
          "windows can be typed into: log in to an X11 session to dictate into every window.\n\n");
    text += QStringLiteral(
        "Murla records from the sound server's default input: choose your microphone in the desktop's sound "
        "settings. No other permission is needed.");
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Dictation"), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
  }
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
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(outcome.title),
                                    QString::fromStdString(outcome.text), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
      });
    });
  }
  void dictationFixConflict() override {}  // fn cannot be bound on Linux: no conflict row is shown

  std::shared_ptr<ports::IntegrationSheets> sheets;
  dictation::HotkeyTrial hotkeyTrial;  // outlives the picker that calls it
  SpeakSide speakSide;
  std::shared_ptr<dictation::DictationCoordinator> dictation;
  std::unique_ptr<dictation::HotkeyPickerWindow> picker;
  std::shared_ptr<dictation::ModelDownloader::Handle> download;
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
  parts.seams = Seams{std::make_shared<menubar::SearchPanelController>(), std::make_shared<RemoteInject>(),
                      std::make_shared<PendingSpeak>()};
  parts.menu = std::make_shared<menubar::MenuBarController>();
  dictation::Paster::install(dictation::X11PasteBackend::create());
  auto dictation = dictation::DictationCoordinator::create();
  parts.dictation = dictation;
  auto overlay = std::make_shared<dictation::DictationOverlay>(ports::UserDefaultsStore::standard());
  parts.dictationIndicator = overlay;
  auto windows = std::make_shared<Windows>(std::make_shared<integrations::IntegrationSheetWindows>(), dictation);
  overlay->onTapError = [w = std::weak_ptr<Windows>(windows)] {
    if (auto self = w.lock()) self->showSettings(ports::SettingsPane::dictation);
  };
  parts.windows = windows;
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
