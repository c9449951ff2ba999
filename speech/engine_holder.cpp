/*
 * Fills a list with one engine per table row at construction and answers from it afterwards, by id
 * or through the registry's readiness check.
 */
#include "speech/engine_holder.h"

#include "speech/engines.h"

namespace murla::speech {

EngineHolder::EngineHolder(const std::vector<SpeechEnginePtr>& given) {
  for (const EngineKind& row : engineTable()) {
    SpeechEnginePtr engine;
    // The first match wins, so a second engine with the same id is dropped. Null entries are
    // skipped here because held() dereferences each stored engine.
    for (const SpeechEnginePtr& candidate : given)
      if (candidate && candidate->descriptor().id == row.descriptor.id) {
        engine = candidate;
        break;
      }
    engines_.push_back(engine ? engine : row.makeDefault());
  }
}

EngineHolder& EngineHolder::shared() {
  static EngineHolder* holder = new EngineHolder();  // never destroyed: engines outlive every caller
  return *holder;
}

SpeechEnginePtr EngineHolder::held(std::string_view id) const {
  for (const SpeechEnginePtr& engine : engines_)
    if (engine->descriptor().id == id) return engine;
  return nullptr;
}

SpeechEnginePtr EngineHolder::engine(const VoiceID& voice) const { return EngineRegistry::resolve(voice, engines_); }

SpeechEnginePtr EngineHolder::freshEngine(const VoiceID& voice) { return engineKindFor(voice.ns).makeDefault(); }

}  // namespace murla::speech
