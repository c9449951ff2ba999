#include "app/coordinator/session_discovery.h"

#include "app/coordinator/session_rules.h"

#include <algorithm>
#include <set>

namespace murla::app {

SessionDiscovery::SessionDiscovery(std::function<std::vector<IndexedSession>()> indexed)
    : indexed_(std::move(indexed)) {}

ports::DiscoveredRow SessionDiscovery::rowOf(const IndexedSession& s, double nowMs) {
  ports::DiscoveredRow row;
  row.id = s.sessionId;
  row.cwd = s.cwd;
  row.lastText = s.lastAssistantSnippet;
  row.source = s.source;
  row.transcript = s.jsonlPath;
  row.mtimeMs = s.mtimeSeconds * 1000.0;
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
  return rows;
}

std::vector<ports::DiscoveredRow> SessionDiscovery::recent(double nowMs) const {
  std::vector<ports::DiscoveredRow> rows;
  for (const auto& s : indexed_()) {
    if (rows.size() == kRecentRows) break;
    if (!s.subAgent) rows.push_back(rowOf(s, nowMs));
  }
  return rows;
}

}  // namespace murla::app
