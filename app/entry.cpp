#include "app/entry.h"

#include "core/json.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "platform/process_exit.h"
#include "selftest/switch_table.h"

#include <QApplication>
#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace murla::app {

namespace {

// Without a display the service still runs: headless, on Qt's offscreen
// platform.
void chooseHeadlessPlatformIfNeeded() {
  if (std::getenv("QT_QPA_PLATFORM")) return;
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

std::unique_ptr<QCoreApplication> makeApplication(selftest::AppKind kind, int& argc, char** argv) {
  if (kind == selftest::AppKind::Gui) {
    chooseHeadlessPlatformIfNeeded();
    return std::make_unique<QApplication>(argc, argv);
  }
  return std::make_unique<QCoreApplication>(argc, argv);
}

void shutdownOn(const char* signalName) {
  Log::shared()->child({{"module", "main"}})->info("murla shutdown", {{"input", {{"signal", signalName}}}});
  platform::exitProcess(0);
}

}  // namespace

int runMain(int argc, char** argv) {
  // Self-test switches, in chain order; the first that fires ends the process.
  if (const selftest::SwitchRow* row = selftest::firstFiringSwitch()) {
    auto app = makeApplication(row->app, argc, argv);
    const char* value = std::getenv(row->variable);
    platform::exitProcess(row->run(value ? value : ""));
  }

  // Normal start. SIGTERM and SIGINT are blocked before any thread exists and
  // read through signal sources on the main queue (an ignored signal would
  // never reach a signalfd).
  platform::blockSignals({SIGTERM, SIGINT});
  std::signal(SIGPIPE, SIG_IGN);

  Json argvJson = Json::array();
  for (int i = 0; i < argc; ++i) argvJson.push_back(argv[i]);
  Log::shared()->child({{"module", "main"}})
      ->info("murla up", {{"input", {{"pid", static_cast<std::int32_t>(::getpid())}, {"argv", argvJson}}}});

  auto app = makeApplication(selftest::AppKind::Gui, argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  platform::SignalSource term(SIGTERM, [] { shutdownOn("SIGTERM"); });
  platform::SignalSource intr(SIGINT, [] { shutdownOn("SIGINT"); });

  app->exec();
  return 0;
}

}  // namespace murla::app
