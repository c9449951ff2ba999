// Quitting with a speech worker and another child running: the worker's stop
// runs first, the process ends with status 0 within the watchdog even when
// that stop hangs, and no child outlives the process. In stuck-log the log
// is written first (tests/e2e/quit-children.sh puts a FIFO nobody reads at
// its path): the exit's flush of the log must not wait for it either.
//   quit_children polite|stuck|stuck-log OUT_DIR
// Writes OUT_DIR/pids (the children's ids) and, from the worker stop,
// OUT_DIR/stopped; tests/e2e/quit-children.sh checks the rest.
#include "app/composition/quit_teardown.h"
#include "core/log.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

using namespace murla;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::blockSignals({SIGTERM, SIGINT});
  QCoreApplication app(argc, argv);
  const std::string mode = argv[1], out = argv[2];

  platform::ChildOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"600"};
  platform::Child worker(sleeper);  // stands for the speech worker
  platform::Child other(sleeper);   // any other child of the service
  if (!worker.started() || !other.started()) return 3;
  std::ofstream(out + "/pids") << worker.pid() << "\n" << other.pid() << "\n";

  app::QuitTeardown::shared()->addWorkerStop([&worker, mode, out] {
    std::ofstream(out + "/stopped") << "1\n";
    if (mode != "polite") std::this_thread::sleep_for(std::chrono::seconds(600));
    worker.terminateThenKill(platform::Millis(200));
  });
  if (mode == "stuck-log") Log::shared()->info("quit test: the log is written before the quit");
  platform::postMain([] { app::QuitTeardown::shared()->quitNow(); });
  app.exec();
  return 4;  // never reached: quitNow() ends the process
}
