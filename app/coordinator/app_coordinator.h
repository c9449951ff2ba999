#pragma once
// The hub of the service: it holds the audio queue, the now-playing snapshot,
// the message history, the session index and the
// control socket, and ties them to the collaborators that do the work:
// playback control (and the media keys), the attached sessions, the state
// tick, the menu's reflection, the speech engines and the state file. It
// answers the control commands and keeps the public surface the suites use;
// the work itself lives in the collaborators' files. It builds none of them:
// the composition root does (app/composition/coordinator_assembly.h) and
// hands them in; the coordinator connects them and starts them in order.
//
// Main queue only, except where a member says otherwise. Made through
// create(): callbacks it hands out hold it (or a collaborator) weakly and do
// nothing once it is gone.

#include "app/coordinator/coordinator_components.h"
#include "app/coordinator/coordinator_parts.h"
#include "app/coordinator/media_keys.h"
#include "app/coordinator/playback_control.h"
#include "app/coordinator/session_discovery.h"
#include "app/coordinator/session_rules.h"
#include "app/coordinator/state_file.h"
#include "app/coordinator/state_ticker.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "playback/audio_chunk.h"
#include "playback/message_history_queue.h"
#include "ports/commands.h"
#include "ports/menu.h"
#include "ports/search_panel.h"
#include "ports/voice_commands.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace murla::app {

class AppCoordinator : public ports::CommandTargets, public std::enable_shared_from_this<AppCoordinator> {
 public:
  using StateTick = app::StateTick;
  using SelftestRemoteCommand = MediaKey;

  static constexpr int kStateTickMs = StateTicker::kStateTickMs;
  static constexpr int kErrorClearMs = StateTicker::kErrorClearMs;

  // Takes the components the composition root built from `parts`
  // (app/composition/coordinator_assembly.h) and connects them; starts
  // nothing. `parts` come from the root or a test.
  static std::shared_ptr<AppCoordinator> create(std::string socketPath, CoordinatorParts parts,
                                                CoordinatorComponents components);
  // A part left out is a wiring mistake: throws std::invalid_argument naming
  // it, rather than a crash later. The root asks before it builds anything.
  static void requireParts(const CoordinatorParts& parts);
  // `make`, which first asks for the sound server (once, off the main
  // queue): the narration the attached sessions are handed.
  static NarrationFactory askingForSoundFirst(NarrationFactory make);
  ~AppCoordinator() override;
  AppCoordinator(const AppCoordinator&) = delete;
  AppCoordinator& operator=(const AppCoordinator&) = delete;

  // Connects the components and starts the background work and the tick.
  // Once.
  void start();

  // Components.
  const std::string& socketPath() const { return socketPath_; }
  const std::shared_ptr<AudioQueue>& queue() const { return components_.queue; }
  const std::shared_ptr<NowPlayingSnapshotWriter>& nowPlayingSnapshot() const { return components_.nowPlayingSnapshot; }
  const std::shared_ptr<MessageHistoryQueue>& messageHistoryQueue() const { return components_.history; }
  ports::Captions& captions() { return *captionWindow_; }
  const std::shared_ptr<search::SessionIndex>& sessionIndex() const { return components_.sessionIndex; }
  // Answers tts://session/<id>[/message/<mid>] links (attaching the session).
  const std::shared_ptr<search::DesktopSearchIndexer>& desktopSearch() const { return components_.desktopSearch; }
  // The collaborators, for the wiring of the windows that come later.
  PlaybackControl& playback() { return *components_.playback; }
  AttachedSessions& sessions() { return *components_.sessions; }
  CoordinatorEngines& engines() { return *components_.engines; }
  MenuReflector& menuReflector() { return *components_.menu; }
  // The service's model of the state file and its one writer.
  StateFile& stateFile() { return *components_.stateFile; }
  std::size_t activeNativeTailerCount() const;
  // The ids listed in the state file's "sessions" (not the running tailers).
  std::set<std::string> currentAttachedIds() const;

  // The session index as the search panel reads it (through searchPanelHost()).
  std::function<std::shared_ptr<const search::SearchCorpus>()> corpusSource() const;
  ports::IndexProgress indexProgress() const;
  // What the search panel is given: the three above, and its session rows'
  // attach, which goes through openIndexedSession().
  std::shared_ptr<ports::SearchPanelHost> searchPanelHost();

  // Playback control: the rest is on playback().
  void applyHistoryState(const MessageHistoryQueueState& state);
  void togglePause();
  void applyPauseState(bool paused);
  bool isPaused() const;
  void skipCurrent();
  void setVolume(int percent);
  void handleScrub(std::int64_t toIndex);
  bool userDismissedCaptionsAfterAttach() const;
  void setUserDismissedCaptionsAfterAttach(bool value);

  // Control commands: one object as the socket hands it over.
  void handleIPC(const Json& command);
  // Test hook: normalises like the socket, then dispatches.
  void _selftestDispatchIPC(const Json& command);
  // When set, injected text goes here instead of the input sinks.
  std::function<void(const std::string& text, bool submit)> _selftestRemoteInjectSink;

  // CommandTargets.
  void play(const AudioChunk& chunk) override;
  void setCaptionText(const std::string& text) override;
  void highlightCaption(double progress) override;
  void showCaptions() override;
  void hideCaptions() override;
  // Stop, then the history wiped.
  void clearPlayback() override;
  // Stop (the socket's "clear", the menu's Stop, the spoken "stop"): what is
  // queued is dropped, and the narration of every message read so far ends
  // (AttachedSessions::cutNarrationShort); the sessions stay attached and
  // their next replies are narrated.
  void stopNarration();
  void quit() override;
  void openSearch() override;
  void openSettings() override;
  void inject(const std::string& text, bool submit) override;
  void scrub(std::int64_t messagesBack) override { handleScrub(messagesBack); }
  void speakText(const std::string& text) override;
  void speakFile(const std::string& path) override;
  void speakSelection() override;
  void openUrl(const std::string& url) override;
  void attachAgentSession(const transcripts::SessionAddress& session) override;

  // Media keys (media_keys.h), installed once.
  void installRemoteCommandHandlers() { mediaKeys_.install(); }
  void _selftestInstallRemoteCommandHandlers() { installRemoteCommandHandlers(); }
  bool _selftestRemoteHandlersInstalled() const { return mediaKeys_.installed(); }
  int _selftestFireRemoteCommand(SelftestRemoteCommand command) { return static_cast<int>(mediaKeys_.press(command)); }
  const MediaKeys::Handlers& _selftestRegisteredHandlers() const { return mediaKeys_.handlers(); }

  // One state tick (state_ticker.h).
  void applyState();

  // Sessions: the rest is on sessions().
  // A Claude Code session by id and folder, its transcript derived from the
  // folder.
  void attachSession(const std::string& id, const std::string& cwd);
  // A session the index lists, by id: looked up off the main queue as a
  // link is, then attached with the agent and transcript the index found.
  // One it does not hold is attached as attachSession() does.
  void openIndexedSession(const std::string& id, const std::string& cwd);
  void attachSessionLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                          const std::string& source, const std::string& branch, const std::string& title);
  void detachSessionLocal(const std::string& id);
  void persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset);
  std::vector<ports::DiscoveredRow> recentSessionsForMenu() const;

  // Engines (coordinator_engines.h).
  bool spawnDisabled() const;
  // TTS_DISABLE_CTL is "1", or a TTS_…_SELFTEST variable is set: no helper
  // program may be started. Read at every call.
  static bool ctlSpawnDisabled();
  static bool shouldPrewarmAtLaunch(bool spawnDisabled) { return !spawnDisabled; }
  // The dictation model (hundreds of MiB) is fetched by itself only for a
  // dictation that could use it: whisper-cli installed and the key heard.
  static bool shouldFetchModelAtStart(bool spawnDisabled, const ports::DictationStatus& dictation) {
    return !spawnDisabled && !dictation.hasModel && dictation.hasRecognizer && dictation.hotkeyHeard;
  }

  // Dictation (dictation_wiring.cpp): the actions spoken commands run, and
  // the dictation section of the menu and the indicator brought up to date.
  const ports::VoiceCommandDispatch& voiceCommandDispatch();
  void refreshDictation();
  const std::shared_ptr<NarrationDucker>& ducker() const { return components_.ducker; }

  // Waits until every state write handed off the main queue is on disk.
  void _testFlushStateWrites();

 private:
  AppCoordinator(std::string socketPath, CoordinatorParts parts, CoordinatorComponents components);
  // start()'s last steps: what a quit does, in order, and what the first
  // moments do not need.
  void addQuitSteps();
  void startLaterParts();
  void wireCallbacks();
  // What each row of the status menu does (menu_actions.cpp).
  ports::MenuActions menuActions();
  // Ducking and spoken commands follow dictation from the start; dictation
  // itself starts with start().
  void wireDictation();
  void handleDictationState(const ports::DictationState& state);

  const std::string socketPath_;
  CoordinatorParts parts_;
  // From the root, kept for the coordinator's life. Declared before the
  // members below, which hold parts of them, so those go first.
  CoordinatorComponents components_;
  // The caption window, from parts_.
  ports::Captions* captionWindow_ = nullptr;
  MediaKeys mediaKeys_;
  std::optional<ports::VoiceCommandDispatch> voiceCommandDispatch_;
  // The search panel's view of the coordinator, handed out by
  // searchPanelHost() as a pointer that shares the coordinator's life.
  class PanelHost final : public ports::SearchPanelHost {
   public:
    explicit PanelHost(AppCoordinator& coordinator) : coordinator_(coordinator) {}
    std::function<std::shared_ptr<const search::SearchCorpus>()> corpusSource() const override;
    ports::IndexProgress indexProgress() const override;
    std::set<std::string> currentAttachedIds() const override;
    void attachSession(const std::string& id, const std::string& cwd) override;

   private:
    AppCoordinator& coordinator_;
  };
  PanelHost panelHost_{*this};
  std::unique_ptr<platform::DesktopSearchBus> desktopSearchBus_;
  bool started_ = false;
  LogPtr log_;
};

}  // namespace murla::app
