#pragma once
// Runs a program to its end and hands back everything it wrote: the runner of
// the status menu's diagnostics and the speak pipeline's image description.
// Both output streams are drained while the child runs (a child that writes
// far more than a pipe holds never stalls), the whole process group gets
// SIGTERM at the time limit and SIGKILL one second later, and the drain after
// the child's exit is bounded, so a grandchild that keeps the pipes open
// cannot hold the caller. Blocks the calling thread: never call it on the
// main queue.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {

struct CapturedRun {
  // Not empty: the program could not be started and nothing else is set.
  std::string launchError;
  // The exit code, or the number of the signal that ended the child.
  std::int32_t status = 0;
  bool signalled = false;
  bool timedOut = false;  // the time limit ended it
  std::string output;     // standard output, every byte in order
  std::string errors;     // standard error, every byte in order

  bool launched() const { return launchError.empty(); }
};

struct CaptureOptions {
  // The child's whole environment; unset: it inherits ours.
  std::optional<std::map<std::string, std::string>> environment;
  // Seconds; unset: no limit.
  std::optional<double> timeout = 60.0;
  // Bytes kept of each stream; more is read and dropped, so a runaway child
  // cannot exhaust our memory.
  std::size_t keepBytes = std::size_t{64} << 20;
};

// `executable` is a path (no search path, no shell); `arguments` follow it.
CapturedRun runCapturingOutput(const std::string& executable, const std::vector<std::string>& arguments,
                               const CaptureOptions& options = {});

}  // namespace murla::platform
