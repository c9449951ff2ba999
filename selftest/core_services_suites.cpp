// The command-line tool path self-test (the TTS_CTL_PATH_RESOLVER_SELFTEST
// hook) and the switch entry points for the core services: state file and
// lock, service lock, tool and script lookup, palette and agent themes.
#include "app/composition/composition_root.h"
#include "core/brand_palette.h"
#include "core/check_recorder.h"
#include "core/ctl_locator.h"
#include "core/file_sink.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "core/state_store.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "platform/paths.h"
#include "transcripts/harness_theme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <functional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace murla {

namespace {

// Creates the parent folders first, because the cases name paths in folders that do not exist yet.
// The error code is dropped: a file that could not be written shows up as a failed case. The files
// are scratch, so they are written without a sync.
void writeFile(const std::string& p, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  files::writeAtomically(p, content, {0644, files::Sync::None});
}

std::string show(const std::optional<std::string>& v) { return v ? *v : "nil"; }

// The size test comes first because the start offset is an unsigned subtraction that would wrap
// for a suffix longer than the string. For "/a/ctl.js" and "ctl.js" the offset is 9 - 6 = 3, and
// the comparison covers the last six characters.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Builds a small folder tree for each case under one root, asks resolveCtlPath for the tool and
// compares the path. Returns 0 when no case failed and 1 otherwise.
int CtlLocator::runCtlPathResolverSelftest() {
  // The process id keeps two runs at the same time apart, and the removal below clears what an
  // earlier process with the same id left behind. The name is appended without a separator, so
  // tempDir() has to end in a slash.
  const std::string root = platform::tempDir() + "murla-ctl-path-selftest-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  selftest::Counts counts;
  const auto caseResult = selftest::Recorder::failPrefixed(counts, "TTS_CTL_PATH_RESOLVER_SELFTEST: FAIL \u2014 ",
                                                           selftest::Recorder::Detail::ColonOnFail)
                              .toStdout();
  // Each home sits one level below its case folder, so a case can place other files beside the
  // home without them being part of it.
  auto homeFor = [&](const std::string& name) {
    std::string h = root + "/" + name + "/home";
    std::filesystem::create_directories(h, ec);
    return h;
  };

  {  // 1: a pointer naming an existing file wins outright.
    // The home copy exists as well, so the result shows which of the two was preferred and not
    // just that something was found.
    std::string h = homeFor("case1");
    std::string real = root + "/case1/real/ctl.js";
    writeFile(real, "// ctl\n");
    writeFile(h + "/.claude/tts/ctl.js", "// home copy\n");
    // The pointer ends in a newline, while the expected path has none, so the resolver must trim
    // what it reads.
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
  // Starts at 2 so that the folder numbers agree with the labels, and goes up once per row. A new
  // row belongs at the end of the table, followed by a renumbering of the later cases.
  int n = 2;
  for (const auto& [label, content] : fallbacks) {
    std::string h = homeFor("case" + std::to_string(n++));
    writeFile(h + "/.claude/tts/ctl.js", "// home copy\n");
    writeFile(pointerFilePath(h), content);
    auto got = resolveCtlPath(h, std::nullopt);
    // Only the end of the path is compared. The test of got comes first because an empty optional
    // must not be dereferenced.
    caseResult(label, got && endsWith(*got, "/.claude/tts/ctl.js"),
               "expected */.claude/tts/ctl.js, got " + show(got));
  }
  {  // 5: nothing anywhere.
    // The home folder exists but is empty, and no resources folder is passed.
    std::string h = homeFor("case5");
    auto got = resolveCtlPath(h, std::nullopt);
    caseResult("case5 nothing", !got, "expected nil, got " + show(got));
  }
  {  // 6: ctl.js in the folder that holds the resources folder.
    // The resources folder itself stays empty, so ctl.js can only be found by stepping up from
    // case6/parent to case6.
    std::string h = homeFor("case6");
    std::string res = root + "/case6/parent";
    std::filesystem::create_directories(res, ec);
    std::string expected = root + "/case6/ctl.js";
    writeFile(expected, "// checkout copy\n");
    auto got = resolveCtlPath(h, res);
    caseResult("case6 bundle-relative discovery", got == expected, "expected " + expected + ", got " + show(got));
  }
  {  // 7: the copy shipped with the resources.
    // The extra "sub" level keeps the previous rule out of play: the parent of the resources is
    // case7/sub, which holds no ctl.js, so only cli/ctl.js inside the resources can match.
    std::string h = homeFor("case7");
    std::string res = root + "/case7/sub/resources";
    std::string expected = res + "/cli/ctl.js";
    writeFile(expected, "// shipped copy\n");
    auto got = resolveCtlPath(h, res);
    caseResult("case7 bundled cli fallback", got == expected, "expected " + expected + ", got " + show(got));
  }
  {  // 8: the user's installed copy beats the shipped one.
    // Both copies are present, so this case pins the order of the candidates. Case 7 shows that
    // the shipped copy would be found if it stood alone.
    std::string h = homeFor("case8");
    std::string res = root + "/case8/sub/resources";
    writeFile(res + "/cli/ctl.js", "// shipped copy\n");
    std::string expected = h + "/.claude/tts/ctl.js";
    writeFile(expected, "// home copy\n");
    auto got = resolveCtlPath(h, res);
    caseResult("case8 home candidate beats bundle", got == expected, "expected " + expected + ", got " + show(got));
  }

  // The tree is deleted only after a full pass; after a failure it stays on disk, where the files
  // of the failed case can be looked at.
  if (counts.failed == 0) {
    selftest::writeStdoutLine("TTS_CTL_PATH_RESOLVER_SELFTEST: ok (" + std::to_string(counts.passed) + " cases)");
    std::filesystem::remove_all(root, ec);
    return 0;
  }
  selftest::writeStdoutLine("TTS_CTL_PATH_RESOLVER_SELFTEST: " + std::to_string(counts.failed) + " FAILURE(S), " +
                            std::to_string(counts.passed) + " passed");
  return 1;
}

}  // namespace murla

namespace murla::selftest {

// ---------------------------------------------------------------------------
// Hooks and delegating suites

int runCtlPathResolverSelfTest(const std::string&) { return CtlLocator::runCtlPathResolverSelftest(); }

int runStateLockSelfTest(const std::string&) { return exitStatus(StateLock::runSelfTest()); }

int runServiceLockSelfTest(const std::string&) { return exitStatus(ServiceLockSelfTest::runSelfTest()); }

// ---------------------------------------------------------------------------
// [ctl-invocation]: the companion tool's command line from stub resolvers.

int runCtlInvocationSelfTest(const std::string&) {
  // Both resolvers are passed in as functions, so the suite depends on neither an installed node
  // nor a real home folder. Each block varies the environment or the stubs and looks at the
  // resolved pair.
  Counts c;
  auto check = Recorder::failOnly(c, "[ctl-invocation]", Recorder::Detail::ParenOnFail);
  using R = std::optional<CtlInvocation::Resolved>;
  using Env = CtlInvocation::Env;
  // Returns a resolver that takes no argument and answers v. The inner lambda keeps its own copy,
  // so it stays valid after this call has returned.
  auto node = [](std::optional<std::string> v) { return [v] { return v; }; };
  // As above, but the script resolver is handed the home folder, which this stub ignores.
  auto script = [](std::optional<std::string> v) { return [v](const std::string&) { return v; }; };
  // Takes a pointer to member so that one helper can report either the node or the script path,
  // and prints "nil" for an unresolved command.
  auto got = [](const R& r, auto field) { return "got " + (r ? (*r).*field : std::string("nil")); };
  const std::string synHome = "/tmp/syn-home";
  const std::string synCtl = "/tmp/syn-home/.claude/tts/ctl.js";
  const std::optional<std::string> none;

  {
    // The command splits at its space into the node and the script. The stub paths differ from
    // both halves, so a resolver that preferred them would fail the checks below.
    const std::string cmd = "/usr/bin/node /opt/murla/ctl.js";
    R r = CtlInvocation::resolve("/no/such-home", Env{{"TTS_CTL_CMD", cmd}}, node("/should/not/be/called"),
                                 script("/should/not/be/called"));
    check("env wins: node", r && r->node == "/usr/bin/node", got(r, &CtlInvocation::Resolved::node));
    check("env wins: script", r && r->script == "/opt/murla/ctl.js", got(r, &CtlInvocation::Resolved::script));
    // Neither half needs quoting, so joining them again must give exactly the text that came in.
    check("env wins: shellCommand round-trips", r && r->shellCommand() == cmd);
  }
  {
    // The space in "Murla 2.app" would make a shell split the path into two words, so the script
    // has to come out in single quotes, while the plain node path stays bare.
    R r = CtlInvocation::resolve(synHome, Env{}, node("/usr/local/bin/node"),
                                 script("/Applications/Murla 2.app/Contents/Resources/cli/ctl.js"));
    check("space in script path is quoted for sh",
          r && r->shellCommand() == "/usr/local/bin/node '/Applications/Murla 2.app/Contents/Resources/cli/ctl.js'",
          "got " + (r ? r->shellCommand() : std::string("nil")));
  }
  {
    // This stub builds its answer from the home it is given, so the script equals synCtl only if
    // the resolver passes on synHome rather than a home it looked up itself.
    R r = CtlInvocation::resolve(synHome, Env{}, node("/opt/homebrew/bin/node"),
                                 [](const std::string& home) { return std::optional(home + "/.claude/tts/ctl.js"); });
    check("fallback uses resolved node", r && r->node == "/opt/homebrew/bin/node");
    check("fallback uses resolved script (with injected home)", r && r->script == synCtl,
          got(r, &CtlInvocation::Resolved::script));
  }
  {
    // A single word has no script half. The whole variable is then ignored: its word is not used
    // as the node either.
    R r = CtlInvocation::resolve(synHome, Env{{"TTS_CTL_CMD", "just-node-no-script"}}, node("/opt/homebrew/bin/node"),
                                 script(synCtl));
    check("malformed env triggers fallback", r && r->node == "/opt/homebrew/bin/node" && r->script == synCtl);
  }
  {
    // A variable that is set but empty must count the same as one that is not set.
    R r = CtlInvocation::resolve(synHome, Env{{"TTS_CTL_CMD", ""}}, node("/opt/homebrew/bin/node"), script(synCtl));
    check("empty-string env triggers fallback", r.has_value());
  }
  // Both halves are required. With either one missing the answer is empty, never a command with a
  // blank part.
  check("nothing available returns nil", !CtlInvocation::resolve(synHome, Env{}, node(none), script(none)));
  check("script without node returns nil", !CtlInvocation::resolve(synHome, Env{}, node(none), script(synCtl)));
  check("node without script returns nil",
        !CtlInvocation::resolve(synHome, Env{}, node("/opt/homebrew/bin/node"), script(none)));

  return finish("[ctl-invocation]", c);
}

// ---------------------------------------------------------------------------
// [harness-theme]: lookup, order, fallback and colours of the agent themes.

int runHarnessThemeSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::Spaced);
  // This list is also the expected order of HarnessTheme::all(), so a theme that is added, removed
  // or moved needs the same change here.
  const std::vector<std::string> sources = {"claude-code", "codex", "gemini", "aider", "cline", "opencode", "pi"};

  // An unknown source falls back to claude-code, so a missing theme, say for codex, shows up here
  // as the wrong id.
  for (const auto& s : sources) {
    const std::string id = HarnessTheme::current(s).id;
    check(s + " theme id matches", id == s, "got " + id);
  }
  const auto& all = HarnessTheme::all();
  check("all has one entry per registered source", all.size() == sources.size(), "got " + std::to_string(all.size()));
  // Runs over the expected list, not the actual one. If all() is too short, the missing places
  // read as "nil" and fail instead of being indexed past the end.
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string id = i < all.size() ? all[i].id : std::string("nil");
    check("all[" + std::to_string(i) + "] is " + sources[i], id == sources[i], "got " + id);
  }
  {
    const std::string id = HarnessTheme::current("totally-made-up-harness").id;
    check("unknown source returns .claude (product default)", id == "claude-code", "got " + id);
  }
  {
    const Rgb& a = HarnessTheme::claude().accentStart;
    // Compares the two channels instead of exact values, so the shade can be adjusted without
    // touching the suite as long as red stays above blue.
    check("claude accentStart is warm (R > B)", a.red > a.blue, "R=" + text::shortestDecimal(a.red) + " B=" + text::shortestDecimal(a.blue));
  }
  {
    const Rgb& a = HarnessTheme::codex().accentStart;
    check("codex accentStart is cool (B > R)", a.blue > a.red, "R=" + text::shortestDecimal(a.red) + " B=" + text::shortestDecimal(a.blue));
  }
  // A colour object always exists here, so an alpha above zero takes the place of a nil test.
  check("claude chipNSColor non-nil", HarnessTheme::claude().chipColor().alpha > 0);

  return finish("[harness-theme]", c);
}

// ---------------------------------------------------------------------------
// [brand-palette]: the palette constants exist; the accent pair has two colours.

int runBrandPaletteSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::None);
  check("murlaAccentColors.count == 2", murlaAccentColors().size() == 2);
  // Building the gradients and colours on first use is itself the check.
  const auto& g1 = murlaAccentGradient();
  // Bound to references and checked together below, so all three have been built before the first
  // of them is looked at.
  const auto& g2 = murlaAccentGradientVertical();
  const auto& g3 = murlaPanelBackground();
  check("gradients built", !g1.colors.empty() && !g2.colors.empty() && !g3.colors.empty());
  check("glow and ink built", murlaBrandGlowColor().alpha > 0 && murlaInkOnAccent().alpha > 0);
  return finish("[brand-palette]", c);
}

// ---------------------------------------------------------------------------
// [service-state]: reading hand-written state files.

namespace {

// The suite's own reader: the eleven keys it cares about, each only with its
// exact JSON kind.
ServiceState readAt(const std::string& path) {
  // Starts from the defaults of ServiceState and overwrites only what the file supplies. A file
  // that cannot be read and one that does not parse both return these defaults untouched.
  ServiceState s;
  auto bytes = files::read(path);
  if (!bytes) return s;
  auto obj = json::parseObject(*bytes);
  if (!obj) return s;
  // The three helpers write a field only when the key is present with the wanted kind; otherwise
  // the default stays. They hold obj by reference and must not outlive this call.
  auto str = [&](const char* k, std::string& f) {
    if (auto v = json::getString(*obj, k)) f = *v;
  };
  auto num = [&](const char* k, double& f) {
    if (auto v = json::getNumber(*obj, k)) f = *v;
  };
  auto boolean = [&](const char* k, bool& f) {
    if (auto v = json::getBool(*obj, k)) f = *v;
  };
  str("voice", s.voice);
  num("speed", s.speed);
  str("player", s.player);
  // The range is tested before the cast to int. A volume of 3000000000 is above 2147483647, so it
  // is skipped like a value of the wrong kind and the default remains.
  if (auto v = json::getInteger(*obj, "volume"); v && *v >= INT32_MIN && *v <= INT32_MAX) s.volume = static_cast<int>(*v);
  boolean("muted", s.muted);
  boolean("paused", s.paused);
  boolean("captions", s.captions);
  boolean("synthesizing", s.synthesizing);
  str("lastSpeakError", s.lastSpeakError);
  num("lastSpeakErrorAt", s.lastSpeakErrorAt);
  boolean("duckOnDictation", s.duckOnDictation);
  return s;
}

}  // namespace

int runServiceStateSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::verdict(c, "[service-state]", Recorder::Detail::None);
  // A fresh id gives every run its own home, so no state file of the user or of another run is
  // read or overwritten. HOME is pointed there too.
  const std::string home = platform::tempDir() + "tts-ss-test-" + ids::uuid();
  const std::string dir = home + "/.claude/tts";
  const std::string p = dir + "/state.json";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::setenv("HOME", home.c_str(), 1);

  {
    // Has to run before the table below, whose first row creates the file.
    ServiceState s = readAt(p);
    check("missing.file.returns.defaults", s.voice == "af_heart" && s.speed == 1.5);
  }
  struct Case {
    const char* name;
    const char* content;
    std::function<bool(const ServiceState&)> expect;
  };
  // The values mostly differ from the defaults, so an applied field can be told from a skipped
  // one: speed 1.75 against 1.5. In the mismatch row the text speed is skipped, yet the volume of
  // 50 after it must still arrive.
  const Case cases[] = {
      {"full.valid.applies",
       R"({"voice":"am_adam","speed":1.75,"player":"mpv","volume":80,"duckOnDictation":false})",
       [](const ServiceState& s) {
         return s.voice == "am_adam" && s.speed == 1.75 && s.player == "mpv" && s.volume == 80 && !s.duckOnDictation;
       }},
      {"partial.preserves.defaults", R"({"voice":"bf_emma"})",
       [](const ServiceState& s) { return s.voice == "bf_emma" && s.speed == 1.5 && s.player == "paplay"; }},
      {"type.mismatch.skips.field", R"({"voice":"af_heart","speed":"not-a-number","volume":50})",
       [](const ServiceState& s) { return s.voice == "af_heart" && s.speed == 1.5 && s.volume == 50; }},
      {"malformed.json.returns.defaults", "{ this is not json",
       [](const ServiceState& s) { return s.voice == "af_heart" && s.speed == 1.5; }},
      {"extra.keys.ignored", R"({"voice":"af_bella","futureFlag":true,"deeplyNested":{"x":1}})",
       [](const ServiceState& s) { return s.voice == "af_bella"; }},
  };
  for (const auto& k : cases) {
    // Replaces the whole file, so no key of one row is still there for the next.
    files::writeAtomically(p, k.content, {0644, files::Sync::None});
    check(k.name, k.expect(readAt(p)));
  }

  std::filesystem::remove_all(home, ec);
  writeStderrLine(allPassedSummaryLine("[service-state]", c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// TTS_STATE_LOCK_INTEROP: a probe for outside harnesses that share the lock.

namespace {

// "hold:<path>:<ms>": holds the state lock of <path> for <ms> milliseconds.
int holdLock(const std::string& v) {
  // Split at ":" into at most three parts (two splits, empty parts kept).
  std::vector<std::string> parts;
  size_t start = 0;
  // Stops after two colons, so "hold:/tmp/a:500" gives "hold", "/tmp/a" and "500". A path that
  // contains a colon is not supported: "hold:/a:b:500" leaves "b:500" as the last part, which
  // fails the number test below.
  while (parts.size() < 2) {
    size_t colon = v.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(v.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(v.substr(start));
  std::uint32_t ms = 0;
  // With fewer than two colons there are fewer than three parts, so the count has to be tested
  // before parts[2] is touched.
  bool good = parts.size() == 3 && !parts[2].empty();
  if (good) {
    const std::string& d = parts[2];
    const char* b = d.data();
    const char* e = d.data() + d.size();
    // std::from_chars does not accept a plus sign, so one is stepped over here. Reading *b is fine
    // even for an empty range, since a string's data ends in a null character.
    if (*b == '+') ++b;
    auto [ptr, err] = std::from_chars(b, e, ms);
    // Rejects a lone "+", any minus sign, a number that does not fit 32 bits such as 4294967296,
    // and trailing text as in "500ms", where ptr stops before the end.
    good = b != e && *b != '-' && err == std::errc() && ptr == e;
  }
  if (!good) {
    writeStderrLine("interop: bad TTS_STATE_LOCK_INTEROP=" + v);
    return 2;
  }
  try {
    // The sleep runs inside the callback, so the lock stays held for its whole length. The line on
    // standard output tells the waiting harness when it can start to compete for the lock.
    StateLock::withLock(parts[1], 10.0, [ms] {
      writeStdoutLine("LOCK_HELD");  // one unbuffered write: seen before the sleep
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
  } catch (const std::exception& e) {
    // Status 1 means the lock could not be had; 2 is kept for a request that could not be
    // understood.
    writeStderrLine(std::string("interop hold acquire failed: ") + e.what());
    return 1;
  }
  return 0;
}

// "service-state-warn": provokes the state writer's lock time-out and echoes
// the warning lines it logged.
int provokeStateWarning() {
  // The lock has to belong to the very file the state store writes, or the write below would meet
  // no contention.
  const std::string path = ServiceState::path();
  const std::string lock = StateLock::lockPath(path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

  // Plant a lock file naming this live process: the lock counts as held.
  files::writeAtomically(lock, std::to_string(::getpid()), {0600, files::Sync::None});
  // Remembers the device and inode of the planted file, by which it is recognised again before the
  // removal.
  struct stat planted {};
  bool havePlanted = ::stat(lock.c_str(), &planted) == 0;

  // The short limit makes the write give up quickly on the planted lock. Its outcome is not looked
  // at here; the logged warning is what this probe is after.
  app::makeStateStore()->write(StateChange().voice("af_heart"), 0.05);

  // Remove only the file planted above (StateLock::release never removes a
  // lock this process did not take).
  struct stat now {};
  // The path alone does not show whose lock lies there now. Only a file with the same device and
  // inode as the planted one is removed, so a lock that another process has put in its place
  // survives.
  if (havePlanted && ::stat(lock.c_str(), &now) == 0 && now.st_dev == planted.st_dev && now.st_ino == planted.st_ino) {
    ::unlink(lock.c_str());
  }
  // The log is read back from disk below, so buffered lines have to be written out first.
  if (const auto& sink = Log::shared()->fileSink()) sink->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  auto logs = platform::logsDir();
  const std::string logFile = (logs ? *logs : std::string()) + "/murla.ndjson";
  auto content = files::read(logFile);
  // A missing or unreadable log also returns 0. The caller has to judge by the echoed lines, not
  // by the exit status.
  if (!content || !text::isValidUtf8(*content)) return 0;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Matches the raw text of the line, so the pieces must be spelled as the logger writes them,
    // without a space after the colon. The path keeps out warnings about other state files;
    // matching lines from earlier runs in the same log are echoed too.
    if (line.find("\"class\":\"ServiceState\"") != std::string::npos &&
        line.find("\"level\":40") != std::string::npos && line.find("state-lock timeout") != std::string::npos &&
        line.find(path) != std::string::npos) {
      writeStderrLine(line);
    }
  }
  return 0;
}

}  // namespace

int runStateLockInterop(const std::string& value) {
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  if (value.rfind("hold:", 0) == 0) return holdLock(value);
  if (value == "service-state-warn") return provokeStateWarning();
  writeStderrLine("interop: unknown TTS_STATE_LOCK_INTEROP=" + value);
  return 2;
}

}  // namespace murla::selftest
