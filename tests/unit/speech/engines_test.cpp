// The engine table and the holder.
#include "platform/paths.h"
#include "speech/engines.h"
#include "speech/gemini_engine.h"
#include "speech/mac_synthesizer.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace engine_test;

// ---------------------------------------------------------------- table, holder

TEST(SpeechEngineTable, DescriptorsAndFreshEnginesComeFromTheTable) {
  ASSERT_EQ(engineTable().size(), 2u);
  KokoroProcessEngine kokoro;
  GeminiEngine gemini;
  EXPECT_EQ(kokoro.descriptor(), (EngineDescriptor{"kokoro", VoiceID::Namespace::kokoro, true, false}));
  EXPECT_EQ(gemini.descriptor(), (EngineDescriptor{"gemini", VoiceID::Namespace::gemini, false, false}));

  const MacSynthesizer& shared = MacSynthesizer::shared();
  EXPECT_EQ(&shared, &MacSynthesizer::shared());
  struct Case {
    VoiceID voice;
    bool gemini;
  };
  for (const Case& c : {Case{kHeart, false}, Case{kKore, true}, Case{VoiceID(VoiceID::Namespace::system, "x"), false}}) {
    SpeechEnginePtr a = MacSynthesizer::freshEngine(c.voice);
    SpeechEnginePtr b = MacSynthesizer::freshEngine(c.voice);
    EXPECT_NE(a, b);
    EXPECT_NE(a, SpeechEnginePtr(shared.kokoro()));
    EXPECT_NE(a, SpeechEnginePtr(shared.gemini()));
    EXPECT_EQ(std::dynamic_pointer_cast<GeminiEngine>(a) != nullptr, c.gemini) << c.voice.id;
    EXPECT_EQ(std::dynamic_pointer_cast<KokoroProcessEngine>(a) != nullptr, !c.gemini) << c.voice.id;
  }
}

TEST(SpeechEngineTable, HolderHandsOutItsOwnReadyEngine) {
  Fixture f;
  auto kokoro = f.kokoro("exit 0\n");
  const std::string js = f.script("tts.js", "");
  auto node = [] { return std::optional<std::string>("/bin/sh"); };
  auto script = [js] { return std::optional(js); };
  auto gemini = std::make_shared<GeminiEngine>(node, script, [] { return std::optional<std::string>("k"); });
  MacSynthesizer holder(kokoro, gemini);
  ASSERT_EQ(holder.engines().size(), 2u);
  EXPECT_EQ(holder.engines()[0], SpeechEnginePtr(kokoro));
  EXPECT_EQ(holder.engines()[1], SpeechEnginePtr(gemini));
  EXPECT_EQ(holder.engine(kHeart), SpeechEnginePtr(kokoro));
  EXPECT_EQ(holder.engine(kHeart), holder.engine(kHeart));
  EXPECT_EQ(holder.engine(kKore), SpeechEnginePtr(gemini));
  EXPECT_EQ(holder.engine(VoiceID(VoiceID::Namespace::system, "af_heart")), nullptr);

  // No key anywhere (no secret store in the test's environment either).
  ::unsetenv("GOOGLE_API_KEY");
  MacSynthesizer keyless(kokoro, std::make_shared<GeminiEngine>(node, script));
  EXPECT_EQ(keyless.engine(kKore), nullptr);
}

TEST(SpeechEngineTable, KokoroIsUnavailableWithoutAScript) {
  const std::string empty = platform::tempDir() + "no-resources";
  fs::create_directories(empty);
  if (exists(platform::osHomeDir() + "/.claude/tts/tts_kokoro.py")) GTEST_SKIP() << "this account has a copy";
  platform::_test_setResourcesDir(empty);
  KokoroProcessEngine engine;
  const Readiness r = engine.readiness();
  EXPECT_EQ(r, Readiness::unavailable("tts_kokoro.py not found in app bundle or ~/.claude/tts"));
  auto error = failureOf([&] { engine.buildPlan("x", SpeechConfig(kHeart), "/tmp/x.wav", Chunking::combined); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SynthError::Kind::unavailable);
  EXPECT_EQ(error->payload().rfind("tts_kokoro.py not found: Couldn't find tts_kokoro.py. Looked in:\n  " + empty, 0),
            0u)
      << error->payload();
  EXPECT_EQ(MacSynthesizer(std::make_shared<KokoroProcessEngine>()).engine(kHeart), nullptr);
  platform::_test_setResourcesDir("");
}

}  // namespace
}  // namespace murla::speech
