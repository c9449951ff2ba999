/*
 * Turns the caller's options into one runChild() call, which blocks until the child has ended, and
 * its result into a CapturedRun.
 */
#include "platform/captured_run.h"

#include "platform/child_process.h"

#include <chrono>
#include <cmath>

namespace murla::platform {

CapturedRun runCapturingOutput(const std::string& executable, const std::vector<std::string>& arguments,
                               const CaptureOptions& options) {
  ChildOptions child;
  child.program = executable;
  child.args = arguments;
  child.input = ChildStdio::Inherit;
  child.output = ChildStdio::Pipe;
  child.errors = ChildStdio::Pipe;
  child.captureLimit = options.keepBytes;
  if (options.environment) {
    child.inheritEnvironment = false;
    for (const auto& [name, value] : *options.environment) child.environment[name] = value;
  }
  RunOptions run;
  if (options.timeout && std::isfinite(*options.timeout)) {
    // A negative limit becomes 0 and 2.5 seconds become 2500 ms; the cap at 1e12 keeps a huge
    // value within range of the integer cast. An infinite or NaN timeout sets no limit.
    const double ms = std::max(0.0, *options.timeout * 1000.0);
    run.timeout = Millis(static_cast<Millis::rep>(std::min(ms, 1e12)));
  }
  run.killGrace = Millis(1000);

  ChildResult result = runChild(std::move(child), run);
  CapturedRun out;
  if (!result.started()) {
    out.launchError = result.spawnError;
    return out;
  }
  out.signalled = result.exit.signalled;
  // One field carries either number: 9 is exit code 9, or SIGKILL when signalled is set.
  out.status = result.exit.signalled ? result.exit.signal : result.exit.code;
  out.timedOut = result.timedOut;
  out.output = std::move(result.output);
  out.errors = std::move(result.errors);
  return out;
}

}  // namespace murla::platform
