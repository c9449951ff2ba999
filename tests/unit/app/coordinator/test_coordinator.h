#pragma once
// The coordinator a test works with, assembled as the program's is: the
// composition root builds its components from the parts it is handed. A test
// starts from testParts() and puts its doubles over the members it watches.

#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/attached_sessions.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace murla::app {

// The queues of every coordinator a test binary makes, and those of the
// whole process handed out once, all kept to its end as the program keeps
// its own (tests do not wait for a queue's work as they end).
inline const ServiceQueues& testQueues() {
  static const ServiceQueues* queues = [] {
    handOutProcessQueues(*new ProcessQueues());
    return new ServiceQueues();
  }();
  return *queues;
}

// The program's own parts, with starting helper programs forbidden.
inline CoordinatorParts testParts() {
  CoordinatorParts parts = composeCoordinatorParts(testQueues());
  parts.spawnDisabled = [] { return true; };
  return parts;
}

// A coordinator of `parts`, its control socket `socketName` in the scratch
// home; not started.
inline std::shared_ptr<AppCoordinator> testCoordinator(CoordinatorParts parts, const std::string& socketName) {
  return composeCoordinator(platform::homeDir() + "/" + socketName, std::move(parts));
}

// Resumes the sessions the state file lists, as a start does, and runs the
// main loop until that is done (at most `seconds`): whether it was.
inline bool resumeListedAndWait(AppCoordinator& co, double seconds = 10) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  co.sessions().resumeListed([done] { *done = true; });
  return platform::runMainLoopFor(seconds, [&] { return done->load(); });
}

}  // namespace murla::app
