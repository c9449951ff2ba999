#include "platform/module_loader.h"

#include "platform/paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

namespace murla::platform {

namespace {

std::vector<std::string> moduleFolders() {
  std::vector<std::string> folders;
  char exe[PATH_MAX];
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

}  // namespace

void _test_watchModuleLoads(std::function<void(std::string_view fileName)> watcher) {
  LoadWatch& watch = LoadWatch::shared();
  std::lock_guard lock(watch.mutex);
  watch.watcher = std::move(watcher);
}

LoadedModule loadModule(std::string_view fileName, const char* entry) {
  {
    LoadWatch& watch = LoadWatch::shared();
    std::lock_guard lock(watch.mutex);
    if (watch.watcher) watch.watcher(fileName);
  }
  LoadedModule out;
  for (const std::string& folder : moduleFolders()) {
    const std::string path = folder + "/" + std::string(fileName);
    if (::access(path.c_str(), F_OK) != 0) continue;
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

}  // namespace murla::platform
