/*
 * Finds a helper script by trying up to three places in a fixed order: the resources' scripts
 * folder, .claude/tts under the home directory, then the executable's own folder. The first path
 * that exists wins; when none does, the exception carries the paths tried. bundledUv() looks only
 * in the resources and returns nothing instead of throwing.
 */
#include "core/script_resolver.h"

#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace murla {

namespace {

std::string describe(const std::string& name, const std::vector<std::string>& attempted) {
  std::string s = "Couldn't find " + name + ". Looked in:";
  for (const auto& p : attempted) s += "\n  " + p;
  return s;
}

bool existsAt(const std::string& p) {
  // stat() follows links, so a dangling link counts as missing; a directory counts as present.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

ScriptResolverError::ScriptResolverError(std::string name, std::vector<std::string> attempted)
    : std::runtime_error(describe(name, attempted)), name_(std::move(name)), attempted_(std::move(attempted)) {}

ScriptResolver::Install ScriptResolver::Install::current() {
  Install i;
  i.resourcesDir = platform::resourcesDir();
  std::string exe = platform::executablePath();
  // An empty path stays unset, and resolve() then skips that folder.
  if (!exe.empty()) i.executablePath = exe;
  return i;
}

std::string ScriptResolver::resolve(const std::string& name, const Install& install,
                                    const std::optional<std::string>& homeArg) {
  std::vector<std::string> attempted;
  auto tryAt = [&](const std::string& candidate) {
    // Recorded before the check, so the error lists the failed candidates in order.
    attempted.push_back(candidate);
    return existsAt(candidate);
  };
  if (install.resourcesDir && !install.resourcesDir->empty()) {
    std::string c = *install.resourcesDir + "/scripts/" + name;
    if (tryAt(c)) return c;
  }
  const std::string home = homeArg.value_or(platform::osHomeDir());
  {
    std::string c = home + "/.claude/tts/" + name;
    if (tryAt(c)) return c;
  }
  if (install.executablePath && !install.executablePath->empty()) {
    std::string folder = std::filesystem::path(*install.executablePath).parent_path().string();
    // For an executable directly under "/", the folder becomes "" and the result is "/name", not
    // "//name".
    std::string c = (folder == "/" ? "" : folder) + "/" + name;
    if (tryAt(c)) return c;
  }
  throw ScriptResolverError(name, std::move(attempted));
}

std::string ScriptResolver::kokoroScript() { return resolve(kokoroScriptName); }

std::string ScriptResolver::ttsJsScript() { return resolve("tts.js"); }

std::optional<std::string> ScriptResolver::bundledUv(const Install& install) {
  if (!install.resourcesDir || install.resourcesDir->empty()) return std::nullopt;
  std::string c = *install.resourcesDir + "/bin/uv";
  struct stat st {};
  // The regular-file test matters because a directory can pass X_OK too.
  if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

}  // namespace murla
