#pragma once
// The coordinator as the composition root assembles it: every component it
// works with (the player and its history, the session index, the state file,
// the collaborators, the control socket) is built here from the parts, in
// one order, beside the order in which a quit ends them.

#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/coordinator_components.h"
#include "app/coordinator/coordinator_parts.h"

#include <memory>
#include <string>

namespace murla::app {

// The components of a coordinator with `parts` and its control socket at
// `socketPath`. Where a part may be left unset, the root chooses here: the
// indexed sessions and whether they are settled come from the session index
// built here (a test's indexed sessions alone are always settled); the
// running sessions are the Aider sessions of this user's aider processes.
// Throws std::invalid_argument, naming it, when a required part is missing.
CoordinatorComponents buildCoordinatorComponents(const std::string& socketPath, const CoordinatorParts& parts);

// A coordinator of `parts` with its components built as above; started by
// its start().
std::shared_ptr<AppCoordinator> composeCoordinator(std::string socketPath, CoordinatorParts parts);

}  // namespace murla::app
