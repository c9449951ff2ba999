/*
 * Ends the process in two ways that share their first steps: mark the quit, arm the watchdog, then
 * run the registered stops on the main thread. The watchdog comes before the stops, so one that
 * hangs cannot keep the process alive.
 */
#include "app/composition/quit_teardown.h"

#include "core/companion_calls.h"  // QuitTeardownPlan
#include "platform/dispatch.h"
#include "platform/process_exit.h"

#include <chrono>

namespace murla::app {

const std::shared_ptr<QuitTeardown>& QuitTeardown::shared() {
  static auto* instance = new std::shared_ptr<QuitTeardown>(new QuitTeardown());  // never destroyed: used while exiting
  return *instance;
}

void QuitTeardown::addWorkerStop(std::function<void()> stop) {
  MURLA_ASSERT_MAIN_THREAD();
  workerStops_.push_back(std::move(stop));
}

void QuitTeardown::armWatchdog() {
  const auto deadline = std::chrono::milliseconds(static_cast<int>(QuitTeardownPlan::watchdogDeadline * 1000));
  platform::armWatchdog(deadline, [] { platform::exitProcess(0); });
}

void QuitTeardown::stopWorkers() {
  // One after another in the order they were added, so a slow stop delays those behind it.
  for (auto& stop : workerStops_) stop();
}

void QuitTeardown::quitNow() {
  MURLA_ASSERT_MAIN_THREAD();
  platform::beginQuit();
  armWatchdog();
  stopWorkers();
  platform::exitProcess(0);
}

void QuitTeardown::quitFromMenu() {
  MURLA_ASSERT_MAIN_THREAD();
  platform::beginQuit();
  armWatchdog();
  stopWorkers();
  // Posted, so the menu's call returns before the process ends.
  platform::postMain([] { platform::exitProcess(0); });
}

}  // namespace murla::app
