#pragma once
// The process around the service, as the coordinator sees it: the ways out
// and what must stop before the process ends. The entry point owns the one
// implementation; tests put a recorder in. Main queue only.

#include <functional>

namespace murla::ports {

class Shell {
 public:
  virtual ~Shell() = default;
  // An orderly stop to run on every way out (a speech worker's quit line,
  // then its end), in the order added.
  virtual void addWorkerStop(std::function<void()> stop) = 0;
  // The "quit" command and the signals: the stops, then the process ends
  // with status 0. Returns only from a stand-in.
  virtual void quitNow() = 0;
  // The menu's quit: the same stops, then the process ends with status 0
  // from the main queue.
  virtual void quitFromMenu() = 0;
};

}  // namespace murla::ports
