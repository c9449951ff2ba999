#pragma once
// The companion tool's side tasks (stopping the pairing daemon, unpairing),
// the switch that keeps self-tests from starting it, and the constants of
// the quit sequence. Start at login is ports/login_item.h.

#include <string>
#include <vector>

namespace murla {

struct QuitTeardownPlan {
  static constexpr double watchdogDeadline = 1.0;  // seconds
  // The watchdog runs on a thread of its own (platform::armWatchdog), never
  // on the main queue, so a blocked main thread cannot starve it.
  static constexpr const char* watchdogQueue = "murla.watchdog";
  static constexpr bool watchdogIsOffMain = true;
  static constexpr bool stopDaemonBlocks = false;
};

struct CompanionCalls {
  // TTS_DISABLE_CTL is exactly "1", or some variable named TTS_…_SELFTEST is
  // set (any value). Read at every call.
  static bool ctlSpawnDisabled();
  static bool shouldPrewarmAtLaunch(bool spawnDisabled) { return !spawnDisabled; }

  // The program and its arguments for one call: node, the script, then each
  // argument as a word of its own (no shell ever sees them).
  static std::vector<std::string> commandLine(const std::string& node, const std::string& script,
                                              const std::vector<std::string>& args);

  // Starts the companion tool with `args`; never waits for it. Logs and drops
  // the call when spawning is disabled or the tool cannot be found.
  // `partOfQuit`: a call the quit itself makes (it may start after the
  // quit began; nothing else may).
  static void runCtl(const std::vector<std::string>& args, bool partOfQuit = false);
};

}  // namespace murla
