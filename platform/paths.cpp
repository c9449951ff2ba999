/*
 * Works out per-user folders from the environment, with the password database behind $HOME, and
 * finds the program's resources from the running executable's own path. The XDG lookups share one
 * helper, and an empty result passes through to the app folders built on them. Environment
 * variables are read afresh on each call, while the build-tree answer is kept after its first use.
 */
#include "platform/paths.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace murla::platform {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> xdgHome(const char* variable, const char* fallbackUnderHome) {
  // A relative value counts as unset, so the result never depends on the current directory.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::string(v);
  std::string home = homeDir();
  if (home.empty()) return std::nullopt;
  return home + "/" + fallbackUnderHome;
}

std::optional<std::string> murlaFolder(std::optional<std::string> base) {
  if (!base) return std::nullopt;
  return *base + "/Murla";
}

}  // namespace

std::string osHomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    // pw_dir points into buffer, so it is copied into the returned string before buffer goes.
    return result->pw_dir;
  }
  return {};
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME")) return h;
  return osHomeDir();
}

std::string claudeTtsDir() { return homeDir() + "/.claude/tts"; }

std::optional<std::string> xdgConfigHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> xdgDataHome() { return xdgHome("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> xdgStateHome() { return xdgHome("XDG_STATE_HOME", ".local/state"); }
std::optional<std::string> xdgCacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }

std::optional<std::string> logsDir() { return murlaFolder(xdgStateHome()); }
std::optional<std::string> cachesDir() { return murlaFolder(xdgCacheHome()); }
std::optional<std::string> appSupportDir() { return murlaFolder(xdgDataHome()); }
std::optional<std::string> configDir() { return murlaFolder(xdgConfigHome()); }

std::string tempDir() {
  std::string dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') dir = t;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/";
}

std::string executablePath() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> resourcesDir() {
  std::string exe = executablePath();
  if (auto slash = exe.rfind('/'); slash != std::string::npos) {
    std::string binDir = exe.substr(0, slash);
    // For /opt/bin/murla this is /opt/bin/../share/murla, which realpath turns into
    // /opt/share/murla. It is tried first, even for a build-tree executable.
    std::string installed = binDir + "/../share/murla";
    if (isDirectory(installed)) {
      char resolved[PATH_MAX];
      if (::realpath(installed.c_str(), resolved)) return std::string(resolved);
      return installed;
    }
  }
  if (!runFromBuildTree()) return std::nullopt;
  std::string sourceTree = std::string(MURLA_SOURCE_DIR) + "/companion";
  if (isDirectory(sourceTree)) return sourceTree;
  return std::nullopt;
}

bool runFromBuildTree() {
  static const bool inTree = [] {
    char resolved[PATH_MAX];
    // /proc/self/exe gives a path with links resolved, so the build folder is resolved too before
    // comparing. The closing slash keeps /src/build from matching /src/build2/murla.
    const std::string tree = std::string(::realpath(MURLA_BUILD_DIR, resolved) ? resolved : MURLA_BUILD_DIR) + "/";
    return executablePath().compare(0, tree.size(), tree) == 0;
  }();
  return inTree;
}

}  // namespace murla::platform
