#include "platform/process_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace murla::platform {

namespace {
std::mutex& flushMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& flushes() {
  static auto* list = new std::vector<std::function<void()>>();  // never destroyed
  return *list;
}
std::vector<std::function<void()>>& lastFlushes() {
  static auto* list = new std::vector<std::function<void()>>();  // never destroyed
  return *list;
}
}  // namespace

namespace {
std::atomic<bool>& quitFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

void beginQuit() { quitFlag().store(true); }
bool quitBegun() { return quitFlag().load(); }

void registerExitFlush(std::function<void()> flush) {
  std::lock_guard lock(flushMutex());
  flushes().push_back(std::move(flush));
}

void registerQuickExitFlush(std::function<void()> flush) {
  std::lock_guard lock(flushMutex());
  flushes().insert(flushes().begin(), std::move(flush));
}

void registerLastExitFlush(std::function<void()> flush) {
  std::lock_guard lock(flushMutex());
  lastFlushes().push_back(std::move(flush));
}

namespace {
// Set on a watchdog's own thread, and on the thread running the flushes.
thread_local bool onWatchdog = false;
thread_local bool flushingHere = false;
}  // namespace

void exitProcess(int status) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    // A second way out while the first is still flushing. A watchdog firing
    // behind a stuck teardown, or a flush that itself leaves, goes at once.
    // Anyone else (the main thread come free while the watchdog flushes)
    // waits for the first to end the process, so that its flushes complete.
    if (onWatchdog || flushingHere) {
      std::fflush(stderr);
      std::_Exit(status);
    }
    for (;;) ::pause();
  }
  flushingHere = true;
  std::vector<std::function<void()>> toRun;
  {
    std::lock_guard lock(flushMutex());
    toRun = flushes();
    toRun.insert(toRun.end(), lastFlushes().begin(), lastFlushes().end());
  }
  for (auto& f : toRun) f();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void armWatchdog(std::chrono::milliseconds delay, std::function<void()> task) {
  std::thread([delay, task = std::move(task)] {
    pthread_setname_np(pthread_self(), "murla.watchdog");
    onWatchdog = true;
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

}  // namespace murla::platform
