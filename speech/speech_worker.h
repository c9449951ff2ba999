#pragma once
// A long-lived synthesis process that an engine row may keep beside its
// one-shot runs (engines.h), so a voice model is loaded once per process
// rather than once per chunk. Unlike a SpeechEngine it has no descriptor or
// readiness: a call it cannot serve answers false, and the caller speaks the
// text with the row's one-shot engine instead.
//
// Every member blocks its caller (start-up may take minutes): never call
// them on the main queue.

#include <string>

namespace murla::speech {

class SpeechWorker {
 public:
  virtual ~SpeechWorker() = default;
  // Starts the process when none runs and waits until it takes requests or
  // has failed. Returns readyNow().
  virtual bool startAndWaitReady() = 0;
  // Takes requests now; never waits.
  virtual bool readyNow() const = 0;
  // Speaks `text` with `voice` (the engine's own voice name) and `speed` into
  // one WAV at `outPath`. True only when the file is there; on false,
  // `whyNot` (when given) receives a short reason for the caller's log.
  virtual bool synthCombinedToFile(const std::string& text, const std::string& voice, double speed,
                                   const std::string& outPath, std::string* whyNot = nullptr) = 0;
  // Ends the process; the next call starts anew.
  virtual void stop() = 0;
};

}  // namespace murla::speech
