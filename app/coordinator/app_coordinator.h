#pragma once
// The hub of the service: it owns the audio queue, the now-playing snapshot,
// the message history, the caption window and the narration of every
// attached session, and ties them together. It polls the shared state file
// every 1.5 s (the state tick), attaches and detaches sessions, carries out
// playback control from the captions, the menu and the media keys, and keeps
// the speech engines warm.
//
// Main queue only, except where a member says otherwise. Made through
// create(): callbacks it hands out hold it weakly and do nothing once it is
// gone.

#include "app/coordinator/coordinator_parts.h"
#include "app/coordinator/session_rules.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "ports/commands.h"
#include "playback/audio_chunk.h"
#include "playback/message_history_queue.h"
#include "platform/mpris.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace murla {
class AudioQueue;
class CaptionWindow;
class IPCServer;
class NarrationDucker;
class NowPlayingSnapshotWriter;
class ResolveGeneration;
namespace platform {
class DesktopSearchBus;
class RepeatingTimer;
class SerialQueue;
}  // namespace platform
namespace speech {
class SpeechEngine;
}
namespace search {
class SessionIndex;
class SessionAttacher;
class DesktopSearchIndexer;
}  // namespace search
}  // namespace murla

namespace murla::app {

class AppCoordinator : public ports::CommandTargets, public std::enable_shared_from_this<AppCoordinator> {
 public:
  // One reading of the state file, shared by the steps of a tick.
  struct StateTick {
    std::shared_ptr<const Json> obj;
    ServiceState state;
  };

  enum class SelftestRemoteCommand { play, pause, toggle, next, previous };

  // How long a state-file write made on the main queue waits for the lock
  // before it is skipped, so a stuck peer never freezes the captions or the
  // socket (the next tick re-applies the file).
  static constexpr double kMainQueueLockWait = 0.25;
  static constexpr int kStateTickMs = 1500;
  static constexpr int kErrorClearMs = 4000;

  // Builds every component; starts nothing. `parts` come from the
  // composition root (app/composition) or a test.
  static std::shared_ptr<AppCoordinator> create(std::string socketPath, CoordinatorParts parts);
  ~AppCoordinator() override;
  AppCoordinator(const AppCoordinator&) = delete;
  AppCoordinator& operator=(const AppCoordinator&) = delete;

  // Connects the components and starts the background work and the tick.
  // Once.
  void start();

  // Components.
  const std::string& socketPath() const { return socketPath_; }
  const std::shared_ptr<AudioQueue>& queue() const { return queue_; }
  const std::shared_ptr<NowPlayingSnapshotWriter>& nowPlayingSnapshot() const { return nowPlayingSnapshot_; }
  const std::shared_ptr<MessageHistoryQueue>& messageHistoryQueue() const { return history_; }
  CaptionWindow& captionWindow() { return *captionWindow_; }
  const std::shared_ptr<speech::SpeechEngine>& oneShotEngine() const { return oneShotEngine_; }
  const std::shared_ptr<search::SessionIndex>& sessionIndex() const { return sessionIndex_; }
  // Answers tts://session/<id>[/message/<mid>] links (attaching the session).
  const std::shared_ptr<search::DesktopSearchIndexer>& desktopSearch() const { return desktopSearch_; }
  std::size_t activeNativeTailerCount() const { return nativeTailers_.size(); }
  // The ids listed in the state file's "sessions" (not the running tailers).
  std::set<std::string> currentAttachedIds() const;

  // Playback control.
  void handleChunkStart(const AudioChunk& chunk, std::int64_t index, std::int64_t total);
  void applyHistoryState(const MessageHistoryQueueState& state);
  void applySkipOutcome(const SkipOutcome& outcome);
  void jumpToLive();
  void togglePause();
  void applyPauseState(bool paused);
  bool isPaused() const;
  void skipCurrent();
  bool canNavigateHistory() const;
  void toggleMute();
  void setVolume(int percent);
  void setSpeed(double speed);
  void setPlayer(const std::string& player);
  void toggleCaptions();
  // Plays one message of the history: its ring copies, or a new synthesis.
  void resolveMessage(const MessageRef& ref);

  // Control commands: one object as the socket hands it over.
  void handleIPC(const Json& command);
  // Test hook: normalises like the socket, then dispatches.
  void _selftestDispatchIPC(const Json& command);
  // Moves the history cursor `toIndex` messages back from the newest (0 or
  // less: back to live) and plays where it lands.
  void handleScrub(std::int64_t toIndex);
  // When set, injected text goes here instead of the input sinks.
  std::function<void(const std::string& text, bool submit)> _selftestRemoteInjectSink;

  // CommandTargets.
  void play(const AudioChunk& chunk) override;
  void setCaptionText(const std::string& text) override;
  void highlightCaption(double progress) override;
  void showCaptions() override;
  void hideCaptions() override;
  void clearPlayback() override;
  void quit() override;
  void openSearch() override;
  void inject(const std::string& text, bool submit) override;
  void scrub(std::int64_t messagesBack) override { handleScrub(messagesBack); }
  void speakText(const std::string& text) override;
  void speakFile(const std::string& path) override;
  void speakSelection() override;
  void openUrl(const std::string& url) override;

  // Media keys (the MPRIS player's methods), installed once.
  void installRemoteCommandHandlers();
  void _selftestInstallRemoteCommandHandlers() { installRemoteCommandHandlers(); }
  bool _selftestRemoteHandlersInstalled() const { return remoteHandlersInstalled_; }
  int _selftestFireRemoteCommand(SelftestRemoteCommand command);
  // Filled at install under TTS_REMOTE_COMMAND_CENTER_SELFTEST=1.
  static std::map<std::string, std::function<platform::RemoteCommandStatus()>>& _selftestRegisteredHandlers();

  // The state tick.
  void applyState();
  bool userDetachedThisRunForTest() const { return userDetachedThisRun_; }
  void refreshMenuBar(const StateTick* tick = nullptr);

  // Sessions.
  void attachSession(const std::string& id, const std::string& cwd);
  void attachSessionLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                          const std::string& source, const std::string& branch, const std::string& title);
  void detachSessionLocal(const std::string& id);
  // The offset sink of every tailer: remembered at once, written to the
  // state file off the main queue, and only when it changed.
  void persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset);
  std::vector<ports::DiscoveredRow> recentSessionsForMenu() const;
  bool userDismissedCaptionsAfterAttach() const { return userDismissedCaptionsAfterAttach_; }
  void setUserDismissedCaptionsAfterAttach(bool value) { userDismissedCaptionsAfterAttach_ = value; }

  // Engines. Returns whether a prewarm was started; with spawning disabled
  // nothing starts and `onReady` is never called.
  bool prewarmKokoro(std::function<void()> onReady);
  MessageHistoryQueue::SynthFunction makeResynthSynth();
  bool spawnDisabled() const;
  // TTS_DISABLE_CTL is "1", or a TTS_…_SELFTEST variable is set: no helper
  // program may be started. Read at every call.
  static bool ctlSpawnDisabled();
  static bool shouldPrewarmAtLaunch(bool spawnDisabled) { return !spawnDisabled; }

  // Waits until every state write handed off the main queue is on disk.
  void _testFlushStateWrites();

 private:
  AppCoordinator(std::string socketPath, CoordinatorParts parts);
  void wireCallbacks();

  // State file writes made on the main queue: bounded wait for the lock.
  bool writeState(const ServiceState::Mutation& mutation) const;
  // State file writes that need no answer: off the main queue, in order.
  void writeStateLater(ServiceState::Mutation mutation);

  std::optional<StateTick> readTick() const;
  struct FileSignature {
    std::uint64_t inode = 0;
    std::int64_t size = 0, seconds = 0, nanoseconds = 0;
    bool operator==(const FileSignature&) const = default;
  };
  mutable std::optional<StateTick> lastTick_;
  mutable FileSignature lastTickSignature_;
  SessionLists readSessionsFromState(const StateTick* tick) const;
  void maybeAutoAttachSoleSession(const StateTick* tick);
  void applyHarnessTheme(const StateTick* tick);
  void scheduleErrorClear();
  void startNativeTailer(const std::string& id, const std::string& source, const std::string& transcript,
                         std::int64_t startOffset);
  void resolveColdMessage(const MessageRef& ref);
  platform::RemoteCommandStatus runRemoteCommand(SelftestRemoteCommand command);
  void flushOffsets();

  const std::string socketPath_;
  CoordinatorParts parts_;
  std::shared_ptr<AudioQueue> queue_;
  std::shared_ptr<NowPlayingSnapshotWriter> nowPlayingSnapshot_;
  std::shared_ptr<MessageHistoryQueue> history_;
  std::map<std::string, std::unique_ptr<NarrationHandle>> nativeTailers_;
  std::unique_ptr<CaptionWindow> captionWindow_;
  std::shared_ptr<search::SessionIndex> sessionIndex_;
  std::shared_ptr<search::SessionAttacher> attacher_;
  std::shared_ptr<search::DesktopSearchIndexer> desktopSearch_;
  std::unique_ptr<platform::DesktopSearchBus> desktopSearchBus_;
  std::unique_ptr<IPCServer> ipc_;
  std::unique_ptr<platform::RepeatingTimer> stateTimer_;
  std::string lastSnippet_;
  bool remoteHandlersInstalled_ = false;
  bool started_ = false;
  std::shared_ptr<speech::SpeechEngine> oneShotEngine_;
  std::shared_ptr<ResolveGeneration> coldResolveGeneration_;
  bool userDismissedCaptionsAfterAttach_ = false;
  bool userDetachedThisRun_ = false;
  std::set<std::string> lastKnownAttachedIds_;
  bool errorClearPending_ = false;
  // Made by the dictation wiring; none until then.
  std::shared_ptr<NarrationDucker> ducker_;

  // Offsets waiting to be written, and the last written per session.
  struct OffsetBook;
  std::shared_ptr<OffsetBook> offsets_;
  std::unique_ptr<platform::SerialQueue> stateWrites_;
  LogPtr log_;
};

// Walks the history cursor `messagesBack` messages back from live (0 or less:
// forward to live), within a budget of 256 steps. Returns whether the audio
// queue is to be cleared (a walk to live) and, for a walk back, whether the
// message where the cursor stands is to be played.
struct ScrubResult {
  bool clearQueue = false;
  bool resolveCurrent = false;
};
ScrubResult walkHistory(MessageHistoryQueue& history, std::int64_t messagesBack);

}  // namespace murla::app
