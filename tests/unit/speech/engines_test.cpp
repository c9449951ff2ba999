// The engine table and the holder.
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/engines.h"
#include "speech/gemini_engine.h"
#include "speech/engine_holder.h"
#include "speech/kokoro_worker_engine.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace engine_test;

// ---------------------------------------------------------------- table, holder

TEST(SpeechEngineTable, DescriptorsAndFreshEnginesComeFromTheTable) {
  // Fails when a row is added to the table, as a reminder that the checks below name just these
  // two engines.
  ASSERT_EQ(engineTable().size(), 2u);
  KokoroProcessEngine kokoro;
  GeminiEngine gemini;
  EXPECT_EQ(kokoro.descriptor(), (EngineDescriptor{"kokoro", VoiceID::Namespace::kokoro, true, false}));
  EXPECT_EQ(gemini.descriptor(), (EngineDescriptor{"gemini", VoiceID::Namespace::gemini, false, false}));
  // Only the Kokoro row keeps a worker beside its one-shot runs; a new one
  // starts nothing.
  ASSERT_NE(engineKind(kKokoroEngineId).makeWorker, nullptr);
  const auto worker = std::dynamic_pointer_cast<KokoroWorkerEngine>(
      engineKind(kKokoroEngineId).makeWorker(std::make_shared<platform::SerialQueue>("murla.test.worker.reap")));
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->currentPid(), std::nullopt);
  // A row without a worker has a null makeWorker, so code that uses the table must check it before
  // calling.
  EXPECT_EQ(engineKind(kGeminiEngineId).makeWorker, nullptr);

  const EngineHolder& shared = EngineHolder::shared();
  EXPECT_EQ(&shared, &EngineHolder::shared());
  ASSERT_NE(shared.held(kKokoroEngineId), nullptr);
  ASSERT_NE(shared.held(kGeminiEngineId), nullptr);
  // An unknown id gives null and does not throw.
  EXPECT_EQ(shared.held("espeak"), nullptr);
  struct Case {
    VoiceID voice;
    bool gemini;
  };
  // The system voice gets a Kokoro engine here: freshEngine falls back to Kokoro, whereas a
  // holder's engine() returns null for the same namespace, as the next test checks.
  for (const Case& c : {Case{kHeart, false}, Case{kKore, true}, Case{VoiceID(VoiceID::Namespace::system, "x"), false}}) {
    SpeechEnginePtr a = EngineHolder::freshEngine(c.voice);
    SpeechEnginePtr b = EngineHolder::freshEngine(c.voice);
    // Two calls give two objects, and neither is one the shared holder keeps, so a caller gets an
    // engine it shares with no one.
    EXPECT_NE(a, b);
    EXPECT_NE(a, shared.held(kKokoroEngineId));
    EXPECT_NE(a, shared.held(kGeminiEngineId));
    EXPECT_EQ(std::dynamic_pointer_cast<GeminiEngine>(a) != nullptr, c.gemini) << c.voice.id;
    EXPECT_EQ(std::dynamic_pointer_cast<KokoroProcessEngine>(a) != nullptr, !c.gemini) << c.voice.id;
  }
}

TEST(SpeechEngineTable, HolderHandsOutItsOwnReadyEngine) {
  Fixture f;
  auto kokoro = f.kokoro("exit 0\n");
  const std::string js = f.script("tts.js", "");
  // The shell passes for Node here. Being ready only takes a node, a script and a key that
  // resolve; nothing is run.
  auto node = [] { return std::optional<std::string>("/bin/sh"); };
  auto script = [js] { return std::optional(js); };
  auto gemini = std::make_shared<GeminiEngine>(node, script, [] { return std::optional<std::string>("k"); });
  // Given in another order: the holder still lists them in the table's.
  EngineHolder holder({gemini, kokoro});
  ASSERT_EQ(holder.engines().size(), 2u);
  EXPECT_EQ(holder.engines()[0], SpeechEnginePtr(kokoro));
  EXPECT_EQ(holder.engines()[1], SpeechEnginePtr(gemini));
  EXPECT_EQ(holder.engine(kHeart), SpeechEnginePtr(kokoro));
  EXPECT_EQ(holder.engine(kHeart), holder.engine(kHeart));
  EXPECT_EQ(holder.engine(kKore), SpeechEnginePtr(gemini));
  // The name is that of a Kokoro voice, but the lookup goes by namespace, and no engine here
  // serves system voices.
  EXPECT_EQ(holder.engine(VoiceID(VoiceID::Namespace::system, "af_heart")), nullptr);

  // No key anywhere (no secret store in the test's environment either).
  ::unsetenv("GOOGLE_API_KEY");
  // Without a third argument the engine uses its default key resolver, which is why the variable
  // had to go first.
  EngineHolder keyless({kokoro, std::make_shared<GeminiEngine>(node, script)});
  // The engine is held but not ready, so the holder returns null for its voice instead of an
  // engine that would fail later.
  EXPECT_EQ(keyless.engine(kKore), nullptr);
}

TEST(SpeechEngineTable, KokoroIsUnavailableWithoutAScript) {
  const std::string empty = platform::tempDir() + "no-resources";
  fs::create_directories(empty);
  // The resolver also looks in the home folder, so a copy there would make the engine ready and
  // the expectations wrong.
  if (exists(platform::osHomeDir() + "/.claude/tts/tts_kokoro.py")) GTEST_SKIP() << "this account has a copy";
  const ScriptResolver::Install install{empty, std::nullopt};
  KokoroProcessEngine engine(install);
  const Readiness r = engine.readiness();
  EXPECT_EQ(r, Readiness::unavailable("tts_kokoro.py not found in app bundle or ~/.claude/tts"));
  // readiness() reports the missing script as a value, while buildPlan() throws for the same
  // cause.
  auto error = failureOf([&] { engine.buildPlan("x", SpeechConfig(kHeart), "/tmp/x.wav", Chunking::combined); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SynthError::Kind::unavailable);
  // rfind with position 0 tests for a prefix. Only the first place searched is compared, since the
  // rest of the list depends on the account.
  EXPECT_EQ(error->payload().rfind("tts_kokoro.py not found: Couldn't find tts_kokoro.py. Looked in:\n  " + empty, 0),
            0u)
      << error->payload();
  EXPECT_EQ(EngineHolder({std::make_shared<KokoroProcessEngine>(install)}).engine(kHeart), nullptr);
}

}  // namespace
}  // namespace murla::speech
