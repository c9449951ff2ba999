#pragma once
// The search panel as the service reaches it (the control socket's "search",
// the menu's row, the hot key), and what the panel reads and asks of the
// service in turn. Main queue only, except where a member says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace murla::search {
class SearchCorpus;
}

namespace murla::ports {

struct IndexProgress {
  std::int64_t total = 0;
  std::int64_t done = 0;
  bool inFlight = false;  // a rescan is under way
};

// Implemented by the service; the panel holds it weakly.
class SearchPanelHost {
 public:
  virtual ~SearchPanelHost() = default;
  // Where a search reads the sessions from, prepared for searching. The
  // function may be called from any thread and keeps nothing alive.
  virtual std::function<std::shared_ptr<const search::SearchCorpus>()> corpusSource() const = 0;
  virtual IndexProgress indexProgress() const = 0;
  // The sessions the state file lists as attached.
  virtual std::set<std::string> currentAttachedIds() const = 0;
  // A session row's Return: the session of that id is attached with the
  // agent and transcript the service's index holds for it (any agent's).
  virtual void attachSession(const std::string& id, const std::string& cwd) = 0;
};

class SearchPanelTarget {
 public:
  virtual ~SearchPanelTarget() = default;
  // Shows the panel, whether or not it is visible, and runs its query.
  virtual void open() = 0;
  // Hides a visible panel, opens a hidden one.
  virtual void toggle() { open(); }
  virtual void attachHost(std::weak_ptr<SearchPanelHost>) {}
  // Listens for the panel's global chord; a failure is only reported.
  virtual void registerHotkey() {}
};

}  // namespace murla::ports
