#pragma once
// The engine table: one row per kind of speech engine, with the descriptor
// its engines carry and how to make a fresh one. The holder, the fresh-engine
// choice and the engines' own descriptors all read it, so a new engine is a
// row here plus its own files. Which engine serves a voice is decided by the
// voice's family and, among the held engines, by each one's readiness
// (EngineRegistry::resolve).

#include "speech/speech_engine.h"

#include <string_view>
#include <vector>

namespace murla::speech {

struct EngineKind {
  EngineDescriptor descriptor;
  // A new engine with its default lookups, never shared; null for a
  // dormant kind.
  SpeechEnginePtr (*makeDefault)();
  // A kind the program never makes, holds or picks for a voice: the
  // in-process Kokoro engine, which has no runtime to speak with here.
  bool dormant = false;
};

// All rows, in the order the holder lists its engines (Kokoro, Gemini, then
// the dormant in-process Kokoro engine); built once on first use
// (thread-safe) and never changed.
const std::vector<EngineKind>& engineTable();
// The row with this id; the table's first row when there is none.
const EngineKind& engineKind(std::string_view id);
// The live row serving this voice family, or, for a family no live engine
// serves, the first row (the local Kokoro engine). Never a dormant row.
const EngineKind& engineKindFor(VoiceID::Namespace ns);

}  // namespace murla::speech
