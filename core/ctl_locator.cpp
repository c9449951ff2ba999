#include "core/ctl_locator.h"

#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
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

bool existsAt(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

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

std::string parentDir(const std::string& p) {
  std::filesystem::path path(p);
  // "/a/b/" names the folder b: drop the trailing separator first.
  if (path.has_filename() == false && path.has_parent_path()) path = path.parent_path();
  return path.parent_path().string();
}

}  // namespace

std::string CtlLocator::pointerFilePath(const std::string& home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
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
      std::string target = text::trimWhitespaceAndNewlines(*content);
      if (!target.empty() && existsAt(target)) return target;
      log->warn("ctl-path.txt is stale; falling back to candidate probe",
                {{"input", {{"pointer", pointer}, {"resolvedTo", target}}}});
    } else {
      log->warn("ctl-path.txt unreadable; falling back to candidate probe",
                {{"input", {{"pointer", pointer}, {"error", error}}}});
    }
  }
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

const std::vector<std::string>& CtlLocator::nodeCandidates() {
  // The usual macOS places first (shared with the companion tool's docs),
  // then the Linux ones: distribution packages (older ones name it nodejs),
  // snap and Homebrew on Linux.
  static const std::vector<std::string> places = {
      "/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node", "/usr/bin/nodejs",
      "/snap/bin/node",         "/home/linuxbrew/.linuxbrew/bin/node"};
  return places;
}

std::optional<std::string> CtlLocator::resolveNodeBinary() {
  return resolveNodeBinary(nodeCandidates(), platform::osHomeDir());
}

std::optional<std::string> CtlLocator::resolveNodeBinary(const std::vector<std::string>& candidates,
                                                         const std::string& nvmHome) {
  for (const auto& c : candidates) {
    if (isExecutableFile(c)) return c;
  }
  return nvmDefaultNodeBinary(nvmHome);
}

std::optional<std::string> CtlLocator::nvmDefaultNodeBinary() { return nvmDefaultNodeBinary(platform::osHomeDir()); }

std::optional<std::string> CtlLocator::nvmDefaultNodeBinary(const std::string& home) {
  auto raw = readText(home + "/.nvm/alias/default");
  if (!raw) return std::nullopt;
  std::string alias = text::trimWhitespaceAndNewlines(*raw);
  if (alias.empty()) return std::nullopt;
  if (alias.rfind("lts/", 0) == 0) {
    if (auto lts = readText(home + "/.nvm/alias/" + alias)) {
      std::string t = text::trimWhitespaceAndNewlines(*lts);
      if (!t.empty()) alias = t;
    }
  }
  std::string version = alias.rfind("v", 0) == 0 ? alias : "v" + alias;
  std::string node = home + "/.nvm/versions/node/" + version + "/bin/node";
  if (isExecutableFile(node)) return node;
  return std::nullopt;
}

namespace {

void writeFile(const std::string& p, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  files::writeAtomically(p, content, {0644, files::Sync::None});
}

std::string show(const std::optional<std::string>& v) { return v ? *v : "nil"; }

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int CtlLocator::runCtlPathResolverSelftest() {
  const std::string root = platform::tempDir() + "murla-ctl-path-selftest-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  selftest::Counts counts;
  const auto caseResult = selftest::Recorder::failPrefixed(counts, "TTS_CTL_PATH_RESOLVER_SELFTEST: FAIL \u2014 ",
                                                           selftest::Recorder::Detail::ColonOnFail)
                              .toStdout();
  auto homeFor = [&](const std::string& name) {
    std::string h = root + "/" + name + "/home";
    std::filesystem::create_directories(h, ec);
    return h;
  };

  {  // 1: a pointer naming an existing file wins outright.
    std::string h = homeFor("case1");
    std::string real = root + "/case1/real/ctl.js";
    writeFile(real, "// ctl\n");
    writeFile(h + "/.claude/tts/ctl.js", "// home copy\n");
    writeFile(pointerFilePath(h), real + "\n");
    auto got = resolveCtlPath(h, std::nullopt);
    caseResult("case1 pointer\u2192real", got == real, "expected " + real + ", got " + show(got));
  }
  // 2-4: stale, empty and blank pointers fall back to the candidates.
  const std::pair<const char*, const char*> fallbacks[] = {
      {"case2 stale pointer", "/no/such/path/ctl.js"},
      {"case3 empty pointer", ""},
      {"case4 whitespace pointer", "   \n\n  \t\n"},
  };
  int n = 2;
  for (const auto& [label, content] : fallbacks) {
    std::string h = homeFor("case" + std::to_string(n++));
    writeFile(h + "/.claude/tts/ctl.js", "// home copy\n");
    writeFile(pointerFilePath(h), content);
    auto got = resolveCtlPath(h, std::nullopt);
    caseResult(label, got && endsWith(*got, "/.claude/tts/ctl.js"),
               "expected */.claude/tts/ctl.js, got " + show(got));
  }
  {  // 5: nothing anywhere.
    std::string h = homeFor("case5");
    auto got = resolveCtlPath(h, std::nullopt);
    caseResult("case5 nothing", !got, "expected nil, got " + show(got));
  }
  {  // 6: ctl.js in the folder that holds the resources folder.
    std::string h = homeFor("case6");
    std::string res = root + "/case6/parent";
    std::filesystem::create_directories(res, ec);
    std::string expected = root + "/case6/ctl.js";
    writeFile(expected, "// checkout copy\n");
    auto got = resolveCtlPath(h, res);
    caseResult("case6 bundle-relative discovery", got == expected, "expected " + expected + ", got " + show(got));
  }
  {  // 7: the copy shipped with the resources.
    std::string h = homeFor("case7");
    std::string res = root + "/case7/sub/resources";
    std::string expected = res + "/cli/ctl.js";
    writeFile(expected, "// shipped copy\n");
    auto got = resolveCtlPath(h, res);
    caseResult("case7 bundled cli fallback", got == expected, "expected " + expected + ", got " + show(got));
  }
  {  // 8: the user's installed copy beats the shipped one.
    std::string h = homeFor("case8");
    std::string res = root + "/case8/sub/resources";
    writeFile(res + "/cli/ctl.js", "// shipped copy\n");
    std::string expected = h + "/.claude/tts/ctl.js";
    writeFile(expected, "// home copy\n");
    auto got = resolveCtlPath(h, res);
    caseResult("case8 home candidate beats bundle", got == expected, "expected " + expected + ", got " + show(got));
  }

  if (counts.failed == 0) {
    selftest::writeStdoutLine("TTS_CTL_PATH_RESOLVER_SELFTEST: ok (" + std::to_string(counts.passed) + " cases)");
    std::filesystem::remove_all(root, ec);
    return 0;
  }
  selftest::writeStdoutLine("TTS_CTL_PATH_RESOLVER_SELFTEST: " + std::to_string(counts.failed) + " FAILURE(S), " +
                            std::to_string(counts.passed) + " passed");
  return 1;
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
        if (c == 0) safe = false;
      } else {
        safe = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
      }
    }
  }
  if (safe) return s;
  std::string out = "'";
  for (char ch : s) {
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
      if (space != std::string::npos && space + 1 < v.size()) {
        return Resolved{v.substr(start, space - start), v.substr(space + 1)};
      }
    }
  }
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
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

}  // namespace murla
