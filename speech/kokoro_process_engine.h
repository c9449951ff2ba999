#pragma once
// The Kokoro engine that runs the Kokoro script once per text, through the
// `uv` runner, and waits for it to leave the WAV. No child lives between
// calls; a warm-up run may be started ahead of the first call.

#include "core/script_resolver.h"
#include "speech/one_shot_run.h"
#include "speech/speech_engine.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace murla::speech {

// What a streaming run (the script plays the audio itself) is told.
struct KokoroStreamingContext {
  std::string serviceSocketPath;  // TTS_SERVICE_SOCK
  std::string playerMode;         // TTS_PLAYER ("nowplaying" for speak-selection)
  int volume = 100;               // TTS_VOLUME
  bool captionsEnabled = false;   // TTS_CAPTIONS "1"/"0"
  std::string narrationSnippet;   // TTS_NARRATION_TEXT, its first snippetCharacters
  bool operator==(const KokoroStreamingContext&) const = default;
};

class KokoroProcessEngine final : public SpeechEngine {
 public:
  using UvResolver = std::function<std::optional<std::string>()>;

  static constexpr const char* runFolderPrefix = "murla-kokoro-";
  static constexpr std::size_t snippetCharacters = kNowPlayingSnippetCharacters;

  // `scriptOverride` is used as it is, without looking at the disk; without
  // it the script is looked up on every call. The default runner is the one
  // shipped with the resources; when the resolver finds none, `uv` is run
  // through /usr/bin/env.
  explicit KokoroProcessEngine(std::optional<std::string> scriptOverride = std::nullopt,
                               UvResolver uvResolver = defaultUvResolver());
  // Looks the script up in `install`'s places (and the home folder) instead
  // of this process's own.
  explicit KokoroProcessEngine(ScriptResolver::Install install);
  static UvResolver defaultUvResolver();

  const EngineDescriptor& descriptor() const override;
  // Ready while a script is at hand; the runner plays no part.
  Readiness readiness() const override;
  // Starts `uv run --script <script>` with TTS_WARMUP=1 and output discarded,
  // and returns at once; nothing when no script is found.
  void warmup() override;
  // Needs a file sink. Applies the user's lexicon, runs the script and
  // waits, at most oneshot::timeLimitFor(text). Throws SynthError.
  void synthesize(const std::string& text, const SpeechConfig& config, const SynthesisSink& sink,
                  Chunking chunking, const ChunkCallback& onChunk) override;

  // The child for one call (`text` is not used: it travels in the text file
  // whose path is the second-last argument, third-last when streaming).
  // Throws SynthError::unavailable when no script is found.
  KokoroSpawnPlan buildPlan(const std::string& text, const SpeechConfig& config, const std::string& outPath,
                            Chunking chunking) const;

  // SIGTERM to the child started last by synthesize, while it runs; the
  // call waiting on it then fails.
  void cancelCurrent() override;

  std::optional<KokoroStreamingContext> streamingContext() const;
  void setStreamingContext(std::optional<KokoroStreamingContext> context);

 private:
  std::optional<std::string> script() const;
  // The runner's path and the arguments before the script's.
  std::pair<std::string, std::vector<std::string>> runner() const;

  CurrentChild current_;
  const std::optional<std::string> scriptOverride_;
  const UvResolver uvResolver_;
  const ScriptResolver::Install install_ = ScriptResolver::Install::current();
  mutable std::mutex contextLock_;
  std::optional<KokoroStreamingContext> streamingContext_;
};

}  // namespace murla::speech
