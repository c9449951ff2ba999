#pragma once
// The composition root: the one place that names the concrete parts the
// coordinator works with (the speech engines and worker, each session's
// narration pipeline, the windows behind their contracts, the shell). The
// entry point and the self-tests build their coordinators from it.

#include "app/coordinator/coordinator_parts.h"

#include <memory>

namespace murla::app {

// What the program has for each part: the status menu and the search panel
// (menubar/), speak-selection (its hot key live at once), which speaks
// through narration's worker into the service's own player; the input sinks
// and the windows of the folders still to come are stand-ins that log that
// their target is not there yet. Needs a QApplication.
CoordinatorParts composeCoordinatorParts();

// The store of the shared state file (ServiceState::path()) that the parts
// read and write through. The launch reads the session lists through one
// too; the self-tests write through one as the service does.
std::shared_ptr<StateStore> makeStateStore();

// True once the user has seen the welcome window; read from the defaults store,
// so a second start does not greet again.
bool welcomeWasShown();

// For the service, once it holds the single-instance lock: what earlier runs
// left in the temporary folder (chunks never played, one-shot folders of
// processes gone) is removed in the background, and this run's chunks are
// removed as it exits.
void cleanUpChunkFiles();

}  // namespace murla::app
