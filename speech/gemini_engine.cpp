/*
 * Speaks a text by running one Node child per call. synthesize builds a plan from the three
 * resolvers, puts it with the text into a one-shot request and hands that to the runner together
 * with current_, through which cancelCurrent acts. readiness asks the same resolvers but starts
 * nothing, so a plan made later can still fail if something has gone missing in between.
 */
#include "speech/gemini_engine.h"

#include "core/bridge_keychain.h"
#include "core/ctl_locator.h"
#include "core/script_resolver.h"
#include "speech/engines.h"

#include <cstdlib>

namespace murla::speech {

GeminiEngine::GeminiEngine(NodeResolver nodeResolver, ScriptResolverFn scriptResolver, KeyResolver keyResolver)
    : nodeResolver_(std::move(nodeResolver)),
      scriptResolver_(std::move(scriptResolver)),
      keyResolver_(std::move(keyResolver)) {}

GeminiEngine::NodeResolver GeminiEngine::defaultNodeResolver() {
  return [] { return CtlLocator::resolveNodeBinary(); };
}

GeminiEngine::ScriptResolverFn GeminiEngine::defaultScriptResolver() {
  return []() -> std::optional<std::string> {
    try {
      // A missing script is an ordinary reason for not being ready, so the resolver's exception
      // becomes an empty result.
      return ScriptResolver::ttsJsScript();
    } catch (const ScriptResolverError&) {
      return std::nullopt;
    }
  };
}

GeminiEngine::KeyResolver GeminiEngine::defaultKeyResolver() {
  return []() -> std::optional<std::string> {
    const char* fromEnv = std::getenv("GOOGLE_API_KEY");
    if (fromEnv && *fromEnv) return std::string(fromEnv);
    return BridgeKeychain::read();
  };
}

const EngineDescriptor& GeminiEngine::descriptor() const {
  static const EngineDescriptor& d = engineKind(kGeminiEngineId).descriptor;
  return d;
}

Readiness GeminiEngine::readiness() const {
  // An empty resolver counts as one that found nothing; calling it would throw
  // std::bad_function_call.
  if (!usable(keyResolver_ ? keyResolver_() : std::nullopt))
    return Readiness::unavailable("no Gemini key (set GOOGLE_API_KEY or save one in Settings)");
  if (!(nodeResolver_ ? nodeResolver_() : std::nullopt))
    return Readiness::unavailable("Node.js not found (install the nodejs package)");
  if (!(scriptResolver_ ? scriptResolver_() : std::nullopt))
    return Readiness::unavailable("tts.js not found in app bundle or ~/.claude/tts");
  return Readiness::ready();
}

KokoroSpawnPlan GeminiEngine::buildPlan(const std::string&, const SpeechConfig& config, const std::string& outPath,
                                        Chunking chunking) const {
  const std::optional<std::string> node = nodeResolver_ ? nodeResolver_() : std::nullopt;
  if (!node) throw SynthError::unavailable("Node.js not found");
  const std::optional<std::string> script = scriptResolver_ ? scriptResolver_() : std::nullopt;
  if (!script) throw SynthError::unavailable("tts.js not found");
  std::optional<std::string> key = keyResolver_ ? keyResolver_() : std::nullopt;
  if (!usable(key)) throw SynthError::unavailable("no Gemini key");

  KokoroSpawnPlan plan;
  plan.executablePath = *node;
  // synthesize reads the text path back as arguments[1], so the script and the text file must keep
  // these positions. The run folder is asked for only after all three checks have passed.
  plan.arguments = {*script, oneshot::newRunFolder(runFolderPrefix) + "/text", outPath, "--gemini"};
  if (chunking == Chunking::streaming) plan.arguments.push_back("--play");
  plan.environment = CtlInvocation::processEnvironment();
  // Replaces any entry of this name already in the base environment.
  plan.environment["GOOGLE_API_KEY"] = std::move(*key);
  plan.environment["TTS_VOICE"] = config.voice.id;
  return plan;
}

void GeminiEngine::synthesize(const std::string& text, const SpeechConfig& config, const SynthesisSink& sink,
                              Chunking chunking, const ChunkCallback& onChunk) {
  // Has to come before the path is dereferenced below, since a live sink is turned away here.
  if (sink.isLive()) throw SynthError::synthesisFailed("GeminiEngine requires a .file sink");
  const std::string& outPath = *sink.filePath;
  KokoroSpawnPlan plan = buildPlan(text, config, outPath, chunking);

  oneshot::Request request;
  request.textFile = plan.arguments[1];
  request.text = text;
  request.outPath = outPath;
  request.spawnFailed = "Gemini spawn failed: ";
  request.timeLimit = oneshot::timeLimitFor(text);
  // Copied out before the next line moves the plan, and its environment with it, into the request.
  request.secret = plan.environment["GOOGLE_API_KEY"];
  request.plan = std::move(plan);
  oneshot::runReportingChunk(request, current_, "GeminiEngine", config, text, onChunk);
}

// The same object synthesize passes to the runner, which is how a cancel gets at a run in
// progress.
void GeminiEngine::cancelCurrent() { current_.terminate(); }

}  // namespace murla::speech
