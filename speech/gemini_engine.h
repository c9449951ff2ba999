#pragma once
// The engine for Google's Gemini voices. It never talks to Google itself: it
// runs the companion script tts.js under node with "--gemini", one child per
// text, and hands over the user's key in the child's environment only (never
// in an argument, a log line or an error text).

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

  // Every resolver is asked again at each readiness check and each plan, so
  // a key or a node that turns up later is used without a new engine.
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

  void cancelCurrent();

 private:
  static bool usable(const std::optional<std::string>& key) { return key && !key->empty(); }

  CurrentChild current_;
  const NodeResolver nodeResolver_;
  const ScriptResolverFn scriptResolver_;
  const KeyResolver keyResolver_;
};

}  // namespace murla::speech
