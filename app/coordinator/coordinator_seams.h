#pragma once
// What the coordinator calls in parts of the system that are built apart
// from it: the status menu, the narration pipeline of one attached session,
// the persistent speech worker and the session index's recent sessions. Each
// is a small interface or function; CoordinatorParts::defaults() fills each
// with what the program has, and tests put doubles in.

#include "app/coordinator/seams.h"
#include "app/coordinator/session_rules.h"
#include "core/service_state.h"
#include "ports/menu.h"
#include "playback/audio_chunk.h"
#include "transcripts/model.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::app {

// One attached session's narration: follows the transcript from its end and
// narrates each new assistant message.
class NarrationHandle {
 public:
  virtual ~NarrationHandle() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Narrates a message that was already in the transcript; the same id twice
  // is narrated once.
  virtual void prime(const std::string& messageId, const std::string& text) = 0;
};

// What a session's narration is built from. Callbacks run on the main queue.
struct NarrationArgs {
  std::string sessionId;
  std::string source;
  std::string transcript;
  std::function<std::string()> pathProvider;
  std::function<void(const AudioChunk&)> recordLive;
  std::function<void(const AudioChunk&)> enqueue;
  std::function<void(const std::string& sessionId, const transcripts::TailOffset& offset)> offsetPersist;
  std::function<void()> onSynthesisStart;
};

// Null when the source has no forward reader.
using NarrationFactory = std::function<std::unique_ptr<NarrationHandle>(NarrationArgs)>;

// The persistent speech worker: its start blocks its caller.
class SpeechWorker {
 public:
  virtual ~SpeechWorker() = default;
  virtual bool startAndWaitReady() = 0;
  virtual void stop() = 0;
};

// One indexed session, newest first in the index's snapshot.
struct IndexedSession {
  std::string sessionId;
  std::string cwd;
  std::string lastAssistantSnippet;
  std::string jsonlPath;
  double mtimeSeconds = 0;
  std::string firstUserPrompt;
  std::string gitBranch;
};

struct CoordinatorParts {
  // The control commands' targets in the search panel, the input sinks and
  // the speak pipeline.
  Seams seams;
  std::shared_ptr<ports::MenuTarget> menu;
  NarrationFactory narration;
  std::shared_ptr<SpeechWorker> worker;
  // Unset: the coordinator's own session index.
  std::function<std::vector<IndexedSession>()> indexedSessions;
  // Whether starting helper programs is forbidden (self-tests, TTS_DISABLE_CTL).
  std::function<bool()> spawnDisabled;
  std::function<bool()> startAtLogin;

  // What the program has for each part: the persistent Kokoro worker, the
  // native narration of each session over it and the one-shot engine.
  static CoordinatorParts defaults();
};

}  // namespace murla::app
