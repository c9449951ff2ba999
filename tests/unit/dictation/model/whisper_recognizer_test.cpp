// The whisper.cpp recogniser with the repository's stand-in whisper-cli and
// fixture model: where the program and the model are looked for, the WAV
// header, the exact command line, output trimming, failures with the tail of
// the program's errors, a hung program ended with its process group, and no
// temporary WAV file left behind on any path.
#include "dictation/model/whisper_recognizer.h"

#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace murla::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::writeFile;

const std::string kRepo = MURLA_SOURCE_DIR;
const std::string kStandIn = kRepo + "/companion/stand-ins/whisper-cli";
const std::string kFixtureModel = kRepo + "/tasks/fixtures/dictation/ggml-fixture.bin";

// Writes just the even offsets, with values 0, 2, up to 198 and round again, so each 16-bit sample
// has a small low byte and a zero high byte. That is enough to differ from the all-zero silence
// used below. An odd count is fine: for 3199 the last write is at 3198.
std::string tone(std::size_t bytes) {
  std::string pcm(bytes, '\0');
  for (std::size_t i = 0; i < bytes; i += 2) pcm[i] = static_cast<char>(i % 200);
  return pcm;
}

// Reads the folder afresh at each call, so it has to be called after transcribe() has returned,
// when the recogniser's own temporary file should be gone.
std::vector<std::string> leftoverWavs() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(platform::tempDir())) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    if (name.rfind("murla-stt-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".wav")
      out.push_back(name);
  }
  return out;
}

class Recognizer : public ::testing::Test {
 protected:
  // The stand-in ends in a blink when the machine is idle, yet a python start
  // on a machine at load 40 has taken half a minute: the limit here only
  // guards against a hang, so it stays well above that.
  std::unique_ptr<WhisperCppRecognizer> make(std::chrono::seconds limit = 120s) {
    EngineError error{};
    auto r = WhisperCppRecognizer::create(&error, limit);
    // An ASSERT cannot be used in a function that returns a value, so a failed create() is
    // recorded and the null pointer still goes back to the caller.
    EXPECT_TRUE(r) << error.description();
    return r;
  }
  // googletest builds a new fixture object for each test, so these three are set again before
  // every body. A test that needs other values declares its own ScopedEnv on top.
  ScopedEnv cli_{"TTS_WHISPER_CLI", kStandIn.c_str()};
  ScopedEnv model_{"TTS_WHISPER_MODEL", kFixtureModel.c_str()};
  ScopedEnv mode_{"MURLA_WHISPER_STANDIN", nullptr};
};

TEST(WhisperWav, TheHeaderDescribes16kMono16Bit) {
  // 32,000 bytes are one second: 16,000 samples of two bytes. The file is 44 bytes of header and
  // then the samples, 32,044 in all.
  const std::string wav = *WhisperCppRecognizer::wavData(std::string(32000, '\x01'));
  ASSERT_EQ(wav.size(), 32044u);
  // Reads four bytes, lowest first. The cast to unsigned char matters: 16000 is 0x3E80, and where
  // char is signed its low byte 0x80 would widen to 0xFFFFFF80 and spoil the sum.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight leading bytes: 32044 - 8 = 32036.
  EXPECT_EQ(u32(4), 32036u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 16000u);
  // Bytes per second: 16,000 samples times one channel times two bytes.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 32000u);
  EXPECT_EQ(wav.substr(44), std::string(32000, '\x01'));
  EXPECT_EQ(WhisperCppRecognizer::wavData("")->size(), 44u);
}

TEST_F(Recognizer, WhereTheProgramIsLookedFor) {
  {
    ScopedEnv pinned("TTS_WHISPER_CLI", "/nowhere/whisper-cli");
    EngineError error{};
    EXPECT_FALSE(WhisperCppRecognizer::create(&error));
    EXPECT_EQ(error.kind, EngineError::Kind::binaryNotFound);
    EXPECT_EQ(error.text, "/nowhere/whisper-cli");  // nowhere else is tried
    EXPECT_EQ(error.description(), "binaryNotFound(\"/nowhere/whisper-cli\")");
  }
  const std::string home = platform::homeDir();
  const std::string bin = platform::tempDir() + "path-bin";
  fs::create_directories(bin + "/whisper-cli");  // a folder is no candidate
  // A variable that is set but empty counts as not set, so the search goes on to the usual places.
  ScopedEnv empty("TTS_WHISPER_CLI", "");
  ScopedEnv path("PATH", (bin + ":relative/bin:/usr/bin").c_str());
  // The list holds names that nobody has checked yet: the folder made above is expected in it. The
  // relative PATH entry is expected to be dropped.
  const std::vector<std::string> candidates = WhisperCppRecognizer::candidatePaths();
  // Linux places only: no macOS folder is looked at.
  const std::vector<std::string> tail = {"/usr/local/bin/whisper-cli", home + "/.local/bin/whisper-cli",
                                         bin + "/whisper-cli", "/usr/bin/whisper-cli"};
  // Stops the test before the iterator arithmetic below could step in front of the list's start.
  // The end of the list is compared because the resources folder can add an entry at the front.
  ASSERT_GE(candidates.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(candidates.end() - static_cast<long>(tail.size()), candidates.end()), tail);
  if (auto resources = platform::resourcesDir()) {
    EXPECT_EQ(candidates.front(), *resources + "/whisper/whisper-cli");
  }
  for (const std::string& candidate : candidates) EXPECT_EQ(candidate.find("homebrew"), std::string::npos) << candidate;

  writeFile(home + "/.local/bin/whisper-cli", "#!/bin/sh\n");
  EngineError error{};
  auto found = WhisperCppRecognizer::create(&error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->binaryPath(), home + "/.local/bin/whisper-cli");
  // The home folder outlives this test, so the program is taken away before a later search can
  // find it.
  fs::remove(home + "/.local/bin/whisper-cli");
}

TEST_F(Recognizer, TheModelPathComesFromTheEnvironmentOrTheHome) {
  EXPECT_EQ(WhisperCppRecognizer::modelPath(), kFixtureModel);
  ScopedEnv empty("TTS_WHISPER_MODEL", "");
  EXPECT_EQ(WhisperCppRecognizer::modelPath(), platform::homeDir() + "/.claude/tts/models/ggml-small.en.bin");
}

TEST_F(Recognizer, TranscribesWithTheExpectedCommandLine) {
  auto r = make();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id(), "whisper.cpp");
  EXPECT_TRUE(r->isOnDevice());
  EXPECT_FALSE(r->supportsStreaming());
  // The stand-in refuses any other argument list, header or length.
  const Transcription spoken = r->transcribe(tone(32000), std::nullopt);
  // The message is evaluated when the expectation fails and not otherwise, so an absent error is
  // not dereferenced.
  EXPECT_FALSE(spoken.error) << spoken.error->description();
  EXPECT_EQ(spoken.text, "Hello world.");
  // The blank-audio mark comes back as ordinary text: the recogniser does not turn it into an
  // empty answer.
  const Transcription silence = r->transcribe(std::string(32000, '\0'), std::string("de"));
  EXPECT_EQ(silence.text, "[BLANK_AUDIO]");
  EXPECT_TRUE(leftoverWavs().empty());
}

TEST_F(Recognizer, TooLittleAudioRunsNothing) {
  // In this mode a run of the program ends in an error, so an answer without one shows that the
  // program was not started. The threshold of 3,200 bytes is 1,600 samples, a tenth of a second.
  ScopedEnv fail("MURLA_WHISPER_STANDIN", "fail");
  auto r = make();
  const Transcription t = r->transcribe(tone(3199), std::nullopt);
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.text, "");
  EXPECT_TRUE(r->transcribe(tone(3200), std::nullopt).error);  // 3,200 bytes run the program
}

TEST_F(Recognizer, FailuresSayWhyAndLeaveNoWav) {
  auto r = make();
  {
    ScopedEnv fail("MURLA_WHISPER_STANDIN", "fail");
    const Transcription t = r->transcribe(tone(6400), std::nullopt);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->kind, EngineError::Kind::processFailed);
    EXPECT_EQ(t.error->status, 1);
    EXPECT_EQ(t.error->text, "error 1\nerror 2\nerror 3\nerror 4\nerror 5");
    // description() writes each line break as a backslash and an n, so several lines of errors
    // stay on one line.
    EXPECT_EQ(t.error->description(), "processFailed(1, \"error 1\\nerror 2\\nerror 3\\nerror 4\\nerror 5\")");
  }
  {
    // r was made while the fixture model was set, yet it reports this path: the model is looked up
    // at each transcribe(), not kept from create().
    ScopedEnv missing("TTS_WHISPER_MODEL", "/nowhere/model.bin");
    const Transcription t = r->transcribe(tone(6400), std::nullopt);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->description(), "modelMissing(\"/nowhere/model.bin\")");
  }
  {
    const std::string script = platform::tempDir() + "not-executable";
    writeFile(script, "not a program");
    ScopedEnv cli("TTS_WHISPER_CLI", script.c_str());
    // create() looks the program up, so this case needs a recogniser of its own. It accepts a file
    // that cannot be run, and the failure shows at the launch.
    auto broken = make();
    const Transcription t = broken->transcribe(tone(6400), std::nullopt);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->kind, EngineError::Kind::launchFailed);
  }
  {
    // The block has to end before leftoverWavs() is called below, because directory_iterator
    // throws on a folder that does not exist.
    ScopedEnv tmp("TMPDIR", "/nowhere/tmp");
    const Transcription t = r->transcribe(tone(6400), std::nullopt);
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->kind, EngineError::Kind::writeFailed);
  }
  EXPECT_TRUE(leftoverWavs().empty());
}

TEST_F(Recognizer, AHungProgramIsEndedWithItsProcessGroup) {
  ScopedEnv hang("MURLA_WHISPER_STANDIN", "hang");
  auto r = make(1s);
  // Taken after make(), so the time measured is that of transcribe() alone. The 20 s allowed leave
  // a busy machine plenty of room over the 1 s limit.
  const auto started = std::chrono::steady_clock::now();
  const Transcription t = r->transcribe(tone(6400), std::nullopt);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->kind, EngineError::Kind::timedOut);
  EXPECT_EQ(t.error->description(), "timed out after 1s");
  // The grandchild held the pipes: only ending the whole group let it return.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(leftoverWavs().empty());
}

TEST_F(Recognizer, BackgroundTranscriptionAnswersOnTheMainQueue) {
  std::shared_ptr<SpeechRecognizer> r = make();
  std::optional<Transcription> got;
  bool onMain = false;
  platform::SerialQueue queue("murla.test.stt");
  transcribeInBackground(queue, r, tone(6400), [&](Transcription t) {
    onMain = platform::isMainThread();
    got = std::move(t);
  });
  // Longer than the recogniser's own 120 s limit, so a hung program comes back as a timeout error
  // in got before this wait gives up.
  ASSERT_TRUE(platform::runMainLoopFor(150, [&] { return got.has_value(); }));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(got->text, "Hello world.");
}

}  // namespace
}  // namespace murla::dictation
