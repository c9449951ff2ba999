#pragma once
// The program's own loadable modules: pieces whose libraries a start need
// not load (the sound server's client, the secret store's), kept in
// lib/murla beside the installed program's bin folder, or in the build's
// modules folder. Each offers one C entry point that returns its table of
// calls.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {

struct LoadedModule {
  const void* calls = nullptr;  // what the entry point returned; null when nothing was loaded
  std::string why;              // when nothing was loaded
};

// Loads `fileName` from the first folder that holds it and calls `entry`.
// Never unloaded. Once the main thread is kept from loading modules (the
// service's is), a load asked for there loads nothing, says so in `why` and
// is reported (once per module): loading takes the dynamic loader's lock,
// which another thread's load holds for tens of milliseconds.
LoadedModule loadModule(std::string_view fileName, const char* entry);

// Keeps the main thread from loading modules from now on (or lets it again).
// The service sets it as it starts: its parts load what they need off the
// main queue beforehand. A program that only runs checks or plays one file
// may load on the main thread and wait. Any thread.
void keepModuleLoadsOffTheMainThread(bool keep);
// Whether the main thread is kept from loading modules now. Any thread.
bool moduleLoadsKeptOffTheMainThread();

// What the main thread did with modules since the process started: the
// files it loaded itself, and those asked for on it while it was kept from
// loading (loaded in the background instead). Sorted. Any thread.
struct MainThreadModuleLoads {
  std::vector<std::string> loaded;
  std::vector<std::string> sentAway;
};
MainThreadModuleLoads mainThreadModuleLoads();

// Test hook: `watcher` hears the file name of each module as it is loaded,
// on the loading thread (null: nobody hears).
void _test_watchModuleLoads(std::function<void(std::string_view fileName)> watcher);

namespace detail {
// One module's table, loaded once and kept.
struct ModuleSlot {
  std::atomic<bool> settled{false};  // tried: `calls` and `why` hold the outcome
  std::atomic<bool> asked{false};    // a load off the main thread was queued
  std::mutex loading;
  const void* calls = nullptr;
  std::string why;
};
const void* moduleCalls(ModuleSlot& slot, const char* fileName, const char* entry, int version, std::string* why);
}  // namespace detail

// The table of calls a module hands over (a struct whose first member is its
// `int version`), loaded on first use and kept; null, with why not in
// `why`, when the module is missing or from another build (its version is
// not Calls::kVersion). Asked on a main thread kept from loading before any
// other thread has loaded it, it answers null at once ("still loading") and
// has the shared worker queue load it: code on the service's main queue
// that needs a module has it loaded beforehand, or asks again later.
template <typename Calls>
const Calls* moduleCalls(const char* fileName, const char* entry, std::string* why = nullptr) {
  static detail::ModuleSlot slot;
  return static_cast<const Calls*>(detail::moduleCalls(slot, fileName, entry, Calls::kVersion, why));
}

}  // namespace murla::platform
