#include "app/entry.h"

#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "app/composition/quit_teardown.h"
#include "app/coordinator/app_coordinator.h"
#include "app/launch_mode.h"
#include "app/legacy_modes.h"
#include "core/heap.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_store.h"
#include "platform/app_icon.h"
#include "platform/bus_check.h"
#include "platform/dispatch.h"
#include "platform/module_loader.h"
#include "platform/process_exit.h"
#include "platform/qt_x11.h"
#include "platform/signal_mask.h"
#include "platform/sound_server.h"
#include "selftest/switch_table.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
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
    auto app = std::make_unique<QApplication>(argc, argv);
    // Window titles name the product as its users know it: the desktop shows
    // "Settings — Murla", and "Murla" for a window without a title of its
    // own, where the toolkit would show the file name "murla".
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Murla"));
    // Murla's icon in every title bar and window switcher, not the generic
    // one; drawn when the first window asks for it.
    platform::useApplicationIcon();
    return app;
  }
  return std::make_unique<QCoreApplication>(argc, argv);
}

// `text` with a line feed at its end (added when it has none).
void writeLine(int fd, std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

void shutdownOn(const char* signalName) {
  Log::shared()->child({{"module", "main"}})->info("murla shutdown", {{"input", {{"signal", signalName}}}});
  QuitTeardown::shared()->quitNow();
}

// The X server went away under the service (it ended, the session closed):
// Qt would end the process there and then, leaving the socket, the chunks and
// the speech worker behind and where narration stood unwritten. It leaves
// as a quit does instead.
void quitOnDisplayLoss() {
  platform::onQtDisplayLost([] {
    Log::shared()->child({{"module", "main"}})->warn("X server connection lost; quitting");
    QuitTeardown::shared()->quitNow();
  });
}

// What the mode asks for, once the event loop runs. Held for the life of the
// process.
struct Delegate {
  Mode mode;
  std::shared_ptr<AppCoordinator> coordinator;
  std::unique_ptr<LegacyCaptionsServer> legacy;
  std::vector<std::string> pendingDeepLinks;

  void didFinishLaunching() {
    if (auto* service = std::get_if<ServiceMode>(&mode)) {
      pendingDeepLinks.insert(pendingDeepLinks.end(), service->urls.begin(), service->urls.end());
      // Kept until the process ends (it leaves without running destructors).
      const ServiceQueues& queues = *new ServiceQueues();
      cleanUpChunkFiles(queues);
      removeInterruptedWrites(queues);
      CoordinatorParts parts = composeCoordinatorParts(queues);
      parts.welcomeWasShown = [defaults = parts.defaults] { return welcomeWasShown(*defaults); };
      auto started = composeCoordinator(service->socket, std::move(parts));
      started->start();
      coordinator = std::move(started);
      quitOnDisplayLoss();
      drainPendingDeepLinks();
      if (service->openSettings) coordinator->openSettings();
    } else if (auto* captions = std::get_if<CaptionsServeMode>(&mode)) {
      legacy = std::make_unique<LegacyCaptionsServer>(captions->socket);
      legacy->start();
    } else if (auto* player = std::get_if<PlayerArgs>(&mode)) {
      runLegacyPlayer(*player);
    }
  }

  // Links that came before the coordinator, in arrival order, each once.
  void drainPendingDeepLinks() {
    if (pendingDeepLinks.empty()) return;
    auto links = std::move(pendingDeepLinks);
    pendingDeepLinks.clear();
    for (const auto& url : links) coordinator->openUrl(url);
  }
};

}  // namespace

int runMain(int argc, char** argv) {
  heap::keepLargeBlocksSeparate();
  // What every mode shares, kept until the process ends (it leaves without
  // running destructors); each queue makes its thread only once work comes.
  handOutProcessQueues(*new ProcessQueues());
  // Self-test switches, in chain order; the first that fires ends the process.
  if (const selftest::SwitchRow* row = selftest::firstFiringSwitch()) {
    auto app = makeApplication(row->app, argc, argv);
    const char* value = std::getenv(row->variable);
    platform::exitProcess(row->run(value ? value : ""));
  }

  // SIGTERM and SIGINT are blocked before any thread exists and read through
  // signal sources on the main queue (an ignored signal would never reach a
  // signalfd). A hang-up (the terminal that started the service closed) is a
  // quit too, unless hang-ups were to be ignored (nohup). A broken client
  // socket fails its write instead of killing us.
  const bool hangUpQuits = !platform::signalIgnored(SIGHUP);
  platform::blockSignals({SIGTERM, SIGINT});
  if (hangUpQuits) platform::blockSignals({SIGHUP});
  std::signal(SIGPIPE, SIG_IGN);
  // Still alone: the environment may change.
  platform::nameSoundStreams("Murla", "murla");

  const std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> notes;
  // The launch reads the file only to find a link's session: a refusal is
  // the service's to say (a launch that becomes the service says it then),
  // not said again by every link handed over.
  const std::shared_ptr<StateStore> state = makeStateStore(false);
  Mode mode = parseMode(args, &tryNotifyExistingService, &notes,
                        [state](const std::string& id) { return sessionExistsOnDisk(*state, id); });
  for (const auto& note : notes) writeLine(STDERR_FILENO, note);
  // The instance lock, before anything of the service is made: a launch
  // that lost it to one started at the same moment hands that one its link
  // once it answers. The wait is this launch's own; no window or queue of
  // it exists yet.
  if (auto* service = std::get_if<ServiceMode>(&mode)) {
    if (auto settled = takeLockOrHandOver(*service, &tryNotifyExistingService, kServiceAnswerBound))
      mode = std::move(*settled);
  }
  if (auto* exitNow = std::get_if<ExitNow>(&mode)) {
    if (!exitNow->message.empty()) writeLine(exitNow->toStdout ? STDOUT_FILENO : STDERR_FILENO, exitNow->message);
    platform::exitProcess(exitNow->status);
  }

  Json argvJson = Json::array();
  for (const auto& a : args) argvJson.push_back(a);
  Log::shared()->child({{"module", "main"}})
      ->info("murla up", {{"input", {{"pid", static_cast<std::int32_t>(::getpid())}, {"argv", argvJson}}}});

  // Modes with windows: Qt's parts would open the session bus on their own
  // with the first window, so the bus is asked first (platform/bus_check.h).
  const bool makesWindows = std::holds_alternative<ServiceMode>(mode) || std::holds_alternative<CaptionsServeMode>(mode);
  if (makesWindows) platform::BusCheck::startChecking(platform::BusCheck::Bus::session);
  auto app = makeApplication(selftest::AppKind::Gui, argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (makesWindows) platform::BusCheck::settleQtSessionBus();

  platform::SignalSource term(SIGTERM, [] { shutdownOn("SIGTERM"); });
  platform::SignalSource intr(SIGINT, [] { shutdownOn("SIGINT"); });
  std::optional<platform::SignalSource> hangUp;
  if (hangUpQuits) hangUp.emplace(SIGHUP, [] { shutdownOn("SIGHUP"); });

  static auto* delegate = new Delegate{std::move(mode), nullptr, nullptr, {}};  // lives as long as the process
  // The service is set up before the event loop runs, so that its socket
  // accepts as early as it can; the legacy modes start from inside the loop.
  if (std::holds_alternative<ServiceMode>(delegate->mode)) {
    // Its parts load their modules off the main queue beforehand.
    platform::keepModuleLoadsOffTheMainThread(true);
    delegate->didFinishLaunching();
    // What the main thread did with modules up to here, for whoever reads
    // the log: it loaded none, and none was asked for on it.
    const platform::MainThreadModuleLoads loads = platform::mainThreadModuleLoads();
    Log::shared()->child({{"module", "main"}})
        ->info("service started",
               {{"result",
                 {{"mainThreadLoadsModules", !loads.loaded.empty() || !loads.sentAway.empty()},
                  {"loadedOnTheMainThread", loads.loaded},
                  {"askedForOnTheMainQueue", loads.sentAway}}}});
  } else {
    platform::postMain([] { delegate->didFinishLaunching(); });
  }

  app->exec();
  platform::exitProcess(0);
}

}  // namespace murla::app
