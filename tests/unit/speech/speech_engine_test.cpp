// The speech value types and the registry.
#include "speech/speech_engine.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>


namespace murla::speech {
namespace {

using namespace engine_test;

TEST(SpeechValues, NamespacesDescriptionsAndDefaults) {
  EXPECT_EQ(VoiceID::namespaceFromRaw("kokoro"), VoiceID::Namespace::kokoro);
  EXPECT_EQ(VoiceID::namespaceFromRaw("gemini"), VoiceID::Namespace::gemini);
  // The match is exact, so a capital letter or a leading space gives no namespace instead of a
  // near guess.
  for (const char* raw : {"Kokoro", "GEMINI", " system", ""}) EXPECT_FALSE(VoiceID::namespaceFromRaw(raw)) << raw;

  EXPECT_STREQ(SynthError::noEngine(VoiceID::Namespace::system).what(), "No speech engine for voice namespace system.");
  // The payload goes in untrimmed: the prefix ends in one space and the payload starts with two,
  // so three stand after the colon.
  EXPECT_STREQ(SynthError::synthesisFailed("  exit 1: x ").what(), "Synthesis failed:   exit 1: x ");
  EXPECT_STREQ(SynthError::unavailable("").what(), "Speech engine unavailable: ");
  // Equality looks at the kind as well as the text, here "a" in both.
  EXPECT_NE(SynthError::unavailable("a"), SynthError::synthesisFailed("a"));

  SpeechConfig config(kHeart);
  EXPECT_EQ(config.speed, 1.0);
  EXPECT_EQ(config.volume, 100);
  SpeechConfig faster = config;
  faster.speed = 1.25;
  EXPECT_NE(faster, config);

  EXPECT_EQ(SynthesisSink::file("/a"), SynthesisSink::file("/a"));
  EXPECT_EQ(SynthesisSink::live(), SynthesisSink::live());
  EXPECT_NE(SynthesisSink::file("/a"), SynthesisSink::live());
  // The ids are the same and only the namespace differs, so the hash has to take in both.
  EXPECT_NE(std::hash<VoiceID>{}(kHeart), std::hash<VoiceID>{}(VoiceID(VoiceID::Namespace::gemini, "af_heart")));
}

// An engine of a given family whose readiness is set and counted.
class FakeEngine : public SpeechEngine {
 public:
  FakeEngine(VoiceID::Namespace ns, bool ready) : descriptor_{"fake", ns, false}, ready_(ready) {}
  const EngineDescriptor& descriptor() const override { return descriptor_; }
  Readiness readiness() const override {
    // Counted in a const method, hence the mutable field; a test reads it to learn whether the
    // registry asked this engine at all.
    ++asked;
    return ready_ ? Readiness::ready() : Readiness::unavailable("fake");
  }
  void synthesize(const std::string&, const SpeechConfig&, const SynthesisSink&, Chunking,
                  const ChunkCallback&) override {}
  mutable int asked = 0;

 private:
  EngineDescriptor descriptor_;
  bool ready_;
};

TEST(SpeechValues, RegistryPicksTheFirstReadyEngineOfTheFamilyOnly) {
  auto kokoro = std::make_shared<FakeEngine>(VoiceID::Namespace::kokoro, true);
  auto geminiDown = std::make_shared<FakeEngine>(VoiceID::Namespace::gemini, false);
  auto geminiUp = std::make_shared<FakeEngine>(VoiceID::Namespace::gemini, true);
  auto geminiUp2 = std::make_shared<FakeEngine>(VoiceID::Namespace::gemini, true);

  EXPECT_EQ(EngineRegistry::resolve(VoiceID(VoiceID::Namespace::system, "x"), {kokoro, geminiUp}), nullptr);
  // The only engine of the family is down, and the ready one of the other family is no substitute,
  // so the result is null.
  EXPECT_EQ(EngineRegistry::resolve(kKore, {kokoro, geminiDown}), nullptr);
  EXPECT_EQ(EngineRegistry::resolve(kKore, {kokoro, geminiDown, geminiUp, geminiUp2}), geminiUp);
  // Still zero after three lookups: the family is compared before readiness() is called, so a
  // mismatch costs no check.
  EXPECT_EQ(kokoro->asked, 0) << "an engine of another family was asked";
  EXPECT_EQ(geminiUp2->asked, 0) << "the walk went past the first ready engine";

  FakeEngine plain(VoiceID::Namespace::kokoro, true);
  plain.warmup();  // the interface's own does nothing: not even a readiness check
  // The count would be 1 if the inherited warmup() had looked at readiness.
  EXPECT_EQ(plain.asked, 0);
}

}  // namespace
}  // namespace murla::speech
