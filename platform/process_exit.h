#pragma once
// Ending the process: flush what must reach the disk, then leave without
// running destructors that other threads may still be inside.

#include <functional>

namespace murla::platform {

// Registers a flush to run (in registration order) before the process exits
// through exitProcess(). Safe from any thread.
void registerExitFlush(std::function<void()> flush);

// Runs every registered flush, flushes stdout and stderr, then _Exit(status).
[[noreturn]] void exitProcess(int status);

}  // namespace murla::platform
