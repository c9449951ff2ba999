#pragma once
// The engine table: one row per kind of speech engine, with the descriptor
// its engines carry, how to make a fresh one and, where the kind keeps a
// long-lived process beside its one-shot runs, how to make that worker. The
// holder, the fresh-engine choice and the engines' own descriptors all read
// it, so a new engine is a row here plus its own files. Which engine serves a
// voice is decided by the voice's family and, among the held engines, by
// each one's readiness (EngineRegistry::resolve).

#include "speech/speech_engine.h"
#include "speech/speech_worker.h"

#include <memory>
#include <string_view>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla::speech {

// The ids of the rows (EngineDescriptor::id).
inline constexpr std::string_view kKokoroEngineId = "kokoro";
inline constexpr std::string_view kGeminiEngineId = "gemini";

struct EngineKind {
  EngineDescriptor descriptor;
  // A new engine with its default lookups, never shared.
  SpeechEnginePtr (*makeDefault)();
  // A new worker with its default lookups (nothing started), its stopped
  // children reaped on `reaper`; null for a kind without one.
  std::shared_ptr<SpeechWorker> (*makeWorker)(std::shared_ptr<platform::SerialQueue> reaper);
};

// All rows, in the order the holder lists its engines (Kokoro, Gemini); built
// once on first use (thread-safe) and never changed.
const std::vector<EngineKind>& engineTable();
// The row with this id; the table's first row when there is none.
const EngineKind& engineKind(std::string_view id);
// The row serving this voice family, or, for a family no engine serves, the
// first row (the local Kokoro engine).
const EngineKind& engineKindFor(VoiceID::Namespace ns);

}  // namespace murla::speech
