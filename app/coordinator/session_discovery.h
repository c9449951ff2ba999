#pragma once
// The sessions that could be attached, as the coordinator offers them: the
// companion tool's rows from the state file, and the session index's and the
// running agents' (Aider's, found from its processes), which stand in for
// that tool's discovery where it does not run (it does not on Linux). Those
// rows live in memory only; the state file never holds them. Main queue
// only.

#include "app/coordinator/coordinator_parts.h"
#include "ports/sessions.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace murla::app {

class SessionDiscovery {
 public:
  // How many of the index's newest sessions are looked at: more than
  // attach or a menu would offer at once.
  static constexpr std::size_t kIndexedRowsLooked = 64;
  static constexpr std::size_t kRecentRows = 8;

  // `indexed`: the index's newest sessions (up to kIndexedRowsLooked),
  // newest first. `running`: the sessions of agents running now; it is asked
  // on the main queue, so it answers from what it already knows.
  // `settled`: whether `indexed` holds all it will find, false while a
  // rescan is storing its summaries one by one (unset: always).
  explicit SessionDiscovery(std::function<std::vector<IndexedSession>()> indexed,
                            std::function<std::vector<IndexedSession>()> running = {},
                            std::function<bool()> settled = {});

  // The real `running`: the Aider sessions of this user's aider processes,
  // as last looked at. A look (a walk of /proc) is taken off the main queue
  // when the last is older than `lookEvery`: an idle service asks on every
  // state tick. The looks share one search::RunningAiderScan, so that a
  // process's name is not read again at every look. `procRoot` and
  // `lookEvery` are other than the defaults only in tests.
  static constexpr std::chrono::milliseconds kRunningLookEvery{5000};
  // How much longer than that the looks' thread waits for the next one
  // (they are taken at the state ticks after it is due).
  static constexpr std::chrono::milliseconds kLookThreadSpare{3000};
  static std::function<std::vector<IndexedSession>()> runningAiderSessions(
      std::string procRoot = "/proc", std::chrono::milliseconds lookEvery = kRunningLookEvery);

  // The rows auto-attach and the menu consider: the file's first, then the
  // index's sessions changed within the auto-attach window, then the running
  // agents' sessions, each only when its id is not listed yet. A sub-agent's
  // transcript is never one of them.
  std::vector<ports::DiscoveredRow> discovered(const std::vector<ports::DiscoveredRow>& fromFile, double nowMs) const;
  // The index's newest sessions for the menu (sub-agents' transcripts left
  // out), each with its own agent, marked active when changed within the
  // auto-attach window.
  std::vector<ports::DiscoveredRow> recent(double nowMs) const;

  static ports::DiscoveredRow rowOf(const IndexedSession& session, double nowMs);

  // Whether the index's rows are whole: a half-done rescan may hold one of
  // two fresh sessions, which would look like the sole one.
  bool settled() const { return !settled_ || settled_(); }

 private:
  const std::function<std::vector<IndexedSession>()> indexed_;
  const std::function<std::vector<IndexedSession>()> running_;
  const std::function<bool()> settled_;
};

}  // namespace murla::app
