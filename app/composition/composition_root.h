#pragma once
// The composition root: the one place that names the concrete parts the
// coordinator works with (the speech engines and worker, each session's
// narration pipeline, the windows behind their contracts, the shell). The
// entry point and the self-tests build their coordinators from it.

#include "app/coordinator/coordinator_parts.h"

#include <memory>

namespace murla::platform {
class SerialQueue;
class WorkerQueue;
}  // namespace murla::platform

namespace murla::app {

// The long-lived queues of a program that runs the service's parts, each
// handed to the part that works on it (the README's table lists every
// label). The entry point makes them once and keeps them until the process
// ends: destroying a queue waits for the work queued on it. A queue makes
// its thread only once work comes.
struct ServiceQueues {
  ServiceQueues();
  ServiceQueues(const ServiceQueues&) = delete;
  ServiceQueues& operator=(const ServiceQueues&) = delete;

  std::shared_ptr<platform::SerialQueue> cleanup;  // earlier runs' leftovers
  CoordinatorQueues coordinator;
  std::shared_ptr<platform::SerialQueue> workerReap;
  std::shared_ptr<platform::SerialQueue> recognition;
  std::shared_ptr<platform::SerialQueue> pasteSnapshots;
  std::shared_ptr<platform::SerialQueue> modelDownloads;
  std::shared_ptr<platform::SerialQueue> micTests;
  std::shared_ptr<platform::WorkerQueue> tailReads;
  std::shared_ptr<platform::WorkerQueue> previews;
};

// The queues of what the whole process shares, whatever it runs: the sound
// server's answers, audio decoding, the microphone's setup fact, the media
// player's first connection to the session bus, the caret follower's
// start. Made and handed out once, before anything plays or asks, and kept
// until the process ends.
struct ProcessQueues {
  ProcessQueues();
  ProcessQueues(const ProcessQueues&) = delete;
  ProcessQueues& operator=(const ProcessQueues&) = delete;

  std::shared_ptr<platform::SerialQueue> soundServer;
  std::shared_ptr<platform::SerialQueue> audioDecode;
  std::shared_ptr<platform::SerialQueue> microphoneFacts;
  std::shared_ptr<platform::SerialQueue> mprisConnect;
  std::shared_ptr<platform::SerialQueue> caretStart;
};
void handOutProcessQueues(const ProcessQueues& queues);

// Each attached session's narration as the program makes it: its agent's
// forward reader over `readPool`, speech through `worker` and else
// `engine`, following the settings the coordinator hands in (NarrationArgs).
NarrationFactory makeNarrationFactory(std::shared_ptr<speech::SpeechEngine> engine,
                                      std::shared_ptr<speech::SpeechWorker> worker,
                                      std::shared_ptr<platform::WorkerQueue> readPool);

// What the program has for each part: the status menu and the search panel
// (menubar/), speak-selection (its hot key live at once), which speaks
// through narration's worker into the service's own player; the input sinks
// and the windows of the folders still to come are stand-ins that log that
// their target is not there yet. Needs a QApplication.
CoordinatorParts composeCoordinatorParts(const ServiceQueues& queues);

// The store of the shared state file (ServiceState::path()) that the parts
// read and write through. The launch reads the session lists through one
// too; the self-tests write through one as the service does.
// `sayRefusals` off for a reader that is not the service (a launch handing
// a link over), so a refused file is said once, by the service.
std::shared_ptr<StateStore> makeStateStore(bool sayRefusals = true);

// The user's defaults (UserDefaults::standard(), written coalesced and
// flushed at exit) behind the contract the parts are handed. Every store this
// returns is over that one file in memory, so a change made through one is
// read at once through any other.
std::shared_ptr<ports::DefaultsStore> makeDefaultsStore();

// True once the user has seen the welcome window, as `defaults` remembers it,
// so a second start does not greet again.
bool welcomeWasShown(const ports::DefaultsStore& defaults);

// For the service, once it holds the single-instance lock: what earlier runs
// left in the temporary folder (chunks never played, one-shot folders of
// processes gone) is removed in the background, and this run's chunks are
// removed as it exits.
void cleanUpChunkFiles(const ServiceQueues& queues);

// For the service, once it holds the single-instance lock: the temporary
// files that writes of the shared files (state.json, now-playing.json, the
// defaults) left when their process was killed mid-write are removed in the
// background; a live writer's stay.
void removeInterruptedWrites(const ServiceQueues& queues);

}  // namespace murla::app
