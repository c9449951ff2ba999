/*
 * Turns voice families, readiness and synthesis failures into text, and picks an engine for a
 * voice. The family names from rawValue() also feed the parser, the noEngine error and the voice
 * hash, so changing one changes all of these. Nothing here keeps state between calls.
 */
#include "speech/speech_engine.h"

namespace murla::speech {

std::string_view VoiceID::rawValue(Namespace ns) {
  switch (ns) {
    case Namespace::kokoro: return "kokoro";
    case Namespace::gemini: return "gemini";
    case Namespace::system: return "system";
  }
  return "system";
}

std::optional<VoiceID::Namespace> VoiceID::namespaceFromRaw(std::string_view raw) {
  // Matching against rawValue() keeps both directions in step; a new family must join this list
  // too, or its name parses to nothing.
  for (Namespace ns : {Namespace::kokoro, Namespace::gemini, Namespace::system})
    if (rawValue(ns) == raw) return ns;
  return std::nullopt;
}

// An empty reason still means unavailable and gives "unavailable()".
std::string Readiness::describe() const { return reason_ ? "unavailable(" + *reason_ + ")" : "ready"; }

SynthError::SynthError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
  // The text is built once here, so what() can hand out a pointer that stays valid as long as the
  // exception does.
  switch (kind_) {
    case Kind::unavailable: description_ = "Speech engine unavailable: " + payload_; break;
    case Kind::synthesisFailed: description_ = "Synthesis failed: " + payload_; break;
    case Kind::noEngine: description_ = "No speech engine for voice namespace " + payload_ + "."; break;
    case Kind::notReady: description_ = "Kokoro not ready: " + payload_; break;
    case Kind::inferenceUnimplemented:
      description_ = "Kokoro inference not yet wired (model artifact gated, see docs/kokoro-coreml.md).";
      break;
  }
}

SynthError SynthError::unavailable(std::string reason) { return {Kind::unavailable, std::move(reason)}; }

SynthError SynthError::synthesisFailed(std::string detail) { return {Kind::synthesisFailed, std::move(detail)}; }

SynthError SynthError::noEngine(VoiceID::Namespace ns) { return {Kind::noEngine, std::string(VoiceID::rawValue(ns))}; }

SynthError SynthError::notReady(std::string reason) { return {Kind::notReady, std::move(reason)}; }

SynthError SynthError::inferenceUnimplemented() { return {Kind::inferenceUnimplemented, {}}; }

SpeechEnginePtr EngineRegistry::resolve(const VoiceID& voice, const std::vector<SpeechEnginePtr>& candidates) {
  for (const auto& engine : candidates) {
    // Null candidates are skipped; among ready engines of one family, the earlier in the list
    // wins.
    if (!engine || engine->descriptor().ns != voice.ns) continue;
    if (engine->readiness().isReady()) return engine;
  }
  return nullptr;
}

}  // namespace murla::speech

std::size_t std::hash<murla::speech::VoiceID>::operator()(const murla::speech::VoiceID& v) const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(murla::speech::VoiceID::rawValue(v.ns));
  const std::size_t b = std::hash<std::string>{}(v.id);
  // Plain XOR would give 0 whenever both strings match, as for family kokoro with id "kokoro"; the
  // constant and shifts prevent that.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
