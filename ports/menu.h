#pragma once
// The status menu as the coordinator drives it: everything it shows, handed
// over in one piece, and its three readouts. The menu window implements
// MenuTarget; main queue only.

#include "core/service_state.h"
#include "ports/dictation_control.h"
#include "ports/sessions.h"

#include <optional>
#include <string>
#include <vector>

namespace murla::ports {

struct MenuReflection {
  ServiceState state;
  bool isPlaying = false;
  std::optional<std::string> currentSnippet;
  std::vector<AttachedSession> sessions;
  std::vector<DiscoveredRow> discovered;
  std::vector<DiscoveredRow> recent;
  bool startAtLogin = false;
};

class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  // False while there is no menu on screen: nothing is gathered for it.
  virtual bool isPresent() const { return true; }
  virtual void reflect(const MenuReflection& reflection) = 0;
  virtual void setSynthesizing(bool synthesizing) = 0;
  virtual void setPlaying(bool playing, bool muted) = 0;
  // The dictation section and the status item's dictation mark. Nothing
  // until dictation is wired.
  virtual void reflectDictation(const DictationStatus&) {}
};

}  // namespace murla::ports
