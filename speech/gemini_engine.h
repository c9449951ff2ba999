#pragma once
// The engine for Google's Gemini voices. The program holds no connection to
// Google: each text is one child, node running the companion's tts.js in its
// Gemini mode, and the user's key reaches that child through its environment
// alone (no argument, log line or error text ever holds it).

#include "speech/one_shot_run.h"
#include "speech/speech_engine.h"

#include <functional>
#include <optional>
#include <string>

namespace murla::speech {

class GeminiEngine final : public SpeechEngine {
 public:
  using NodeResolver = std::function<std::optional<std::string>()>;
  using ScriptResolverFn = std::function<std::optional<std::string>()>;
  using KeyResolver = std::function<std::optional<std::string>()>;

  static constexpr const char* runFolderPrefix = "murla-gemini-";

  // The resolvers are not cached: each readiness check and each plan asks
  // them again, so installing node or saving a key needs no new engine.
  // Defaults: the node lookup of the companion tool, tts.js among the
  // program's scripts, and defaultKeyResolver().
  explicit GeminiEngine(NodeResolver nodeResolver = defaultNodeResolver(),
                        ScriptResolverFn scriptResolver = defaultScriptResolver(),
                        KeyResolver keyResolver = defaultKeyResolver());

  static NodeResolver defaultNodeResolver();
  static ScriptResolverFn defaultScriptResolver();
  // GOOGLE_API_KEY when it is set and not empty, else the key store's item.
  static KeyResolver defaultKeyResolver();

  const EngineDescriptor& descriptor() const override;
  // Key, then node, then script: the first missing one is the reason.
  Readiness readiness() const override;
  // Needs a file sink. The text goes to the script unchanged (no lexicon).
  // Throws SynthError.
  void synthesize(const std::string& text, const SpeechConfig& config, const SynthesisSink& sink,
                  Chunking chunking, const ChunkCallback& onChunk) override;

  // node <tts.js> <text file> <out.wav> --gemini [--play], the environment
  // carrying GOOGLE_API_KEY and TTS_VOICE. Checks node, then script, then
  // key, throwing SynthError::unavailable.
  KokoroSpawnPlan buildPlan(const std::string& text, const SpeechConfig& config, const std::string& outPath,
                            Chunking chunking) const;

  void cancelCurrent() override;

 private:
  static bool usable(const std::optional<std::string>& key) { return key && !key->empty(); }

  CurrentChild current_;
  const NodeResolver nodeResolver_;
  const ScriptResolverFn scriptResolver_;
  const KeyResolver keyResolver_;
};

}  // namespace murla::speech
