#pragma once
// Brings the status menu up to date: the state, what plays, the sessions
// attached, discovered and recently active, and start at login, handed over
// in one piece (ports/menu.h). Main queue only.

#include "app/coordinator/coordinator_parts.h"
#include "app/coordinator/session_discovery.h"
#include "app/coordinator/state_file.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace murla {
class AudioQueue;
}

namespace murla::app {

class MenuReflector {
 public:
  // `defaults`: where the indicator's place is read without dictation.
  MenuReflector(std::shared_ptr<ports::MenuTarget> menu, std::shared_ptr<AudioQueue> queue,
                std::shared_ptr<StateFile> stateFile, std::shared_ptr<const SessionDiscovery> discovery,
                std::function<bool()> startAtLogin, std::shared_ptr<const ports::DefaultsStore> defaults,
                std::shared_ptr<ports::DictationControl> dictation = nullptr);

  // Uses `tick` when given, else reads the state file; nothing is gathered
  // while the menu is not on screen.
  void refresh(const StateTick* tick = nullptr) const;
  // The same for the state tick, except that while the menu is closed the
  // start-at-login and dictation facts last looked at stand; any other
  // refresh (the menu opening among them) looks again.
  void refreshOnTick(const StateTick* tick) const;
  // Which listed sessions something narrates: only those show as narrated
  // (a listed one that nothing follows is offered for attaching instead).
  // Unset: every listed session.
  void setFollowed(std::function<bool(const std::string& id)> followed) { followed_ = std::move(followed); }
  // The eight newest indexed sessions, each with its agent, marked active
  // when changed within the auto-attach window.
  std::vector<ports::DiscoveredRow> recentSessions() const;
  // The menu's dictation section: dictation's own status, or without
  // dictation only the indicator's stored place.
  ports::DictationStatus dictationStatus() const;

 private:
  const std::shared_ptr<ports::MenuTarget> menu_;
  const std::shared_ptr<AudioQueue> queue_;
  const std::shared_ptr<StateFile> stateFile_;
  const std::shared_ptr<const SessionDiscovery> discovery_;
  const std::function<bool()> startAtLogin_;
  const std::shared_ptr<const ports::DefaultsStore> defaults_;
  const std::shared_ptr<ports::DictationControl> dictation_;
  std::function<bool(const std::string& id)> followed_;
  void reflect(const StateTick* tick, bool look) const;
  struct Looked {
    bool startAtLogin = false;
    ports::DictationStatus dictation;
  };
  mutable std::optional<Looked> looked_;
};

}  // namespace murla::app
