/*
 * Finds the program's own modules on disk, opens them with the dynamic loader and hands back the
 * table of calls their entry point returns. detail::moduleCalls is the cached way in: it settles a
 * ModuleSlot once, by way of loadModule, and later callers read the slot without a lock. While the
 * main thread is kept from loading, both refuse there, and moduleCalls queues the load on the
 * shared worker queue instead. Two process-wide records, each behind its own mutex, serve the test
 * watcher and the log.
 */
#include "platform/module_loader.h"

#include "platform/dispatch.h"
#include "platform/paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>
#include <vector>

namespace murla::platform {

namespace {

std::vector<std::string> moduleFolders() {
  std::vector<std::string> folders;
  char exe[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length:
  // /opt/m/bin/murla gives /opt/m/bin/../lib/murla.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/'));
    folders.push_back(dir + "/../lib/murla");
  }
  if (runFromBuildTree()) folders.push_back(MURLA_MODULE_DIR);
  return folders;
}

struct LoadWatch {
  std::mutex mutex;
  std::function<void(std::string_view)> watcher;
  static LoadWatch& shared() {
    static auto* watch = new LoadWatch();  // modules load until the process ends
    return *watch;
  }
};

std::atomic<bool> mainThreadKeptOff{false};

bool loadingRefusedHere() { return mainThreadKeptOff.load(std::memory_order_relaxed) && isMainThread(); }

// What the main thread did with modules, for the log.
struct MainThreadRecord {
  std::mutex mutex;
  std::set<std::string, std::less<>> loaded;
  std::set<std::string, std::less<>> sentAway;
  static MainThreadRecord& shared() {
    static auto* record = new MainThreadRecord();  // asked until the process ends
    return *record;
  }
};

// Called before the folders are searched, so a file that proves missing or fails to open is listed
// too.
void noteLoadedOnTheMainThread(std::string_view fileName) {
  MainThreadRecord& record = MainThreadRecord::shared();
  std::lock_guard lock(record.mutex);
  record.loaded.emplace(fileName);
}

// Said once per module: code on the main queue asked to load one.
void reportMainThreadLoad(std::string_view fileName) {
  {
    // The lock ends with this block, so report runs without it.
    MainThreadRecord& record = MainThreadRecord::shared();
    std::lock_guard lock(record.mutex);
    if (!record.sentAway.emplace(fileName).second) return;
  }
  report({DispatchReport::Kind::unavailable, std::string(fileName),
          "asked for on the main queue, which loads no module; loaded in the background instead"});
}

}  // namespace

void keepModuleLoadsOffTheMainThread(bool keep) { mainThreadKeptOff.store(keep); }

bool moduleLoadsKeptOffTheMainThread() { return mainThreadKeptOff.load(); }

MainThreadModuleLoads mainThreadModuleLoads() {
  MainThreadRecord& record = MainThreadRecord::shared();
  std::lock_guard lock(record.mutex);
  return {{record.loaded.begin(), record.loaded.end()}, {record.sentAway.begin(), record.sentAway.end()}};
}

void _test_watchModuleLoads(std::function<void(std::string_view fileName)> watcher) {
  LoadWatch& watch = LoadWatch::shared();
  std::lock_guard lock(watch.mutex);
  watch.watcher = std::move(watcher);
}

LoadedModule loadModule(std::string_view fileName, const char* entry) {
  LoadedModule out;
  if (loadingRefusedHere()) {
    out.why = std::string(fileName) + " is not loaded on the main queue";
    reportMainThreadLoad(fileName);
    return out;
  }
  {
    LoadWatch& watch = LoadWatch::shared();
    std::lock_guard lock(watch.mutex);
    if (watch.watcher) watch.watcher(fileName);
  }
  if (isMainThread()) noteLoadedOnTheMainThread(fileName);
  // The first folder that holds the file decides: if it fails to open there, no later folder is
  // tried.
  for (const std::string& folder : moduleFolders()) {
    const std::string path = folder + "/" + std::string(fileName);
    if (::access(path.c_str(), F_OK) != 0) continue;
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call. The handle stays
    // open on success, since closing it could unmap the table.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      out.why = error ? error : path;
      return out;
    }
    using Entry = const void* (*)();
    auto call = reinterpret_cast<Entry>(::dlsym(handle, entry));
    out.calls = call ? call() : nullptr;
    if (!out.calls) out.why = path + " has no " + entry;
    return out;
  }
  out.why = std::string(fileName) + " is not installed";
  return out;
}

const void* detail::moduleCalls(ModuleSlot& slot, const char* fileName, const char* entry, int version,
                                std::string* why) {
  const auto answer = [&] {
    if (!slot.calls && why) *why = slot.why;
    return slot.calls;
  };
  // Pairs with the release store below: once this reads true, calls and why are complete and no
  // longer change. A failed load settles the slot as well, so it is not tried again.
  if (slot.settled.load(std::memory_order_acquire)) return answer();
  if (loadingRefusedHere()) {
    // Neither loaded here nor waited for (another thread may be loading it
    // now): the shared worker queue loads it, and a later call finds it.
    if (!slot.asked.exchange(true)) {
      reportMainThreadLoad(fileName);
      // The job holds a reference to the slot and the two bare pointers, so all three must outlive
      // it; the template's static slot does.
      WorkerQueue::shared().async([&slot, fileName, entry, version] { (void)moduleCalls(slot, fileName, entry, version, nullptr); });
    }
    if (why) *why = std::string(fileName) + " is still loading";
    return nullptr;
  }
  std::lock_guard lock(slot.loading);
  // Looked at again under the lock: a thread that waited while another one loaded finds the
  // outcome here and does not load twice.
  if (!slot.settled.load(std::memory_order_relaxed)) {
    const LoadedModule module = loadModule(fileName, entry);
    if (!module.calls) {
      slot.why = module.why;
    } else if (*static_cast<const int*>(module.calls) != version) {
      slot.why = std::string(fileName) + " is not this build's module";
    } else {
      slot.calls = module.calls;
    }
    slot.settled.store(true, std::memory_order_release);
  }
  return answer();
}

}  // namespace murla::platform
