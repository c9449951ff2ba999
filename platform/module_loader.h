#pragma once
// The program's own loadable modules: pieces whose libraries a start need
// not load (the sound server's client, the secret store's), kept in
// lib/murla beside the installed program's bin folder, or in the build's
// modules folder. Each offers one C entry point that returns its table of
// calls.

#include <functional>
#include <string>
#include <string_view>

namespace murla::platform {

struct LoadedModule {
  const void* calls = nullptr;  // what the entry point returned; null when nothing was loaded
  std::string why;              // when nothing was loaded
};

// Loads `fileName` from the first folder that holds it and calls `entry`.
// Never unloaded.
LoadedModule loadModule(std::string_view fileName, const char* entry);

// Test hook: `watcher` hears the file name of each module as it is loaded,
// on the loading thread (null: nobody hears).
void _test_watchModuleLoads(std::function<void(std::string_view fileName)> watcher);

// The table of calls a module hands over (a struct whose first member is its
// `int version`), loaded on first use from any thread and kept; null, with
// why not in `why`, when the module is missing or from another build (its
// version is not Calls::kVersion).
template <typename Calls>
const Calls* moduleCalls(const char* fileName, const char* entry, std::string* why = nullptr) {
  struct Loaded {
    const Calls* calls = nullptr;
    std::string why;
  };
  static const Loaded loaded = [&] {
    const LoadedModule module = loadModule(fileName, entry);
    const auto* calls = static_cast<const Calls*>(module.calls);
    if (!calls) return Loaded{nullptr, module.why};
    if (calls->version != Calls::kVersion) return Loaded{nullptr, std::string(fileName) + " is not this build's module"};
    return Loaded{calls, {}};
  }();
  if (!loaded.calls && why) *why = loaded.why;
  return loaded.calls;
}

}  // namespace murla::platform
