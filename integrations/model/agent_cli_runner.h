#pragma once
// Starts an agent's CLI (`claude`) as a child process. Behind an interface
// so tests can script the tool's answers instead of needing it installed.
//
// The system runner goes through /usr/bin/env, so argv[0] is looked up on a
// search path: the service's own PATH (its empty and relative entries
// dropped) followed by the folders where a user's tools live
// (core/tool_places.h), because a service started by the desktop has a
// shorter PATH than the user's terminal. Standard input is /dev/null, so a
// tool that stops to ask a question reads end of file instead of waiting.
// A time limit or a stop request ends the child's whole process group
// (SIGTERM, then SIGKILL a second later), grandchildren included.
//
// run() blocks the calling thread until the child has ended and its output
// is drained: call it on a serial queue of its own, never on the main queue
// or the shared worker pool.

#include "core/status.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace murla::integrations {

struct CliOutput {
  // The exit status, or the number of the signal that ended the child.
  std::int32_t exitCode = 0;
  // Each stream's bytes when they are valid UTF-8, else empty as a whole.
  std::string out;
  std::string err;
  bool timedOut = false;   // the time limit ended it
  bool cancelled = false;  // the stop request ended it
};

struct CliLimits {
  std::optional<std::chrono::milliseconds> timeout;  // unset: none
  std::stop_token stop;
};

class ClaudeCodeRunner {
 public:
  virtual ~ClaudeCodeRunner() = default;
  // Runs argv[0] with argv[1..] as its arguments, each passed as it is (no
  // shell). An empty argv gives status 127 and the error text "empty argv"
  // without starting anything. A failed Result: nothing could be started at
  // all; a program that is missing or fails is an ordinary exit status.
  virtual Result<CliOutput> run(const std::vector<std::string>& argv, const CliLimits& limits) = 0;
};

class SystemRunner final : public ClaudeCodeRunner {
 public:
  static constexpr const char* kLauncher = "/usr/bin/env";

  // The service's PATH and the user's home.
  SystemRunner();
  // A given PATH (nothing: unset) and home, for tests.
  SystemRunner(std::optional<std::string> userPath, std::string home);

  Result<CliOutput> run(const std::vector<std::string>& argv, const CliLimits& limits) override;

  // The PATH every child of this runner gets.
  const std::string& searchPath() const { return searchPath_; }

 private:
  std::string searchPath_;
};

}  // namespace murla::integrations
