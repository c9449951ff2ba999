/*
 * Defines the fixed table of engine kinds and the two lookups over it, by id and by voice family.
 * Both scan in row order and fall back to the first row, so reordering the rows changes what
 * unknown ids and families get.
 */
#include "speech/engines.h"

#include "speech/gemini_engine.h"
#include "speech/kokoro_process_engine.h"
#include "speech/kokoro_worker_engine.h"

namespace murla::speech {

const std::vector<EngineKind>& engineTable() {
  static const std::vector<EngineKind> rows = {
      {{std::string(kKokoroEngineId), VoiceID::Namespace::kokoro, true, false},
       [] { return SpeechEnginePtr(std::make_shared<KokoroProcessEngine>()); },
       [](std::shared_ptr<platform::SerialQueue> reaper) {
         // The queue is handed on to the worker; the row itself keeps nothing, which lets this
         // lambda convert to a plain function pointer.
         return std::shared_ptr<SpeechWorker>(std::make_shared<KokoroWorkerEngine>(std::move(reaper)));
       }},
      {{std::string(kGeminiEngineId), VoiceID::Namespace::gemini, false, false},
       [] { return SpeechEnginePtr(std::make_shared<GeminiEngine>()); },
       nullptr},
  };
  return rows;
}

const EngineKind& engineKind(std::string_view id) {
  for (const EngineKind& row : engineTable())
    if (row.descriptor.id == id) return row;
  return engineTable().front();
}

const EngineKind& engineKindFor(VoiceID::Namespace ns) {
  for (const EngineKind& row : engineTable())
    if (row.descriptor.ns == ns) return row;
  return engineTable().front();
}

}  // namespace murla::speech
