/*
 * Turns the question of how to run the companion script into a pair of paths, node and script, and
 * renders that pair as a shell line when asked. CtlInvocation::resolve() takes the pair from
 * TTS_CTL_CMD when that holds two words; otherwise it asks CtlLocator for the script and then for
 * node, and gives nothing if either is missing. CtlLocator probes the disk in a fixed order where
 * the first match wins, so the order of its lists is behaviour. Answers describe the disk at the
 * moment of the call, and a file may be gone by the time it is run.
 */
#include "core/ctl_locator.h"

#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/tool_places.h"
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace murla {

namespace {

// stat() follows links, so a link whose target is gone counts as absent, while a folder counts as
// present.
bool existsAt(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// The regular-file test is needed beside access(): X_OK also succeeds on a folder that may be
// searched.
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Whole file as text; nothing when it cannot be read. `error` gets the reason.
std::optional<std::string> readText(const std::string& p, std::string* error = nullptr) {
  auto bytes = files::readAll(p);
  if (!bytes) {
    if (error) *error = std::strerror(bytes.code());
    return std::nullopt;
  }
  if (!text::isValidUtf8(*bytes)) {
    if (error) *error = "not UTF-8 text";
    return std::nullopt;
  }
  return std::move(bytes).value();
}

// With or without a trailing separator the result is the same: "/opt/app/res" and "/opt/app/res/"
// both give "/opt/app".
std::string parentDir(const std::string& p) {
  std::filesystem::path path(p);
  // "/a/b/" names the folder b: drop the trailing separator first.
  if (path.has_filename() == false && path.has_parent_path()) path = path.parent_path();
  return path.parent_path().string();
}

}  // namespace

std::string CtlLocator::pointerFilePath(const std::string& home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The variable describes the account's own data folder, so a lookup for another home must not be
  // led there. A relative value is ignored.
  if (home == platform::osHomeDir() && xdg && xdg[0] == '/') return std::string(xdg) + "/Murla/ctl-path.txt";
  return home + "/.local/share/Murla/ctl-path.txt";
}

std::optional<std::string> CtlLocator::defaultResourcesDir() { return platform::resourcesDir(); }

std::optional<std::string> CtlLocator::resolveCtlPath(const std::optional<std::string>& homeArg,
                                                      const std::optional<std::string>& resourcesDir) {
  const std::string home = homeArg.value_or(platform::osHomeDir());
  auto log = Log::shared()->child({{"class", "MenuBarController"}, {"method", "resolveCtlPath"}});
  const std::string pointer = pointerFilePath(home);
  if (existsAt(pointer)) {
    std::string error;
    if (auto content = readText(pointer, &error)) {
      // A line feed at the end of the file would otherwise become part of the name and make the
      // existence test fail.
      std::string target = text::trimWhitespaceAndNewlines(*content);
      if (!target.empty() && existsAt(target)) return target;
      log->warn("ctl-path.txt is stale; falling back to candidate probe",
                {{"input", {{"pointer", pointer}, {"resolvedTo", target}}}});
    } else {
      log->warn("ctl-path.txt unreadable; falling back to candidate probe",
                {{"input", {{"pointer", pointer}, {"error", error}}}});
    }
  }
  // Order is priority here. With resources in "/opt/app/res" the first probe is "/opt/app/ctl.js",
  // ahead of the copies under the home, and those come ahead of the copies inside the resources
  // folder.
  std::vector<std::string> candidates;
  if (resourcesDir && !resourcesDir->empty()) candidates.push_back(parentDir(*resourcesDir) + "/ctl.js");
  candidates.push_back(home + "/.claude/plugins/repo/ctl.js");
  candidates.push_back(home + "/.claude/tts/ctl.js");
  if (resourcesDir && !resourcesDir->empty()) {
    candidates.push_back(*resourcesDir + "/cli/ctl.js");
    // This build ships the tool beside its speech scripts.
    candidates.push_back(*resourcesDir + "/scripts/ctl.js");
  }
  for (const auto& c : candidates) {
    if (existsAt(c)) return c;
  }
  return std::nullopt;
}

std::vector<std::string> CtlLocator::nodeCandidates(const std::string& home) {
  // Every folder of the one table of tool places but nvm's, which comes
  // last through nvmDefaultNodeBinary().
  std::vector<std::string> places;
  // A place with any other root adds nothing to the list.
  for (const ToolPlace& place : toolPlaces()) {
    if (place.root == ToolPlace::Root::absolute) places.push_back(std::string(place.path) + "/node");
    if (place.root == ToolPlace::Root::home) places.push_back(home + "/" + std::string(place.path) + "/node");
  }
  return places;
}

std::optional<std::string> CtlLocator::resolveNodeBinary() {
  const std::string home = platform::osHomeDir();
  return resolveNodeBinary(nodeCandidates(home), home);
}

std::optional<std::string> CtlLocator::resolveNodeBinary(const std::vector<std::string>& candidates,
                                                         const std::string& nvmHome) {
  for (const auto& c : candidates) {
    if (isExecutableFile(c)) return c;
  }
  // Reached only when no candidate qualified, so a node in a listed folder beats nvm's default.
  return nvmDefaultNodeBinary(nvmHome);
}

std::optional<std::string> CtlLocator::nvmDefaultNodeBinary() { return nvmDefaultNodeBinary(platform::osHomeDir()); }

std::optional<std::string> CtlLocator::nvmDefaultNodeBinary(const std::string& home) {
  auto bin = nvmDefaultBinDir(home);
  if (!bin) return std::nullopt;
  return *bin + "/node";
}

// ---------------------------------------------------------------------------

std::string CtlInvocation::Resolved::quoteForShell(const std::string& s) {
  bool safe = !s.empty() && text::isValidUtf8(s);
  if (safe) {
    std::u16string u = text::toUtf16(s);
    for (size_t i = 0; i < u.size() && safe;) {
      UChar32 c;
      U16_NEXT(u.data(), i, u.size(), c);
      if (c < 0x80) {
        safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("/._+-:@%=,", static_cast<int>(c)) != nullptr;
        // strchr() also finds the terminator of its list, so a NUL would pass the test above
        // without this line.
        if (c == 0) safe = false;
      } else {
        safe = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
      }
    }
  }
  if (safe) return s;
  std::string out = "'";
  for (char ch : s) {
    // A single quote cannot be escaped inside single quotes: close, add an escaped quote, reopen.
    // The text it's becomes 'it'\''s'.
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  out += "'";
  return out;
}

std::string CtlInvocation::Resolved::shellCommand() const {
  return quoteForShell(node) + " " + quoteForShell(script);
}

std::string CtlInvocation::Resolved::shellCommand(const std::vector<std::string>& words) const {
  std::string line = shellCommand();
  // Quoting word by word keeps "a b" a single argument; quoting the joined line would make it all
  // one word.
  for (const auto& w : words) line += " " + quoteForShell(w);
  return line;
}

std::optional<CtlInvocation::Resolved> CtlInvocation::resolve(const std::string& home, const Env& env,
                                                              const NodeResolver& nodeResolver,
                                                              const CtlResolver& ctlResolver) {
  auto it = env.find("TTS_CTL_CMD");
  if (it != env.end() && !it->second.empty()) {
    const std::string& v = it->second;
    size_t start = v.find_first_not_of(' ');
    if (start != std::string::npos) {
      size_t space = v.find(' ', start);
      // Nothing after the space means no script, and the resolvers are asked instead. For " node
      // /x/ctl.js" start is 1 and space is 5, giving "node" and "/x/ctl.js".
      if (space != std::string::npos && space + 1 < v.size()) {
        std::string program = v.substr(start, space - start);
        // The variable reads as a shell command line, where a bare name is
        // looked up on the PATH; the child layer runs only paths.
        if (program.find('/') == std::string::npos) {
          const auto path = env.find("PATH");
          // An unset PATH is passed on as nothing, which keeps it distinct from one set to empty
          // text.
          const std::optional<std::string> userPath =
              path != env.end() ? std::optional<std::string>(path->second) : std::nullopt;
          if (auto found = findOnSearchPath(program, childSearchPath(userPath, home))) program = std::move(*found);
        }
        // Everything after the first space is the script, so a path with spaces in it stays whole.
        return Resolved{std::move(program), v.substr(space + 1)};
      }
    }
  }
  // The script comes first, so node is not searched for when there is nothing to run. An empty
  // resolver counts as finding nothing, since calling it would throw.
  auto script = ctlResolver ? ctlResolver(home) : std::nullopt;
  if (!script) return std::nullopt;
  auto node = nodeResolver ? nodeResolver() : std::nullopt;
  if (!node) return std::nullopt;
  return Resolved{*node, *script};
}

std::optional<CtlInvocation::Resolved> CtlInvocation::resolve() {
  return resolve(
      platform::osHomeDir(), processEnvironment(), [] { return CtlLocator::resolveNodeBinary(); },
      [](const std::string& home) { return CtlLocator::resolveCtlPath(home); });
}

CtlInvocation::Env CtlInvocation::processEnvironment() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    // Split at the first "=": "A=b=c" gives A the value "b=c". For a repeated name emplace() keeps
    // the first entry.
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

}  // namespace murla
