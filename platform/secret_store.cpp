#include "platform/secret_store.h"

#include "platform/secret_service_calls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace murla::platform {

namespace {

struct Loaded {
  const SecretServiceCalls* calls = nullptr;
  std::string why;  // when nothing was loaded
};

// The folders the module is looked for in: lib/murla beside the program's
// bin folder (installed), then the build's modules folder.
std::vector<std::string> moduleFolders() {
  std::vector<std::string> folders;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/'));
    folders.push_back(dir + "/../lib/murla");
  }
#ifdef MURLA_MODULE_DIR
  folders.push_back(MURLA_MODULE_DIR);
#endif
  return folders;
}

// Loaded once, on the first call that needs it.
const Loaded& loaded() {
  static const Loaded once = [] {
    Loaded out;
    for (const std::string& folder : moduleFolders()) {
      const std::string path = folder + "/" + kSecretServiceModule;
      if (::access(path.c_str(), F_OK) != 0) continue;
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* error = ::dlerror();
        out.why = error ? error : path;
        return out;
      }
      using Entry = const SecretServiceCalls* (*)();
      auto entry = reinterpret_cast<Entry>(::dlsym(handle, kSecretServiceEntry));
      const SecretServiceCalls* calls = entry ? entry() : nullptr;
      if (!calls || calls->version != SecretServiceCalls::kVersion) {
        out.why = path + " is not this build's module";
        return out;
      }
      out.calls = calls;
      return out;
    }
    out.why = std::string(kSecretServiceModule) + " is not installed";
    return out;
  }();
  return once;
}

std::string missing() { return "no secret store: " + loaded().why; }

}  // namespace

std::optional<std::string> SecretStore::unavailableReason(Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->unavailableReason(timeout);
}

SecretStore::Lookup SecretStore::lookup(const std::string& service, const std::string& account, Millis timeout) {
  if (!loaded().calls) return Lookup{std::nullopt, missing()};
  return loaded().calls->lookup(service, account, timeout);
}

std::string SecretStore::store(const std::string& label, const std::string& service, const std::string& account,
                               const std::string& value, Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->store(label, service, account, value, timeout);
}

std::string SecretStore::clear(const std::string& service, const std::string& account, Millis timeout) {
  if (!loaded().calls) return missing();
  return loaded().calls->clear(service, account, timeout);
}

}  // namespace murla::platform
