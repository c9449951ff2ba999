/*
 * Builds the concrete parts the coordinator runs on and ties them together. The queues come first,
 * because the parts are handed theirs as they are made; composeCoordinatorParts() then makes one
 * state model and one defaults store, shares them among the features and returns everything in
 * CoordinatorParts. Narration is returned as a factory, called later for each session, whose
 * handles share a stop flag and a cut with the synthesis they control. Where one part calls back
 * into another, a weak or raw pointer keeps the two from owning each other.
 */
#include "app/composition/composition_root.h"

#include "app/composition/quit_teardown.h"
#include "app/coordinator/state_file.h"
#include "captions/caption_window.h"
#include "core/companion_calls.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "core/user_defaults.h"
#include "dictation/dictation_overlay.h"
#include "dictation/dictation_windows.h"
#include "dictation/model/dictation_coordinator.h"
#include "dictation/model/harness_adapters.h"
#include "dictation/model/hotkey_trial.h"
#include "dictation/model/setup_facts.h"
#include "dictation/x11_paste_backend.h"
#include "integrations/model/bridge_pairing.h"
#include "integrations/model/terminal_skill_card.h"
#include "integrations/sheets.h"
#include "menubar/about_box.h"
#include "menubar/menu_bar_controller.h"
#include "menubar/search_panel.h"
#include "narration/native_narration.h"
#include "narration/text/lexicon.h"
#include "platform/atspi_caret.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "platform/paths.h"
#include "platform/process_exit.h"
#include "platform/sound_server.h"
#include "playback/now_playing_snapshot.h"
#include "ports/integration_sheets.h"
#include "ports/login_item.h"
#include "settings/model/settings_policy.h"
#include "settings/model/voice_preview.h"
#include "settings/settings_windows.h"
#include "search/searcher.h"
#include "speak/speak_selection.h"
#include "speech/engine_holder.h"
#include "speech/engines.h"
#include "speech/kokoro_process_engine.h"
#include "speech/voice_catalog.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_tailer.h"

#include <QString>

#include <atomic>

namespace murla::app {

namespace {

// The windows the menu and the control commands open, each handed to the
// feature that owns it: settings and welcome (settings/), the picker, the
// model's download and the microphone test (dictation/), the integration
// sheets (opened on a later turn of the main queue, as a menu action's
// asynchronous task would), the About panel and the notes (menubar/).
struct Windows : ports::AppWindows {
  void showSettings(std::optional<ports::SettingsPane> pane) override { settingsWindows->showSettings(pane); }
  void showWelcome() override { settingsWindows->showWelcome(); }
  void connectClaudeCode() override {
    // The closure takes its own reference to the sheets, so they are still there when the task
    // runs, even if this object has gone by then.
    platform::postMain([sheets = sheets] { sheets->connectClaudeCode(); });
  }
  void pairIPhone() override {
    platform::postMain([sheets = sheets] { sheets->pairIPhone(); });
  }
  void showAbout() override { menubar::showAboutPanel(); }
  void checkForUpdates() override { menubar::showUpdatesNote(); }
  void openHotkeyPicker(ports::HotkeyTarget target) override { dictationWindows->openHotkeyPicker(target); }
  void dictationDownloadModel() override { dictationWindows->downloadModel(true); }
  void dictationDownloadModelQuietly() override { dictationWindows->downloadModel(false); }
  // Setup has no window of its own: it is finished in the dictation pane of the settings.
  void dictationFinishSetup() override { settingsWindows->showSettings(ports::SettingsPane::dictation); }
  void dictationTestMic() override { dictationWindows->testMicrophone(); }
  void dictationFixConflict() override {}  // fn cannot be bound on Linux: no conflict row is shown

  // The order of these fields matters. They are destroyed from the last to the first, so the
  // settings windows go while the dictation windows, the sheets and the store they point to still
  // stand.
  std::shared_ptr<ports::DefaultsStore> defaults;  // the settings windows hold it by address
  std::shared_ptr<ports::IntegrationSheets> sheets;
  std::unique_ptr<dictation::DictationWindows> dictationWindows;
  std::unique_ptr<settings::SettingsWindows> settingsWindows;  // its actions reach dictationWindows
};

// Makes the holder first and fills it in the order of need: the store and the sheets, then the
// dictation windows, then the settings windows, whose actions call back into the holder.
std::shared_ptr<Windows> makeWindows(const ServiceQueues& queues, std::shared_ptr<ports::StateModel> state,
                                     const std::shared_ptr<ports::DefaultsStore>& defaults,
                                     std::shared_ptr<speech::SpeechWorker> worker,
                                     std::weak_ptr<speak::SpeakSelection> speakSelection,
                                     std::shared_ptr<dictation::DictationCoordinator> coordinator) {
  auto windows = std::make_shared<Windows>();
  windows->defaults = defaults;
  windows->sheets = std::make_shared<integrations::IntegrationSheetWindows>(defaults);
  dictation::DictationWindows::Parts d;
  d.dictation = coordinator;
  // While speak-selection lives, the new key is applied to it. Once it is gone, the key is only
  // checked for whether it could be installed, so the picker still gets an answer.
  d.applySpeakKey = [speakSelection](const keys::HotkeyConfig& config) -> std::optional<std::string> {
    if (auto s = speakSelection.lock()) return s->applyHotkey(config);
    return dictation::HotkeyTrial::installationProblem(config);
  };
  d.showNote = [](const std::string& title, const std::string& text) {
    menubar::showNote(QString::fromStdString(title), QString::fromStdString(text));
  };
  d.modelDownloads = queues.modelDownloads;
  d.micTests = queues.micTests;
  d.defaults = defaults;
  windows->dictationWindows = std::make_unique<dictation::DictationWindows>(std::move(d));

  // Stays valid after this function returns, because the holder keeps a reference to the same
  // store.
  ports::DefaultsStore& store = *defaults;
  settings::SettingsWindows::Parts s;
  s.store = &store;  // kept alive by windows->defaults
  s.sheets = windows->sheets;
  s.worker = std::move(worker);
  s.previews = queues.previews;
  // Asked for its hot key error each time the setup facts want it, not once here; a coordinator
  // that is gone counts as no error.
  std::weak_ptr<dictation::DictationCoordinator> weak = coordinator;
  s.dictationSetup = std::make_shared<dictation::StoredKeySetupFacts>(store, [weak]() -> std::optional<std::string> {
    if (auto d = weak.lock()) return d->hotkeyError();
    return std::nullopt;
  });
  s.devices = std::make_shared<integrations::PairedDeviceFile>();
  s.terminalSkill = integrations::TerminalSkillCard::content();
  s.lexiconDir = Lexicon::defaultDirectory();
  // Has to stay a raw pointer in the closures below. The holder owns the settings windows, which
  // own these closures, so a shared pointer would close a circle and none of them would ever be
  // freed.
  Windows* w = windows.get();  // owns both feature windows
  s.actions.connectClaudeCode = [w] { w->connectClaudeCode(); };
  s.actions.pairIPhone = [w] { w->pairIPhone(); };
  // The companion tool revokes through the daemon, its list's one writer.
  s.actions.unpairDevice = [](const std::string& fingerprint) { CompanionCalls::runCtl({"unpair", fingerprint}); };
  s.actions.openHotkeyPicker = [w](ports::HotkeyTarget target) { w->openHotkeyPicker(target); };
  s.actions.dictationTestMic = [w] { w->dictationTestMic(); };
  // Goes past the holder's own dictationDownloadModel(), which has no parameter for the parent
  // widget that the settings pass along.
  s.downloadModel = [w](QWidget* parent) { w->dictationWindows->downloadModel(true, parent); };
  s.showUpdatesNote = [](QWidget* parent) { menubar::showUpdatesNote(parent); };
  windows->settingsWindows = std::make_unique<settings::SettingsWindows>(std::move(state), std::move(s));
  return windows;
}

// The coordinator's handle on one session's narration. The stop flag and the backlog are shared
// with the synthesis, which may be waiting on another thread for room in the backlog; stop() and
// cutShort() therefore each change what the waiter looks at and also wake it. The backlog may be
// null, the session may not.
class Narration : public NarrationHandle {
 public:
  Narration(std::unique_ptr<NativeNarrationSession> session, std::shared_ptr<std::atomic<bool>> stopped,
            std::shared_ptr<PlaybackBacklog> backlog)
      : session_(std::move(session)), stopped_(std::move(stopped)), backlog_(std::move(backlog)) {}
  void start(transcripts::PrimedLookup primed) override { session_->start(std::move(primed)); }
  // Detached: the synthesis makes nothing more, even while it waits for room.
  void stop() override {
    // The flag goes up before the wake. The other way round, a waiting synthesis could wake, find
    // the flag still down and go back to waiting.
    stopped_->store(true);
    if (backlog_) backlog_->wakeAll();
    session_->stop();
  }
  void chunkLeftQueue(const std::string& url) override { session_->chunkLeftQueue(url); }
  // A synthesis waiting for room gives up at once rather than at its next
  // look.
  void cutShort() override {
    // The cut is made before the wake, for the same reason as in stop(). The stop flag stays down,
    // so this does not end the session.
    session_->cutShort();
    if (backlog_) backlog_->wakeAll();
  }

 private:
  std::unique_ptr<NativeNarrationSession> session_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<PlaybackBacklog> backlog_;
};

}  // namespace

std::shared_ptr<ports::DefaultsStore> makeDefaultsStore() {
  return std::make_shared<ports::UserDefaultsStore>(UserDefaults::standard());
}

bool welcomeWasShown(const ports::DefaultsStore& defaults) { return settings::OnboardingState::wasShown(defaults); }

namespace {
std::shared_ptr<platform::SerialQueue> serial(const char* label) {
  return std::make_shared<platform::SerialQueue>(label);
}
}  // namespace

// The coordinator's queues are filled in by position, and the first three have the same type:
// exchanging worker start, worker stop and play would still compile. As they are separate queues,
// a stop does not wait behind a start that is still running.
ServiceQueues::ServiceQueues()
    : cleanup(serial("murla.cleanup")),
      coordinator{serial("murla.speech.worker.start"), serial("murla.speech.worker.stop"), serial("murla.play"),
                  NowPlayingSnapshotWriter::makeWriteQueue(), search::Searcher::makeScoringPool()},
      workerReap(serial("murla.kokoro.worker.reap")),
      recognition(serial("murla.stt")),
      pasteSnapshots(serial("murla.paste.snapshot")),
      modelDownloads(serial("murla.model-download")),
      micTests(serial("murla.dictation.mic-test")),
      tailReads(transcripts::SessionTailer::makeReadPool()),
      previews(settings::VoicePreviewController::makeSynthesisQueue()) {}

// Only makes the queues. The parts go on without them until handOutProcessQueues() is called.
ProcessQueues::ProcessQueues()
    : soundServer(platform::SoundServer::makeQueue()),
      audioDecode(platform::AudioOutput::makeDecodeQueue()),
      microphoneFacts(dictation::SetupFacts::makeQueue()),
      mprisConnect(platform::NowPlayingCenter::makeConnectQueue()),
      caretStart(platform::AtspiCaret::makeStartQueue()) {}

// The receivers are static functions, so what is handed out here holds for the whole process and
// not for one coordinator.
void handOutProcessQueues(const ProcessQueues& queues) {
  platform::SoundServer::useQueue(queues.soundServer);
  platform::AudioOutput::useDecodeQueue(queues.audioDecode);
  dictation::SetupFacts::useQueue(queues.microphoneFacts);
  platform::NowPlayingCenter::useConnectQueue(queues.mprisConnect);
  platform::AtspiCaret::useStartQueue(queues.caretStart);
}

void cleanUpChunkFiles(const ServiceQueues& queues) {
  // Called directly and not from the queued task, so that the removal at exit is arranged however
  // long the search for leftovers takes.
  NativeNarration::removeChunksAtExit();
  // Off the main queue: the temporary folder may be large.
  queues.cleanup->async([] {
    // Speak-selection's output has a prefix of its own, which has to be named here for its
    // leftovers to be found as well.
    const std::size_t removed =
        NativeNarration::removeLeftoversOfEarlierRuns(platform::tempDir(), {speak::KokoroSpeakPlayback::outputPrefix});
    // A start that finds nothing to remove logs nothing.
    if (removed > 0)
      Log::shared()->child({{"class", "AppCoordinator"}, {"method", "cleanUpChunkFiles"}})
          ->info("removed what earlier runs left in the temporary folder", {{"result", {{"removed", removed}}}});
  });
}

void removeInterruptedWrites(const ServiceQueues& queues) {
  // The paths are gathered on the calling thread and moved into the task, which then refers to
  // nothing of the caller's. When the defaults have no path, only the first two files are looked
  // at.
  std::vector<std::string> paths = {ServiceState::path(), NowPlayingSnapshotWriter::defaultPath()};
  if (auto defaults = UserDefaults::standardPath()) paths.push_back(*defaults);
  queues.cleanup->async([paths = std::move(paths)] {
    std::size_t removed = 0;
    // Adds up over the files, so two leftovers of one and one of another make a single log line
    // with 3.
    for (const auto& path : paths) removed += files::removeTemporariesOfDeadWriters(path);
    if (removed > 0)
      Log::shared()->child({{"class", "AppCoordinator"}, {"method", "removeInterruptedWrites"}})
          ->info("removed what writes cut short by their process's end left", {{"result", {{"removed", removed}}}});
  });
}

std::shared_ptr<StateStore> makeStateStore(bool sayRefusals) {
  return std::make_shared<FileStateStore>(ServiceState::path(), sayRefusals);
}

// The returned function is called once for each session and keeps the engine, the worker and the
// read pool for all of them. That is why it copies these into a session and moves only what came
// in with the arguments.
NarrationFactory makeNarrationFactory(std::shared_ptr<speech::SpeechEngine> engine,
                                      std::shared_ptr<speech::SpeechWorker> worker,
                                      std::shared_ptr<platform::WorkerQueue> readPool) {
  return [engine = std::move(engine), worker = std::move(worker),
          readPool = std::move(readPool)](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
    auto reader = transcripts::LiveTailReaderRegistry::reader(args.source);
    // A source without a reader gives a null handle, so the caller has to check the result before
    // it starts it.
    if (!reader) return nullptr;
    // Read at each message, from whatever thread narrates it.
    std::function<ServiceState()> settings = [state = args.state] { return state ? state->state() : ServiceState(); };
    NativeNarration::SessionParts p;
    p.sessionId = args.sessionId;
    p.reader = std::move(reader);
    p.readPool = readPool;
    p.pathProvider = std::move(args.pathProvider);
    // Made anew on each call, so that stopping one session leaves the others running. It is shared
    // because the synthesis and the handle both use it and either may go first.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto cut = std::make_shared<NarrationCut>();
    // Any one of three things ends a synthesis: its session was stopped, the process has begun to
    // quit, or the current cut applies.
    auto stopRequested = [stopped, cut] { return stopped->load() || platform::quitBegun() || cut->currentCut(); };
    // The speech settings are worked out inside the closure, so a change made while a session runs
    // is seen the next time the synthesis asks.
    p.synth = NativeNarration::makeKokoroSynth(engine, worker, [settings] { return speech::speechConfigOf(settings()); },
                                               {args.backlog, stopRequested});
    p.settings = NarrationPump::stateSwitches(settings);
    p.backlog = args.backlog;
    p.recordLive = std::move(args.recordLive);
    p.beforeRecord = std::move(args.beforeRecord);
    p.recordDropped = std::move(args.recordDropped);
    p.enqueue = std::move(args.enqueue);
    p.offsetPersist = std::move(args.offsetPersist);
    p.resume = std::move(args.resume);
    p.progressPersist = std::move(args.progressPersist);
    // The coordinator's callback takes no arguments and may be unset, so the two strings are
    // dropped here and the callback is tested before it is called.
    p.onSynthesisStart = [started = std::move(args.onSynthesisStart)](const std::string&, const std::string&) {
      if (started) started();
    };
    p.dispatchToMain = true;
    // Moved only now that stopRequested holds its own copy. Both then refer to the same cut, so
    // one made by the session is seen by the synthesis; a move further up would leave the closure
    // with a null pointer.
    p.cut = std::move(cut);
    // Taken out beforehand because the arguments of the call below are evaluated in no fixed
    // order: p.backlog could be read after p had been moved from.
    auto backlog = p.backlog;
    return std::make_unique<Narration>(NativeNarration::makeSession(std::move(p)), stopped, backlog);
  };
}

// The order follows the dependencies: state and defaults, then the speech parts, then the features
// built on them, and the windows once speak-selection and dictation exist.
CoordinatorParts composeCoordinatorParts(const ServiceQueues& queues) {
  CoordinatorParts parts;
  parts.queues = queues.coordinator;
  // Every part reads the shared state file through its one writer's model
  // (the changes not yet written included), and sets its keys through it.
  parts.stateFile = std::make_shared<StateFile>(makeStateStore(), StateFile::marksPathFor(ServiceState::path()));
  // The features share this model, but it holds the state file weakly. The owner is
  // parts.stateFile, so the returned parts have to be kept for as long as a feature reads or
  // writes state.
  const std::shared_ptr<ports::StateModel> stateModel = StateFile::heldWeakly(parts.stateFile);
  // …and every part that keeps a default reads and writes this one.
  auto defaults = makeDefaultsStore();
  parts.defaults = defaults;
  // Kokoro: the held one-shot engine (shared with every other part, so
  // cancelling reaches whoever synthesised last) and a worker of its own,
  // which speak-selection uses too.
  const speech::EngineKind& kokoro = speech::engineKind(speech::kKokoroEngineId);
  parts.oneShotEngine = speech::EngineHolder::shared().held(kokoro.descriptor.id);
  parts.worker = kokoro.makeWorker(queues.workerReap);
  // Speak-selection asks the same worker first, then one run of the script.
  auto speakSelection = std::make_shared<speak::SpeakSelection>(
      stateModel, defaults,
      speak::KokoroSpeakPlayback::Parts{parts.worker, [] { return std::make_shared<speech::KokoroProcessEngine>(); },
                                        nullptr});  // the selection sets its own store
  menubar::SearchPanelController::Options panel;
  // The same pool the coordinator was given, so the panel makes no scoring threads of its own.
  panel.scoring = queues.coordinator.searchScoring;
  parts.seams = Seams{std::make_shared<menubar::SearchPanelController>(std::move(panel)),
                      std::make_shared<dictation::RemoteInjectTarget>(stateModel), speakSelection};
  parts.menu = std::make_shared<menubar::MenuBarController>();
  // The paste backend is installed for the whole process, and before the dictation coordinator is
  // made, so that dictation finds it in place from the start.
  dictation::Paster::install(dictation::X11PasteBackend::create(queues.pasteSnapshots));
  dictation::DictationCoordinator::Parts dictationParts;
  dictationParts.recognition = queues.recognition;
  auto dictation = dictation::DictationCoordinator::create(stateModel, defaults, std::move(dictationParts));
  parts.dictation = dictation;
  auto overlay = std::make_shared<dictation::DictationOverlay>(*defaults);  // parts.defaults outlives it
  parts.dictationIndicator = overlay;
  // Speak-selection is passed on as a weak pointer, so the windows do not prolong its life; the
  // seams above hold it.
  auto windows = makeWindows(queues, stateModel, defaults, parts.worker, speakSelection, dictation);
  // Set only now because the overlay is made before the windows. The weak pointer keeps the
  // overlay from holding them, and an error that comes after they are gone opens nothing.
  overlay->onTapError = [w = std::weak_ptr<Windows>(windows)] {
    if (auto self = w.lock()) self->showSettings(ports::SettingsPane::dictation);
  };
  parts.windows = windows;
  auto captions = std::make_shared<CaptionWindow>(defaults);
  // Not one of the ServiceQueues: this queue is made on the spot and only the caption window is
  // handed it.
  captions->loadFontsOn(serial("murla.captions.fonts"));
  parts.captions = captions;
  // Nothing is narrated yet. The engine and the worker are copied and not moved, because the
  // coordinator receives them in the parts as well.
  parts.narration = makeNarrationFactory(parts.oneShotEngine, parts.worker, queues.tailReads);
  // This and the next line hand over the functions themselves, so the answers are fetched when
  // they are wanted and not fixed at composition.
  parts.spawnDisabled = &CompanionCalls::ctlSpawnDisabled;
  parts.startAtLogin = &ports::LoginItem::isEnabled;
  parts.shell = QuitTeardown::shared();
  return parts;
}

}  // namespace murla::app
