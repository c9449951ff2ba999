#pragma once
// The state tick: every 1.5 s the state file is read once and applied in a
// fixed order (volume, mute, pause unless narration is ducked, caption
// visibility, the synthesizing banner or an error that clears after 4 s,
// the detach latch, the menu, the auto-attach, the agent's theme).
//
// Made through create(); its timer and delayed work hold it weakly. Main
// queue only.

#include "app/coordinator/attached_sessions.h"
#include "app/coordinator/menu_reflector.h"
#include "app/coordinator/state_file.h"
#include "core/log.h"
#include "ports/captions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace murla {
class AudioQueue;
class NarrationDucker;
namespace platform {
class RepeatingTimer;
}
}  // namespace murla

namespace murla::app {

class StateTicker : public std::enable_shared_from_this<StateTicker> {
 public:
  static constexpr int kStateTickMs = 1500;
  static constexpr int kErrorClearMs = 4000;

  static std::shared_ptr<StateTicker> create(std::shared_ptr<StateFile> stateFile, std::shared_ptr<AudioQueue> queue,
                                             ports::Captions& captions, std::shared_ptr<AttachedSessions> sessions,
                                             std::shared_ptr<MenuReflector> menu);
  ~StateTicker();
  StateTicker(const StateTicker&) = delete;
  StateTicker& operator=(const StateTicker&) = delete;

  // Starts the repeating tick; the first comes one period from now. Once.
  void start();
  // One tick.
  void applyState();
  // Runs at the end of every tick (the control socket's look at its file).
  std::function<void()> afterTick;
  // While `ducker` holds narration for dictation, the file's pause flag
  // waits until it lets go.
  void setDucker(std::shared_ptr<NarrationDucker> ducker) { ducker_ = std::move(ducker); }

 private:
  StateTicker(std::shared_ptr<StateFile> stateFile, std::shared_ptr<AudioQueue> queue, ports::Captions& captions,
              std::shared_ptr<AttachedSessions> sessions, std::shared_ptr<MenuReflector> menu);
  void applyHarnessTheme(const StateTick* tick);
  // Clears `error` from the file kErrorClearMs after it was first shown.
  void scheduleErrorClear(const std::string& error);

  const std::shared_ptr<StateFile> stateFile_;
  const std::shared_ptr<AudioQueue> queue_;
  ports::Captions& captions_;
  const std::shared_ptr<AttachedSessions> sessions_;
  const std::shared_ptr<MenuReflector> menu_;
  std::shared_ptr<NarrationDucker> ducker_;
  std::unique_ptr<platform::RepeatingTimer> timer_;
  bool errorClearPending_ = false;
  std::string errorToClear_;  // the error the pending clear is for
  std::uint64_t errorClearGeneration_ = 0;
};

}  // namespace murla::app
