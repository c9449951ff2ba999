#pragma once
// Ending the service, the shell the coordinator quits through: every way out
// (the "quit" command, SIGTERM, SIGINT, the menu) first marks the quit (from
// then on nothing new starts: no program, no synthesis), runs the stops in
// the order the root wrote them beside the parts they end
// (coordinator_assembly.cpp: the socket, where narration stands, the speech
// worker, the pairing daemon), arms the watchdog that ends the process after
// QuitTeardownPlan::watchdogDeadline whatever happens, and leaves through
// platform::exitProcess(), which removes the control socket, flushes the log
// and ends the children that remain.

#include "ports/shell.h"

#include <functional>
#include <memory>
#include <vector>

namespace murla::app {

class QuitTeardown final : public ports::Shell {
 public:
  // The process's one teardown; never destroyed (it runs while exiting).
  static const std::shared_ptr<QuitTeardown>& shared();

  // A speech worker's orderly stop (its quit line, then its end). Main queue.
  void addWorkerStop(std::function<void()> stop) override;

  // The "quit" command and the signals: stops the workers and exits 0.
  [[noreturn]] void quitNow() override;
  // The menu's quit: the same stops, then exit 0 from the main queue.
  void quitFromMenu() override;

 private:
  void armWatchdog();
  void stopWorkers();
  std::vector<std::function<void()>> workerStops_;
};

}  // namespace murla::app
