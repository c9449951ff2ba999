// Once the quit has begun nothing new is started: a program is refused
// (unless it is the quit's own call), and narration's synthesis makes no
// chunk, so no fallback synthesis outlives the service.
#include "narration/native_narration.h"
#include "platform/child_process.h"
#include "platform/process_exit.h"
#include "speech/speech_engine.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace murla {
namespace {

class AskedEngine : public speech::SpeechEngine {
 public:
  const speech::EngineDescriptor& descriptor() const override { return descriptor_; }
  speech::Readiness readiness() const override { return speech::Readiness::ready(); }
  void synthesize(const std::string&, const speech::SpeechConfig&, const speech::SynthesisSink&, speech::Chunking,
                  const speech::ChunkCallback&) override {
    ++asked;
  }
  int asked = 0;

 private:
  speech::EngineDescriptor descriptor_{"kokoro", speech::VoiceID::Namespace::kokoro, true};
};

// Exit status 0 when all of it held; otherwise the first that did not, on
// standard error.
int quitChecks() {
  platform::ChildOptions options;
  options.program = "/bin/true";
  {
    platform::Child before(options);
    if (!before.started()) return std::fprintf(stderr, "refused before the quit\n"), 1;
    before.wait();
  }
  platform::beginQuit();
  if (!platform::quitBegun()) return std::fprintf(stderr, "quit not marked\n"), 2;
  platform::Child refused(options);
  if (refused.started()) return std::fprintf(stderr, "started after the quit\n"), 3;
  if (refused.spawnError().find("quitting") == std::string::npos)
    return std::fprintf(stderr, "no reason: %s\n", refused.spawnError().c_str()), 4;
  options.partOfQuit = true;
  platform::Child quitsOwn(options);
  if (!quitsOwn.started()) return std::fprintf(stderr, "the quit's own call refused\n"), 5;
  quitsOwn.wait();

  auto engine = std::make_shared<AskedEngine>();
  const auto synth = NativeNarration::makeKokoroSynth(
      engine, nullptr, [] { return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart")); },
      {nullptr, [] { return platform::quitBegun(); }});
  int pieces = 0;
  synth("One line of speech.\nAnother line of speech.", "s", "m",
        [&](const std::string&, const std::string&) { return ++pieces > 0; });
  if (engine->asked != 0 || pieces != 0) return std::fprintf(stderr, "synthesis after the quit\n"), 6;
  return 0;
}

TEST(QuitStartsNothing, ProgramsAndSynthesisAreRefusedOnceTheQuitBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::registerExitFlush(test_support::scratchRemoval());
        platform::exitProcess(quitChecks());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murla
