#pragma once
// The holder of the program's speech engines: one engine per row of the
// engine table (engines.h), in the table's order. Asked for a voice, it
// answers with its own engine of that family when that one can run now; it
// also builds new, unshared engines.
// The process-wide instance gives every part the same engines, so
// cancelling narration reaches whoever last synthesised through the held
// Kokoro engine.

#include "speech/speech_engine.h"

#include <string_view>
#include <vector>

namespace murla::speech {

class EngineHolder {
 public:
  // For each row, the given engine whose descriptor id is the row's, else a
  // new engine with the row's default configuration. Given engines that
  // match no row are not held.
  explicit EngineHolder(const std::vector<SpeechEnginePtr>& given = {});

  // Made on first use, once, from any thread; kept for the process's life.
  static EngineHolder& shared();

  // The held engine of the row with this id; null when no row has it.
  SpeechEnginePtr held(std::string_view id) const;
  // The held engines in the engine table's order; a new list on every call.
  std::vector<SpeechEnginePtr> engines() const { return engines_; }
  // The held engine of the voice's family that is ready now; null when it is
  // not ready or no engine serves the family.
  SpeechEnginePtr engine(const VoiceID& voice) const;
  // A new default engine for the voice's family (Kokoro for a family no
  // engine serves); readiness is not asked.
  static SpeechEnginePtr freshEngine(const VoiceID& voice);

 private:
  std::vector<SpeechEnginePtr> engines_;
};

}  // namespace murla::speech
