#pragma once
// What the coordinator calls in parts of the system that are built apart
// from it: the windows and panels behind their contracts (ports/), the
// narration pipeline of one attached session, the persistent speech worker,
// the session index's recent sessions and the process shell. Each is a small
// interface or function. The composition root (app/composition) fills them
// with what the program has; tests put doubles in.

#include "app/coordinator/state_file.h"
#include "core/state_store.h"
#include "platform/dispatch.h"
#include "playback/audio_chunk.h"
#include "playback/playback_backlog.h"
#include "ports/captions.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/input_sink.h"
#include "ports/menu.h"
#include "ports/search_panel.h"
#include "ports/shell.h"
#include "ports/speak.h"
#include "ports/windows.h"
#include "transcripts/agents.h"
#include "transcripts/model.h"
#include "transcripts/resume_point.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::speech {
class SpeechEngine;
class SpeechWorker;
}
namespace murla::platform {
class SerialQueue;
}

namespace murla::app {

// What the control commands reach in the search panel, the input sinks and
// the speak pipeline.
struct Seams {
  std::shared_ptr<ports::SearchPanelTarget> search;
  std::shared_ptr<ports::InjectTarget> inject;
  std::shared_ptr<ports::SpeakTarget> speak;
};

// One attached session's narration: follows the transcript from its end (or
// from where an earlier run stopped) and narrates each new assistant message.
class NarrationHandle {
 public:
  virtual ~NarrationHandle() = default;
  // Starts following. The message `primed` finds (looked up away from the
  // main queue; none when it is empty) is narrated before anything read
  // after the start; the same id arriving again is narrated once.
  virtual void start(transcripts::PrimedLookup primed) = 0;
  virtual void stop() = 0;
  // The player is done with a chunk of this session: played to its end,
  // skipped, cleared or dropped unplayed.
  virtual void chunkLeftQueue(const std::string& /*url*/) {}
  // A stop: every message read so far is narrated no further (what is still
  // to be made or played of them is dropped, and a later run does not bring
  // them back); the session stays attached and goes on with what it reads
  // next.
  virtual void cutShort() {}
};

// What a session's narration is built from. Callbacks run on the main queue.
struct NarrationArgs {
  std::string sessionId;
  std::string source;
  std::string transcript;
  std::function<std::string()> pathProvider;
  std::function<void(const AudioChunk&)> recordLive;
  // Runs off the main queue, on the narration's own queue, with each chunk
  // before recordLive gets it (for the chunk's file work); may be empty.
  std::function<void(const AudioChunk&)> beforeRecord;
  // On the main queue: a chunk beforeRecord saw that a stop kept out of the
  // history; may be empty.
  std::function<void(const AudioChunk&)> recordDropped;
  std::function<void(const AudioChunk&)> enqueue;
  std::function<void(const std::string& sessionId, const transcripts::TailOffset& offset)> offsetPersist;
  // Where an earlier run's narration of the session stopped; nothing: from
  // the transcript's end.
  std::optional<transcripts::ResumePoint> resume;
  // Told where a later run would resume, whenever that moves.
  std::function<void(const std::string& sessionId, const transcripts::ResumePoint& point)> progressPersist;
  std::function<void()> onSynthesisStart;
  // The chunks waiting to be played, which synthesis stays a few ahead of.
  std::shared_ptr<PlaybackBacklog> backlog;
  // The settings the narration follows at each message (mute, pause, voice,
  // speed, volume): the coordinator's model of the state file, so a change
  // acts at once however long the file waits to be written.
  std::shared_ptr<const ports::StateModel> state;
};

// Null when the source has no forward reader.
using NarrationFactory = std::function<std::unique_ptr<NarrationHandle>(NarrationArgs)>;

// One indexed session, newest first in the index's snapshot.
struct IndexedSession {
  std::string sessionId;
  std::string cwd;
  std::string lastAssistantSnippet;
  std::string jsonlPath;  // the transcript: a file, or a folder of messages
  double mtimeSeconds = 0;
  std::string firstUserPrompt;
  std::string gitBranch;
  std::string source = std::string(transcripts::kDefaultAgentId);
  bool subAgent = false;  // a sub-agent's side of a session, never attached by itself
};

// The coordinator's long-lived queues, made by the composition root for the
// whole process (never destroyed: work on them may still run at exit).
struct CoordinatorQueues {
  // The worker's start-up, which waits until it is ready (minutes at most).
  std::shared_ptr<platform::SerialQueue> workerStart;
  // The worker's stop, which waits out a grace before the kill.
  std::shared_ptr<platform::SerialQueue> workerStop;
  // Each chunk's file work before it is queued to play.
  std::shared_ptr<platform::SerialQueue> play;
  // The now-playing file's writes (NowPlayingSnapshotWriter::makeWriteQueue).
  std::shared_ptr<platform::SerialQueue> nowPlaying;
  // Helps the desktop search through a large index (Searcher::makeScoringPool);
  // unset, each search scores on its own thread alone.
  std::shared_ptr<platform::WorkerQueue> searchScoring;
};

// Every member is set, except where it says otherwise; what an unset member
// stands for is chosen by the composition root (coordinator_assembly.h).
struct CoordinatorParts {
  CoordinatorQueues queues;
  Seams seams;
  std::shared_ptr<ports::MenuTarget> menu;
  // The windows the menu and the commands open (settings, welcome, …).
  std::shared_ptr<ports::AppWindows> windows;
  // The caption window; the coordinator starts it hidden or shown as the
  // state file says and feeds it while narration plays.
  std::shared_ptr<ports::Captions> captions;
  NarrationFactory narration;
  // The persistent speech worker; none: narration goes to the one-shot
  // engine alone and nothing is prewarmed or stopped.
  std::shared_ptr<speech::SpeechWorker> worker;
  // The engine of one-shot runs: the narration's fallback, the history's
  // re-synthesis and the launch warm-up; what the coordinator cancels.
  std::shared_ptr<speech::SpeechEngine> oneShotEngine;
  // The newest indexed sessions, newest first (a few dozen at most). Unset:
  // the session index the root builds for the coordinator.
  std::function<std::vector<IndexedSession>()> indexedSessions;
  // Whether those sessions are all there is (no rescan half done). Unset:
  // asked of that index when it is the one used, else always.
  std::function<bool()> indexSettled;
  // The sessions of agents running now, found from their processes, newest
  // first, answered from memory. Unset: the Aider sessions of this user's
  // aider processes.
  std::function<std::vector<IndexedSession>()> runningSessions;
  // Whether starting helper programs is forbidden (self-tests, TTS_DISABLE_CTL).
  std::function<bool()> spawnDisabled;
  std::function<bool()> startAtLogin;
  // Whether the first-run welcome has been shown; unset: never offered
  // (tests and self-tests build coordinators too).
  std::function<bool()> welcomeWasShown;
  std::shared_ptr<ports::Shell> shell;
  // Dictation and its indicator; null: the program has none (tests).
  std::shared_ptr<ports::DictationControl> dictation;
  std::shared_ptr<ports::DictationIndicator> dictationIndicator;
  // The shared state file's one writer (over the store the other parts the
  // root builds read through), which they also set keys through, as
  // ports::StateModel. Required.
  std::shared_ptr<StateFile> stateFile;
  // The user's defaults, the one store every part the root builds reads and
  // writes (the tray's choice of indicator place among them). Required.
  std::shared_ptr<ports::DefaultsStore> defaults;
};

}  // namespace murla::app
