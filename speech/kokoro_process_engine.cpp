/*
 * Turns a text into a WAV by running the Kokoro script in a new child for each call. buildPlan
 * settles the program, arguments and environment; synthesize adds the text and a time limit and
 * hands the whole to the one-shot runner, which reports the chunk. The two share an unwritten
 * agreement on argument order, because synthesize finds the text file by its position from the
 * end. The streaming context can be set from another thread, so it has its own lock and is read as
 * a copy.
 */
#include "speech/kokoro_process_engine.h"

#include "core/ctl_locator.h"
#include "core/json.h"
#include "core/log.h"
#include "core/script_resolver.h"
#include "core/text.h"
#include "narration/text/lexicon.h"
#include "platform/child_process.h"
#include "speech/engines.h"

#include <filesystem>

namespace murla::speech {

KokoroProcessEngine::KokoroProcessEngine(std::optional<std::string> scriptOverride, UvResolver uvResolver)
    : scriptOverride_(std::move(scriptOverride)), uvResolver_(std::move(uvResolver)) {}

// `install` is copied into the resolver before it is moved: uvResolver_ is declared ahead of
// install_, so it is initialised first. Swapping the two members would leave the resolver with a
// moved-from value.
KokoroProcessEngine::KokoroProcessEngine(ScriptResolver::Install install)
    : uvResolver_([install] { return ScriptResolver::bundledUv(install); }), install_(std::move(install)) {}

KokoroProcessEngine::UvResolver KokoroProcessEngine::defaultUvResolver() {
  return [] { return ScriptResolver::bundledUv(); };
}

const EngineDescriptor& KokoroProcessEngine::descriptor() const {
  static const EngineDescriptor& d = engineKind(kKokoroEngineId).descriptor;
  return d;
}

// Drops the resolver's reason, for callers that only need to know whether there is a script.
// buildPlan resolves it again itself so that its error can carry that reason.
std::optional<std::string> KokoroProcessEngine::script() const {
  if (scriptOverride_) return scriptOverride_;
  try {
    return ScriptResolver::resolve(ScriptResolver::kokoroScriptName, install_);
  } catch (const ScriptResolverError&) {
    return std::nullopt;
  }
}

Readiness KokoroProcessEngine::readiness() const {
  if (script()) return Readiness::ready();
  return Readiness::unavailable("tts_kokoro.py not found in app bundle or ~/.claude/tts");
}

std::pair<std::string, std::vector<std::string>> KokoroProcessEngine::runner() const {
  // Calling an empty std::function would throw, so a missing resolver counts as finding no runner.
  std::optional<std::string> uv = uvResolver_ ? uvResolver_() : std::nullopt;
  if (uv) return {*uv, {"run", "--script"}};
  return {"/usr/bin/env", {"uv", "run", "--script"}};
}

KokoroSpawnPlan KokoroProcessEngine::buildPlan(const std::string&, const SpeechConfig& config,
                                               const std::string& outPath, Chunking chunking) const {
  std::string scriptPath;
  if (scriptOverride_) {
    scriptPath = *scriptOverride_;
  } else {
    try {
      scriptPath = ScriptResolver::resolve(ScriptResolver::kokoroScriptName, install_);
    } catch (const ScriptResolverError& e) {
      throw SynthError::unavailable(std::string("tts_kokoro.py not found: ") + e.what());
    }
  }
  // Only the path is settled here; synthesize puts the text itself into the request.
  const std::string textFile = oneshot::newRunFolder(runFolderPrefix) + "/text";

  KokoroSpawnPlan plan;
  auto [executable, leading] = runner();
  plan.executablePath = std::move(executable);
  plan.arguments = std::move(leading);
  plan.arguments.insert(plan.arguments.end(), {scriptPath, textFile, outPath});
  if (chunking == Chunking::streaming) plan.arguments.push_back("--play");

  plan.environment = CtlInvocation::processEnvironment();
  plan.environment["TTS_VOICE"] = config.voice.id;
  plan.environment["TTS_SPEED"] = text::shortestDecimal(config.speed);
  // Copied once, so the plan stays consistent if the context is replaced meanwhile.
  const std::optional<KokoroStreamingContext> context = streamingContext();
  // A context left set does not reach a run that is not streaming.
  if (chunking == Chunking::streaming && context) {
    plan.environment["TTS_PLAYER"] = context->playerMode;
    plan.environment["TTS_VOLUME"] = std::to_string(context->volume);
    // Cut between whole graphemes, so no visible character is split.
    plan.environment["TTS_NARRATION_TEXT"] = text::graphemePrefix(context->narrationSnippet, snippetCharacters);
    plan.environment["TTS_CAPTIONS"] = context->captionsEnabled ? "1" : "0";
    plan.environment["TTS_SERVICE_SOCK"] = context->serviceSocketPath;
  } else {
    plan.environment["TTS_PLAYER"] = "none";
  }
  return plan;
}

void KokoroProcessEngine::synthesize(const std::string& text, const SpeechConfig& config, const SynthesisSink& sink,
                                     Chunking chunking, const ChunkCallback& onChunk) {
  // Has to come before filePath is dereferenced below.
  if (sink.isLive()) throw SynthError::synthesisFailed("KokoroProcessEngine requires a .file sink");
  const std::string& outPath = *sink.filePath;
  KokoroSpawnPlan plan = buildPlan(text, config, outPath, chunking);

  oneshot::Request request;
  // Streaming with a bundled runner gives run, --script, script, text, out, --play: 6 - 3 = 3 is
  // the text file. Without --play it is 5 - 2 = 3. A new trailing argument in buildPlan must be
  // counted here.
  const std::size_t fromEnd = chunking == Chunking::streaming ? 3 : 2;
  request.textFile = plan.arguments[plan.arguments.size() - fromEnd];
  // The child gets the text after the lexicon, and the time limit is based on it; the chunk report
  // gets the caller's original.
  request.text = Lexicon::applyToSynthText(text);
  request.outPath = outPath;
  request.spawnFailed = "Kokoro spawn failed: ";
  request.timeLimit = oneshot::timeLimitFor(request.text);
  // Moved last, because the text file's path is read from the plan above.
  request.plan = std::move(plan);
  oneshot::runReportingChunk(request, current_, "KokoroProcessEngine", config, text, onChunk);
}

// Best effort: a missing script is passed over in silence and a failed start is only logged.
void KokoroProcessEngine::warmup() {
  const std::optional<std::string> scriptPath = script();
  if (!scriptPath) return;
  auto [executable, args] = runner();
  platform::ChildOptions options;
  options.program = std::move(executable);
  options.args = std::move(args);
  options.args.push_back(*scriptPath);
  options.environment["TTS_WARMUP"] = "1";
  options.input = platform::ChildStdio::Null;
  options.output = platform::ChildStdio::Null;
  options.errors = platform::ChildStdio::Null;
  // Not kept: the child layer still reaps it when it ends.
  platform::Child child(options);
  if (!child.started())
    Log::shared()
        ->child({{"class", "KokoroProcessEngine"}, {"method", "warmup"}})
        ->debug("warm-up not started", {{"detail", child.spawnError()}});
}

// Reaches only the child held in current_; a warm-up run is never stored there.
void KokoroProcessEngine::cancelCurrent() { current_.terminate(); }

std::optional<KokoroStreamingContext> KokoroProcessEngine::streamingContext() const {
  std::lock_guard guard(contextLock_);
  return streamingContext_;
}

// Takes effect from the next plan; a child already running keeps the environment it was started
// with.
void KokoroProcessEngine::setStreamingContext(std::optional<KokoroStreamingContext> context) {
  std::lock_guard guard(contextLock_);
  streamingContext_ = std::move(context);
}

}  // namespace murla::speech
