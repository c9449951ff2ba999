/*
 * Builds the rows of sessions offered for attaching by merging three sources, and finds running
 * Aider sessions in the background. discovered and recent pull from the functions given at
 * construction at each call and turn sessions into rows through rowOf, keeping nothing themselves.
 * runningAiderSessions returns a function that answers at once from its last result and starts a
 * new look on a serial queue when one is due, so its first answer is empty unless that look
 * finishes very quickly.
 */
#include "app/coordinator/session_discovery.h"

#include "app/coordinator/session_rules.h"
#include "platform/dispatch.h"
#include "search/running_agents.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace murla::app {

SessionDiscovery::SessionDiscovery(std::function<std::vector<IndexedSession>()> indexed,
                                   std::function<std::vector<IndexedSession>()> running,
                                   std::function<bool()> settled)
    : indexed_(std::move(indexed)), running_(std::move(running)), settled_(std::move(settled)) {}

std::function<std::vector<IndexedSession>()> SessionDiscovery::runningAiderSessions(
    std::string procRoot, std::chrono::milliseconds lookEvery) {
  struct Looks {
    std::mutex mutex;
    std::vector<IndexedSession> last;
    std::chrono::steady_clock::time_point taken{};
    bool inFlight = false;
  };
  auto looks = std::make_shared<Looks>();
  // Used by one look at a time (a look is in flight until it is stored).
  auto scan = std::make_shared<search::RunningAiderScan>(std::move(procRoot));
  // The looks' own thread waits a little longer than the looks are apart:
  // making a thread again for every look cost more than the look itself.
  auto queue = std::make_shared<platform::SerialQueue>("murla.aider.looks", lookEvery + kLookThreadSpare);
  // Copies of this function share one Looks, and so one schedule and one result.
  return [looks, scan, queue, lookEvery] {
    std::lock_guard lock(looks->mutex);
    const auto now = std::chrono::steady_clock::now();
    // The wait counts from when a look was stored, not begun: with lookEvery at 5 s, a look that
    // takes 2 s is followed by the next no sooner than 7 s after it started.
    if (!looks->inFlight && now - looks->taken >= lookEvery) {
      looks->inFlight = true;
      std::weak_ptr<Looks> weak = looks;
      queue->async([weak, scan] {
        std::vector<IndexedSession> found;
        // The walk runs without the mutex, so a caller meanwhile gets the previous result instead
        // of waiting.
        for (const auto& s : scan->look()) {
          IndexedSession session;
          session.sessionId = s.id;
          session.cwd = s.cwd;
          session.jsonlPath = s.transcript;
          session.mtimeSeconds = s.mtimeSeconds;
          session.source = s.source;
          found.push_back(std::move(session));
        }
        auto looks = weak.lock();
        // The returned function and its copies are gone, so nobody is left to read the result.
        if (!looks) return;
        std::lock_guard lock(looks->mutex);
        looks->last = std::move(found);
        looks->taken = std::chrono::steady_clock::now();
        looks->inFlight = false;
      });
    }
    return looks->last;
  };
}

ports::DiscoveredRow SessionDiscovery::rowOf(const IndexedSession& s, double nowMs) {
  ports::DiscoveredRow row;
  row.id = s.sessionId;
  row.cwd = s.cwd;
  row.lastText = s.lastAssistantSnippet;
  row.source = s.source;
  row.transcript = s.jsonlPath;
  row.mtimeMs = s.mtimeSeconds * 1000.0;
  // A time of change later than nowMs gives a negative age and counts as active.
  row.active = nowMs - row.mtimeMs <= SessionRules::autoAttachActiveWindowMs;
  row.title = s.firstUserPrompt;
  row.branch = s.gitBranch;
  return row;
}

std::vector<ports::DiscoveredRow> SessionDiscovery::discovered(const std::vector<ports::DiscoveredRow>& fromFile,
                                                               double nowMs) const {
  std::vector<ports::DiscoveredRow> rows = fromFile;
  std::set<std::string> ids;
  for (const auto& row : fromFile) ids.insert(row.id);
  for (const auto& s : indexed_()) {
    if (s.subAgent || ids.count(s.sessionId)) continue;
    ports::DiscoveredRow row = rowOf(s, nowMs);
    if (!row.active) break;  // newest first: the rest are older still
    ids.insert(row.id);
    rows.push_back(std::move(row));
  }
  // A running agent's session is offered however long it has been quiet.
  if (running_) {
    for (const auto& s : running_()) {
      // The insert is test and entry in one, so a session listed above, or twice among the running
      // ones, gives one row.
      if (!ids.insert(s.sessionId).second) continue;
      rows.push_back(rowOf(s, nowMs));
    }
  }
  return rows;
}

std::vector<ports::DiscoveredRow> SessionDiscovery::recent(double nowMs) const {
  std::vector<ports::DiscoveredRow> rows;
  for (const auto& s : indexed_()) {
    // Counts the rows kept, so skipped sub-agents do not use up places.
    if (rows.size() == kRecentRows) break;
    if (!s.subAgent) rows.push_back(rowOf(s, nowMs));
  }
  return rows;
}

}  // namespace murla::app
