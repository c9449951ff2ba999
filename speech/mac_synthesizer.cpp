/*
 * Keeps one Kokoro and one Gemini engine and picks between them by voice family, leaving the
 * readiness check to the registry.
 */
#include "speech/mac_synthesizer.h"

#include "speech/engines.h"

namespace murla::speech {

// Neither member is ever null after this, which engines() relies on when it dereferences both
// unchecked.
MacSynthesizer::MacSynthesizer(std::shared_ptr<KokoroProcessEngine> kokoro, std::shared_ptr<GeminiEngine> gemini)
    : kokoro_(kokoro ? std::move(kokoro) : std::make_shared<KokoroProcessEngine>()),
      gemini_(gemini ? std::move(gemini) : std::make_shared<GeminiEngine>()) {}

MacSynthesizer& MacSynthesizer::shared() {
  static MacSynthesizer* holder = new MacSynthesizer();  // never destroyed: engines outlive every caller
  return *holder;
}

std::vector<SpeechEnginePtr> MacSynthesizer::engines() const {
  std::vector<SpeechEnginePtr> out;
  for (const EngineKind& row : engineTable()) {
    // The table is the outer loop, so its rows set the order; a held engine whose id has no row is
    // left out.
    for (const SpeechEnginePtr& held : {SpeechEnginePtr(kokoro_), SpeechEnginePtr(gemini_)})
      if (held->descriptor().id == row.descriptor.id) out.push_back(held);
  }
  return out;
}

SpeechEnginePtr MacSynthesizer::engine(const VoiceID& voice) const {
  return EngineRegistry::resolve(voice, engines());
}

SpeechEnginePtr MacSynthesizer::freshEngine(const VoiceID& voice) { return engineKindFor(voice.ns).makeDefault(); }

}  // namespace murla::speech
