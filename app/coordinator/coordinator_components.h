#pragma once
// The coordinator's own components: the player and its history, the session
// index, the state file and the collaborators that do the coordinator's work.
// The composition root (app/composition/coordinator_assembly.cpp) builds them
// from the CoordinatorParts and hands them to AppCoordinator::create, which
// keeps them for its life and connects their callbacks; it builds none
// itself. Every member is set.

#include "core/ipc_server.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murla {
class AudioQueue;
class MessageHistoryQueue;
class NarrationDucker;
class NowPlayingSnapshotWriter;
namespace platform {
class DesktopSearchBus;
class SerialQueue;
}  // namespace platform
namespace search {
class DesktopSearchIndexer;
class SessionAttacher;
class SessionIndex;
}  // namespace search
}  // namespace murla

namespace murla::app {

class AttachedSessions;
class CoordinatorEngines;
class MenuReflector;
class PlaybackControl;
class SessionDiscovery;
class StateFile;
class StateTicker;

struct CoordinatorComponents {
  std::shared_ptr<AudioQueue> queue;
  std::shared_ptr<NowPlayingSnapshotWriter> nowPlayingSnapshot;
  std::shared_ptr<MessageHistoryQueue> history;
  std::shared_ptr<search::SessionIndex> sessionIndex;
  std::shared_ptr<StateFile> stateFile;
  std::shared_ptr<CoordinatorEngines> engines;
  std::shared_ptr<SessionDiscovery> discovery;
  std::shared_ptr<MenuReflector> menu;
  std::shared_ptr<PlaybackControl> playback;
  std::shared_ptr<AttachedSessions> sessions;
  std::shared_ptr<StateTicker> ticker;
  std::shared_ptr<NarrationDucker> ducker;
  // The sessions as the desktops' search and tts:// links reach them; the
  // indexer below holds it weakly, the coordinator keeps it.
  std::shared_ptr<search::SessionAttacher> attacher;
  std::shared_ptr<search::DesktopSearchIndexer> desktopSearch;
  // Offers the indexer on the session bus; called once, late in the start.
  // Nothing, with the reason in the string, when the bus cannot be had.
  std::function<std::unique_ptr<platform::DesktopSearchBus>(std::string* error)> publishDesktopSearch;
  std::unique_ptr<IPCServer> ipc;
  // Where "play" looks at and copies the files it is given.
  std::shared_ptr<platform::SerialQueue> playFiles;
  // What a quit does with these components, in order; handed to the shell
  // once the start has the socket listening.
  std::vector<std::function<void()>> quitSteps;
};

}  // namespace murla::app
