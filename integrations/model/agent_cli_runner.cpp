/*
 * Runs a command as a child process and turns the way it ended into a CliOutput. The search path
 * is worked out once, when the runner is made, so later changes to the service's PATH don't reach
 * its children.
 */
#include "integrations/model/agent_cli_runner.h"

#include "core/text.h"
#include "core/tool_places.h"
#include "platform/child_process.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>

namespace murla::integrations {

namespace {

std::optional<std::string> processPath() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return std::string(path);
}

// Strict: one invalid sequence empties the whole stream.
std::string utf8OrEmpty(std::string bytes) { return text::isValidUtf8(bytes) ? std::move(bytes) : std::string(); }

}  // namespace

SystemRunner::SystemRunner() : SystemRunner(processPath(), platform::homeDir()) {}

SystemRunner::SystemRunner(std::optional<std::string> userPath, std::string home)
    : searchPath_(childSearchPath(userPath, home)) {}

Result<CliOutput> SystemRunner::run(const std::vector<std::string>& argv, const CliLimits& limits) {
  if (argv.empty()) return CliOutput{127, "", "empty argv"};
  platform::ChildOptions child;
  child.program = kLauncher;
  // The whole argv goes to env, which looks up argv[0] itself; a name it can't find therefore
  // comes back as env's exit status 127, not as a failed start.
  child.args = argv;
  child.input = platform::ChildStdio::Null;
  child.output = platform::ChildStdio::Pipe;
  child.errors = platform::ChildStdio::Pipe;
  child.captureLimit = std::size_t{16} << 20;
  child.environment["PATH"] = searchPath_;

  platform::RunOptions run;
  run.timeout = limits.timeout;
  run.stop = limits.stop;
  run.killGrace = platform::Millis(1000);
  platform::ChildResult result = platform::runChild(std::move(child), run);
  if (!result.started()) return Status::failure(ENOEXEC, result.spawnError);

  CliOutput out;
  // The two share one number: a child ended by SIGKILL gives 9, just like a program that exits
  // with 9.
  out.exitCode = result.exit.signalled ? result.exit.signal : result.exit.code;
  out.out = utf8OrEmpty(std::move(result.output));
  out.err = utf8OrEmpty(std::move(result.errors));
  out.timedOut = result.timedOut;
  out.cancelled = result.cancelled;
  return out;
}

}  // namespace murla::integrations
