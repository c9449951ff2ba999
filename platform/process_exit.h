#pragma once
// Ending the process: flush what must reach the disk, then leave without
// running destructors that other threads may still be inside.

#include <chrono>
#include <functional>

namespace murla::platform {

// Registers a flush to run (in registration order) before the process exits
// through exitProcess(). Safe from any thread.
void registerExitFlush(std::function<void()> flush);
// The same for a flush that takes no time (removing a file): it runs before
// the others, so that one that waits (children given time to end) cannot
// keep it from running before a quit watchdog ends the process.
void registerQuickExitFlush(std::function<void()> flush);
// The same for a flush that must follow all the others: removing files that
// children may still be writing until the child layer has ended them.
void registerLastExitFlush(std::function<void()> flush);

// Runs every registered flush, flushes stdout and stderr, then _Exit(status).
// Called again while the first call flushes: from a watchdog's thread (or
// from a flush) it leaves at once with its own status; from anywhere else it
// waits for the first call to end the process.
[[noreturn]] void exitProcess(int status);

// Marks the start of the quit, from any thread: from then on nothing new is
// started (the child-process layer refuses programs not meant for the quit
// itself, and work that would start one looks first).
void beginQuit();
bool quitBegun();

// Runs `task` once, `delay` from now, on a thread of its own: it fires even
// while the main thread is blocked. For quit watchdogs; never cancelled.
void armWatchdog(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace murla::platform
