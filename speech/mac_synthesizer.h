#pragma once
// The holder of the program's two process engines (Kokoro one-shot, Gemini).
// Asked for a voice, it answers with its own engine of that family when that
// one can run now; it also builds new, unshared engines.
// The process-wide instance gives every part the same two engines, so
// cancelling narration reaches whoever last synthesised through `kokoro`.

#include "speech/gemini_engine.h"
#include "speech/kokoro_process_engine.h"
#include "speech/speech_engine.h"

#include <memory>
#include <vector>

namespace murla::speech {

class MacSynthesizer {
 public:
  // Null arguments get the engines' default configuration.
  explicit MacSynthesizer(std::shared_ptr<KokoroProcessEngine> kokoro = nullptr,
                          std::shared_ptr<GeminiEngine> gemini = nullptr);

  // Made on first use, once, from any thread; kept for the process's life.
  static MacSynthesizer& shared();

  const std::shared_ptr<KokoroProcessEngine>& kokoro() const { return kokoro_; }
  const std::shared_ptr<GeminiEngine>& gemini() const { return gemini_; }

  // The held engines in the engine table's order; a new list on every call.
  std::vector<SpeechEnginePtr> engines() const;
  // The held engine of the voice's family that is ready now; null when it is
  // not ready or no engine serves the family.
  SpeechEnginePtr engine(const VoiceID& voice) const;
  // A new default engine for the voice's family (Kokoro for a family no
  // engine serves); readiness is not asked.
  static SpeechEnginePtr freshEngine(const VoiceID& voice);

 private:
  std::shared_ptr<KokoroProcessEngine> kokoro_;
  std::shared_ptr<GeminiEngine> gemini_;
};

}  // namespace murla::speech
