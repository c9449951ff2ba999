#include "core/companion_calls.h"

#include "core/ctl_locator.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_process.h"


#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace murla {

bool CompanionCalls::ctlSpawnDisabled() {
  if (const char* v = std::getenv("TTS_DISABLE_CTL"); v && std::string_view(v) == "1") return true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.size() >= std::strlen("TTS__SELFTEST") && name.substr(0, 4) == "TTS_" &&
        name.substr(name.size() - 9) == "_SELFTEST")
      return true;
  }
  return false;
}

std::vector<std::string> CompanionCalls::commandLine(const std::string& node, const std::string& script,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> out{node, script};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void CompanionCalls::runCtl(const std::vector<std::string>& args, bool partOfQuit) {
  const auto log = Log::shared()->child(
      {{"class", "AppCoordinator"},
       {"method", "runCtl"},
       {"input", {{"subcommand", args.empty() ? std::string("(empty)") : args.front()}, {"argCount", args.size()}}}});
  if (ctlSpawnDisabled()) {
    log->info("ctl spawn disabled (selftest / TTS_DISABLE_CTL); dropping");
    return;
  }
  const auto resolved = CtlInvocation::resolve();
  if (!resolved) {
    log->warn("ctl.js + node not resolvable; dropping");
    return;
  }
  // An argument list, not a shell line: a device fingerprint or any other
  // word stays one argument whatever characters it holds.
  auto words = commandLine(resolved->node, resolved->script, args);
  platform::ChildOptions options;
  options.program = words.front();
  options.args.assign(words.begin() + 1, words.end());
  // The tool's words belong in the log, not in the terminal the service was
  // started from. The quit's own call outlives us: a pipe would be cut under
  // it as we exit, so its words go nowhere rather than break its work.
  if (partOfQuit) {
    options.output = platform::ChildStdio::Null;
    options.errors = platform::ChildStdio::Null;
  } else {
    options.output = platform::ChildStdio::Pipe;
    options.errors = platform::ChildStdio::SameAsStdout;
    options.onOutputLine = [log](std::string line) { log->info("ctl said", {{"line", text::replacingInvalidUtf8(line)}}); };
    options.onExit = [log](const platform::ChildExit& how) {
      if (!how.exited || how.code != 0)
        log->warn("ctl ended with a failure", {{"exitCode", how.exited ? how.code : -1}, {"signal", how.signal}});
    };
  }
  // Nobody waits for the tool, and quitting must not cut its work short
  // (the daemon stop is asked for on the way out).
  options.letGo = true;
  options.partOfQuit = partOfQuit;
  platform::Child child(options);
  if (!child.started())
    log->error("spawn failed", ErrorInfo("SpawnError", child.spawnError(), "posix_spawn", 0));
  // Dropping the handle leaves the child running; the child layer reaps it.
}

}  // namespace murla
