// The Gemini engine over small shell fixtures: readiness, the key only in the
// environment, and the default key.
#include "narration/text/lexicon.h"
#include "speech/gemini_engine.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace engine_test;
using test_support::readFile;

// ---------------------------------------------------------------- Gemini engine

TEST(GeminiEngineRuns, ReadinessAndPlanCheckInTheirOwnOrders) {
  // Both helpers return resolvers, so each row can make the node, the script and the key present
  // or absent independently.
  auto some = [](const char* v) { return [v] { return std::optional<std::string>(v); }; };
  auto none = [] { return std::optional<std::string>(); };
  struct Case {
    bool node, script;
    std::optional<std::string> key;
    std::string readiness;  // empty: ready
    std::string planError;  // empty: builds
  };
  // readiness() names a missing key before anything else; buildPlan() looks for node, then the
  // script, and the key last. With all three missing, the second row therefore gets the key
  // message from one and "Node.js not found" from the other.
  const Case cases[] = {
      {true, true, "k", "", ""},
      {false, false, std::nullopt, "no Gemini key (set GOOGLE_API_KEY or save one in Settings)", "Node.js not found"},
      {false, true, "k", "Node.js not found (install the nodejs package)", "Node.js not found"},
      {true, false, "k", "tts.js not found in app bundle or ~/.claude/tts", "tts.js not found"},
      {true, false, "", "no Gemini key (set GOOGLE_API_KEY or save one in Settings)", "tts.js not found"},
      {true, true, "", "no Gemini key (set GOOGLE_API_KEY or save one in Settings)", "no Gemini key"},
  };
  for (const Case& c : cases) {
    GeminiEngine engine(c.node ? GeminiEngine::NodeResolver(some("")) : GeminiEngine::NodeResolver(none),
                        c.script ? GeminiEngine::ScriptResolverFn(some("/s/tts.js")) : none,
                        [k = c.key] { return k; });
    EXPECT_EQ(engine.readiness(), c.readiness.empty() ? Readiness::ready() : Readiness::unavailable(c.readiness));
    // No process starts: buildPlan() either returns a plan or throws, so the paths need not exist.
    auto error = failureOf([&] { engine.buildPlan("x", SpeechConfig(kKore), "/o.wav", Chunking::combined); });
    if (c.planError.empty()) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, SynthError::unavailable(c.planError));
    }
  }
}

TEST(GeminiEngineRuns, TheKeyTravelsOnlyInTheEnvironment) {
  Fixture f;
  // Saved in the default directory, where a synthesis that used the lexicon would find it. It has
  // to be removed at the end, or later tests would see it.
  Lexicon::save(Lexicon::defaultDirectory(), {{"k8s", "kubernetes"}});
  const std::string key = "AIza-test-secret-0123456789";
  // Succeeds only with the key in the environment and --gemini as third argument. It copies the
  // input text to the output path, so the "audio" shows exactly which text the engine passed on.
  const std::string ok = f.script("ok.sh", "[ -n \"$GOOGLE_API_KEY\" ] && [ \"$3\" = --gemini ] && cp \"$1\" \"$2\"\n");
  // Prints the key and then fails, which puts the secret into the output that the engine's error
  // is made from.
  const std::string leaky = f.script("leaky.sh", "echo \"rejected key $GOOGLE_API_KEY for $TTS_VOICE\"\nexit 1\n");
  // With /bin/sh in place of node, the shell lines above run as the engine's script.
  auto engineFor = [&](const std::string& script) {
    return GeminiEngine([] { return std::optional<std::string>("/bin/sh"); }, [script] { return std::optional(script); },
                        [key] { return std::optional(key); });
  };

  GeminiEngine good = engineFor(ok);
  const KokoroSpawnPlan plan = good.buildPlan("x", SpeechConfig(kKore), "/o.wav", Chunking::combined);
  // Command lines can be seen by other processes on the machine, so the key must not be part of
  // any argument.
  for (const auto& a : plan.arguments) EXPECT_EQ(a.find(key), std::string::npos) << a;
  EXPECT_EQ(plan.environment.at("GOOGLE_API_KEY"), key);
  EXPECT_EQ(plan.environment.count("TTS_SPEED"), 0u);

  const std::string out = f.path("g.wav");
  int chunks = 0;
  good.synthesize("deploy to k8s", SpeechConfig(kKore), SynthesisSink::file(out), Chunking::combined,
                  [&](const SynthChunk& c) { chunks += c == SynthChunk{out, "deploy to k8s", 0}; });
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(readFile(out), "deploy to k8s") << "the lexicon is for the Kokoro voices only";

  auto error = failureOf([&] {
    engineFor(leaky).synthesize("hi", SpeechConfig(kKore), SynthesisSink::file(out), Chunking::combined, {});
  });
  ASSERT_TRUE(error);
  // Only the key is replaced. The exit code, the rest of the output and the voice name stay
  // readable for whoever has to find the cause.
  EXPECT_EQ(error->payload(), "exit 1: rejected key [redacted] for Kore");
  EXPECT_EQ(std::string(error->what()).find(key), std::string::npos);

  // The engine writes files only, so a live sink is refused with an error of its own.
  auto live = failureOf([&] { good.synthesize("x", SpeechConfig(kKore), SynthesisSink::live(), Chunking::combined, {}); });
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, SynthError::synthesisFailed("GeminiEngine requires a .file sink"));
  // Checked after a run that worked and one that failed, so the run folder has to be removed on
  // both ways out.
  EXPECT_TRUE(runFolders(GeminiEngine::runFolderPrefix).empty());
  fs::remove(Lexicon::profilePath(Lexicon::defaultDirectory()));
}

TEST(GeminiEngineRuns, DefaultKeyComesFromTheEnvironmentWhenSet) {
  // Made before the variable is set. The resolver reads the environment at each call, so the same
  // one gives different answers below.
  auto resolve = GeminiEngine::defaultKeyResolver();
  ::setenv("GOOGLE_API_KEY", " spaced key ", 1);
  // The spaces survive: the value is handed on as it is, without trimming.
  EXPECT_EQ(resolve(), " spaced key ");
  // Empty falls through to the key store, which this environment lacks: the
  // answer comes without a wait on the absent bus (D-Bus would give up only
  // after 25 s, far beyond this bound, which holds on any loaded machine).
  ::setenv("GOOGLE_API_KEY", "", 1);
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::unsetenv("GOOGLE_API_KEY");
}

}  // namespace
}  // namespace murla::speech
