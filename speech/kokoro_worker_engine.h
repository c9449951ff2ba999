#pragma once
// Keeps a single long-lived `tts_kokoro.py --worker` child, so Python and
// model loading cost one start for the whole process rather than one per chunk.
// Requests and answers are JSON lines on the child's stdin and stdout:
//
//   to the worker:   {"id":N,"outWav":P,"speed":"1.0","text":T,"type":"synth_file","voice":V}
//                    {"type":"quit"}
//   from the worker: {"type":"ready","pid":N}   once, when it takes requests
//                    {"type":"result","id":N,"ok":true|false,...}   one per request
//
// Any other line is ignored. A call that cannot be served (no script, no
// child, never ready, died, timed out, said "ok": false, left no WAV) returns
// false, and the caller speaks the chunk with the one-shot engine instead.
//
// Every call blocks its caller and may come from any thread except the
// engine's own queue; the state lives on that queue. One request is out at a
// time, whoever asks. The engine is not a SpeechEngine (it has no
// descriptor, readiness or chunk callback): it is the Kokoro row's
// SpeechWorker (engines.h).
//
// Where it holds the line more firmly than a bare reading of the protocol:
//  - only the child it started, and its process group, are ever signalled;
//    the pid a worker prints is kept for the log and nothing else;
//  - events of a child it stopped or replaced (late lines, a late exit) touch
//    nothing of the current child;
//  - a result settles a request only when it carries that request's id;
//  - a request that times out also stops the worker, so the next chunk gets
//    a fresh one instead of waiting behind a stuck one.

#include "speech/kokoro_process_engine.h"
#include "speech/speech_worker.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {
class SerialQueue;
}

namespace murla::speech {

// How long the worker engine waits; tests shorten them.
struct KokoroWorkerTimeouts {
  // From the spawn to the ready line; past it the engine gives up on the
  // worker for good (every later call falls back at once).
  std::chrono::milliseconds ready{120'000};
  // From writing a request to its result.
  std::chrono::milliseconds result{120'000};
  // A stopped worker that outlives this after SIGTERM gets SIGKILL.
  std::chrono::milliseconds killGrace{2'000};
};

class KokoroWorkerEngine final : public SpeechWorker {
 public:
  using UvResolver = KokoroProcessEngine::UvResolver;

  using Timeouts = KokoroWorkerTimeouts;

  // Lines from the worker longer than this are dropped whole.
  static constexpr std::size_t maxLineBytes = std::size_t{1} << 20;

  // Starts nothing. A stopped worker is reaped on `reaper` (waiting out its
  // grace before SIGKILL); give every engine of the process the same
  // long-lived queue. `scriptOverride` is taken as it is; without it the
  // script is looked up at each spawn. Without a runner from `uvResolver`,
  // `uv` is run through /usr/bin/env. `extraEnv` is laid over the child's
  // environment last.
  explicit KokoroWorkerEngine(std::shared_ptr<platform::SerialQueue> reaper,
                              std::optional<std::string> scriptOverride = std::nullopt,
                              UvResolver uvResolver = KokoroProcessEngine::defaultUvResolver(),
                              std::map<std::string, std::string> extraEnv = {}, Timeouts timeouts = {});
  // Ends a running worker (SIGTERM to its group, no quit line).
  ~KokoroWorkerEngine() override;
  KokoroWorkerEngine(const KokoroWorkerEngine&) = delete;
  KokoroWorkerEngine& operator=(const KokoroWorkerEngine&) = delete;

  // Spawns the worker when none runs and waits until it is ready, has
  // failed, or the ready time is up. Returns readyNow().
  bool startAndWaitReady() override;
  // Ready and not given up on; never waits for the worker.
  bool readyNow() const override;
  // Speaks `text` (after the user's lexicon) into one WAV at `outPath`.
  // True only when the worker answered "ok": true and a regular file is at
  // `outPath`; anything there before the request is removed first. On false,
  // `whyNot` (when given) receives a short reason for the caller's log.
  bool synthCombinedToFile(const std::string& text, const std::string& voice, double speed,
                           const std::string& outPath, std::string* whyNot = nullptr) override;
  // The process id of the child this engine started, while it runs.
  std::optional<pid_t> currentPid() const;
  // Writes the quit line and ends the worker; the next call starts anew.
  void stop() override;

  const Timeouts& timeouts() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace murla::speech
