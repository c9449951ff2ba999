#include "app/composition/coordinator_assembly.h"

#include "app/coordinator/attached_sessions.h"
#include "app/coordinator/coordinator_engines.h"
#include "app/coordinator/menu_reflector.h"
#include "app/coordinator/playback_control.h"
#include "app/coordinator/session_discovery.h"
#include "app/coordinator/state_file.h"
#include "app/coordinator/state_ticker.h"
#include "core/companion_calls.h"
#include "core/ipc_server.h"
#include "platform/desktop_search_bus.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "playback/message_history_queue.h"
#include "playback/narration_ducker.h"
#include "playback/now_playing_snapshot.h"
#include "playback/playback_backlog.h"
#include "search/desktop_search.h"
#include "search/session_index.h"
#include "transcripts/agents.h"

#include <unistd.h>

#include <utility>

namespace murla::app {

namespace {

// The way back to the sessions for links (the desktops' search, tts://),
// held weakly.
class Attacher : public search::SessionAttacher {
 public:
  explicit Attacher(std::weak_ptr<AttachedSessions> sessions) : sessions_(std::move(sessions)) {}
  void attachFound(const search::FoundSession& s) override {
    if (auto sessions = sessions_.lock()) sessions->attachLocal(s.id, s.cwd, s.transcript, s.source, s.branch, s.title);
  }
  void sessionNotFound(const std::string& id) override {
    if (auto sessions = sessions_.lock()) sessions->attachListedOrReport(id);
  }

 private:
  std::weak_ptr<AttachedSessions> sessions_;
};

// The session index's newest sessions, each with its agent; none while its
// cache is still loading, which the main queue does not wait for (the index
// is not settled then either).
std::function<std::vector<IndexedSession>()> indexedSessionsOf(std::weak_ptr<search::SessionIndex> index) {
  return [index] {
    std::vector<IndexedSession> sessions;
    auto i = index.lock();
    if (!i || i->loadingCache()) return sessions;
    for (const auto& m : i->newest(SessionDiscovery::kIndexedRowsLooked)) {
      const auto source = transcripts::historySourceFromId(m.source);
      const auto* root = source ? transcripts::findSessionRoot(*source) : nullptr;
      sessions.push_back({m.sessionId, m.cwd, m.lastAssistantSnippet, m.jsonlPath, m.mtime, m.firstUserPrompt,
                          m.gitBranch, m.source, root && transcripts::isSubAgentTranscript(*root, m.jsonlPath)});
    }
    return sessions;
  };
}

// Whether the index is not in the middle of a rescan.
std::function<bool()> indexSettledOf(std::weak_ptr<search::SessionIndex> index) {
  return [index] {
    auto i = index.lock();
    return !i || !i->reconcileProgress().inFlight;
  };
}

}  // namespace

CoordinatorComponents buildCoordinatorComponents(const std::string& socketPath, const CoordinatorParts& parts) {
  AppCoordinator::requireParts(parts);
  ports::Captions& captions = *parts.captions;
  CoordinatorComponents c;
  c.queue = AudioQueue::create();
  c.nowPlayingSnapshot = std::make_shared<NowPlayingSnapshotWriter>(parts.queues.nowPlaying);
  c.history = MessageHistoryQueue::create();
  c.sessionIndex = search::SessionIndex::make();
  c.stateFile = parts.stateFile;
  c.engines = CoordinatorEngines::create(parts.oneShotEngine, parts.worker, parts.spawnDisabled, c.stateFile,
                                         parts.queues);
  c.discovery = std::make_shared<SessionDiscovery>(
      parts.indexedSessions ? parts.indexedSessions : indexedSessionsOf(c.sessionIndex),
      parts.runningSessions ? parts.runningSessions : SessionDiscovery::runningAiderSessions(),
      parts.indexSettled ? parts.indexSettled
                         : (parts.indexedSessions ? std::function<bool()>{} : indexSettledOf(c.sessionIndex)));
  c.menu = std::make_shared<MenuReflector>(parts.menu, c.queue, c.stateFile, c.discovery, parts.startAtLogin,
                                           parts.defaults, parts.dictation);
  // The menu opening is the moment its disk facts are looked at again.
  parts.menu->setOnOpening([menu = std::weak_ptr<MenuReflector>(c.menu)] {
    if (auto m = menu.lock()) m->refresh();
  });
  c.playback =
      std::make_shared<PlaybackControl>(c.queue, c.history, c.nowPlayingSnapshot, captions, c.engines, c.stateFile, c.menu);
  c.sessions = AttachedSessions::create({c.stateFile, AppCoordinator::askingForSoundFirst(parts.narration), c.playback,
                                         c.engines, c.history, c.queue, &captions, c.menu, c.discovery,
                                         std::make_shared<PlaybackBacklog>()});
  c.ticker = StateTicker::create(c.stateFile, c.queue, captions, c.sessions, c.menu);
  c.ducker = std::make_shared<NarrationDucker>(c.queue);
  c.attacher = std::make_shared<Attacher>(c.sessions);
  c.desktopSearch = std::make_shared<search::DesktopSearchIndexer>(c.sessionIndex, c.attacher, parts.queues.searchScoring);
  c.publishDesktopSearch = [indexer = std::weak_ptr<search::DesktopSearchIndexer>(c.desktopSearch)](
                               std::string* error) -> std::unique_ptr<platform::DesktopSearchBus> {
    auto i = indexer.lock();
    return i ? platform::DesktopSearchBus::publish(i, error) : nullptr;
  };
  c.ipc = std::make_unique<IPCServer>(socketPath);
  c.playFiles = parts.queues.play;

  // What a quit does, in this order, on every way out (QuitTeardown runs
  // them; the process then leaves without running destructors). The socket
  // goes first, before the slower stops: a quit cut short by its watchdog
  // must not leave a socket with nobody behind it.
  c.quitSteps.emplace_back([path = socketPath] { ::unlink(path.c_str()); });
  // Then where each session's narration stands, for the next run.
  c.quitSteps.emplace_back([stateFile = c.stateFile] { stateFile->flushAtExit(); });
  // Then the worker, whichever way the quit comes.
  c.quitSteps.push_back(c.engines->workerStop());
  // Last the pairing daemon the Pairing sheet may have started: it is
  // detached, so the exit's end of the children never reaches it. The
  // companion tool stops it, not awaited.
  c.quitSteps.emplace_back([] { CompanionCalls::runCtl({"stop-daemon"}, true); });
  return c;
}

std::shared_ptr<AppCoordinator> composeCoordinator(std::string socketPath, CoordinatorParts parts) {
  CoordinatorComponents components = buildCoordinatorComponents(socketPath, parts);
  return AppCoordinator::create(std::move(socketPath), std::move(parts), std::move(components));
}

}  // namespace murla::app
