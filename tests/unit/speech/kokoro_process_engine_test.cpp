// The one-shot Kokoro engine over small shell fixtures: a child that
// succeeds, fails, is cancelled, or leaves an old WAV behind, and warm-up.
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "speech/kokoro_process_engine.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <future>
#include <thread>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace engine_test;
using test_support::readFile;

TEST(KokoroProcessEngineRuns, SuccessWritesTheLexiconTextAndReportsOneChunk) {
  Fixture f;
  // The lexicon goes to the default directory, outside this fixture's own paths, so it is removed
  // again at the end of the test; left behind, it could change the text other tests read back.
  Lexicon::save(Lexicon::defaultDirectory(), {{"k8s", "kubernetes"}});
  // The script copies its first argument, the text file, onto its second, the WAV path. The "WAV"
  // read back is therefore exactly the text the child was given.
  auto engine = f.kokoro("cp \"$1\" \"$2\"\necho done\n");
  const std::string out = f.path("out.wav");
  std::vector<SynthChunk> chunks;
  engine->synthesize("deploy to k8s", SpeechConfig(kHeart), SynthesisSink::file(out), Chunking::combined,
                     [&](const SynthChunk& c) { chunks.push_back(c); });
  EXPECT_EQ(readFile(out), "deploy to kubernetes");
  ASSERT_EQ(chunks.size(), 1u);
  // The chunk carries the caller's wording: "k8s" is replaced only in the text handed to the
  // child.
  EXPECT_EQ(chunks[0], (SynthChunk{out, "deploy to k8s", 0}));
  EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty());
  fs::remove(Lexicon::profilePath(Lexicon::defaultDirectory()));
}

TEST(KokoroProcessEngineRuns, FailuresNameTheStatusAndTheLastLine) {
  struct Case {
    const char* script;
    const char* detail;
  };
  // The expected detail is "exit N: line" when the output has a usable last line and "exit code N"
  // otherwise. In the first case the closing blank line is skipped, so "last" is reported. A child
  // killed by a signal shows the signal's number, hence 9 for KILL. Status 0 is still a failure
  // when no WAV file was made.
  const Case cases[] = {
      {"echo first\necho last\necho\nexit 1\n", "exit 1: last"},
      {"exit 2\n", "exit code 2"},
      {"echo said something\nexit 0\n", "exit 0: said something"},  // no WAV
      {"exit 0\n", "exit code 0"},
      {"echo out; echo err >&2; exit 5\n", "exit 5: err"},  // one stream
      {"printf 'a\\342\\200\\250b\\342\\200\\251\\302\\205\\r\\n'; exit 3\n", "exit 3: b"},
      {"printf 'fine\\n\\377\\n'; exit 4\n", "exit code 4"},  // not UTF-8
      {"kill -KILL $$\n", "exit code 9"},
      {"mkdir \"$2\"; exit 0\n", "exit code 0"},  // a folder is no WAV
  };
  for (const Case& c : cases) {
    // Each case gets its own fixture, so nothing a script leaves at the output path, such as the
    // folder in the last case, reaches the next one.
    Fixture f;
    auto engine = f.kokoro(c.script);
    int reported = 0;
    auto error = failureOf([&] {
      engine->synthesize("hello", SpeechConfig(kHeart), SynthesisSink::file(f.path("out.wav")), Chunking::combined,
                         [&](const SynthChunk&) { ++reported; });
    });
    ASSERT_TRUE(error) << c.script;
    EXPECT_EQ(*error, SynthError::synthesisFailed(c.detail)) << c.script << " gave " << error->payload();
    EXPECT_EQ(reported, 0);
    EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty()) << c.script;
  }
}

TEST(KokoroProcessEngineRuns, AnOldWavNeverCountsAsThisRunsOutput) {
  Fixture f;
  const std::string out = f.path("out.wav");
  writeFile(out, "RIFF from an earlier run");
  auto error = failureOf([&] {
    f.kokoro("exit 0\n")->synthesize("hello", SpeechConfig(kHeart), SynthesisSink::file(out), Chunking::combined, {});
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload(), "exit code 0");

  // The old file is put back so that the second run also starts with one in place, this time with
  // a child that does write its output.
  writeFile(out, "RIFF from an earlier run");
  f.kokoro("cp \"$1\" \"$2\"\n")->synthesize("fresh", SpeechConfig(kHeart), SynthesisSink::file(out),
                                             Chunking::combined, {});
  EXPECT_EQ(readFile(out), "fresh");
}

TEST(KokoroProcessEngineRuns, LiveSinksAndUnstartableRunnersFailCleanly) {
  Fixture f;
  const std::string marker = f.path("ran");
  // The script's only effect is to create the marker, so its absence below proves that the sink
  // was refused before a child ran.
  auto engine = f.kokoro(": > '" + marker + "'\n");
  auto live = failureOf([&] { engine->synthesize("x", SpeechConfig(kHeart), SynthesisSink::live(), Chunking::combined, {}); });
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, SynthError::synthesisFailed("KokoroProcessEngine requires a .file sink"));
  EXPECT_FALSE(exists(marker));
  EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty());

  const std::string plain = f.script("not-executable", "#!/bin/sh\n");
  KokoroProcessEngine unstartable(f.path("tts_kokoro.py"), [plain] { return std::optional(plain); });
  auto spawn = failureOf([&] {
    unstartable.synthesize("x", SpeechConfig(kHeart), SynthesisSink::file(f.path("o.wav")), Chunking::combined, {});
  });
  ASSERT_TRUE(spawn);
  // Finding the prefix at position 0 is a starts-with check; the rest of the message is left open.
  EXPECT_EQ(spawn->payload().rfind("Kokoro spawn failed: ", 0), 0u) << spawn->payload();
  EXPECT_TRUE(runFolders(KokoroProcessEngine::runFolderPrefix).empty());
}

TEST(KokoroProcessEngineRuns, PlansCarryTheTextFileAndACutSnippet) {
  Fixture f;
  auto engine = f.kokoro("");
  std::string snippet;
  // Each round adds three bytes, one for the letter and two for the combining accent, so the
  // snippet is 300 characters or 900 bytes long.
  for (int i = 0; i < 300; ++i) snippet += "e\xCC\x81";  // one character, two code points
  engine->setStreamingContext(KokoroStreamingContext{"/s.sock", "nowplaying", 7, false, snippet});
  const KokoroSpawnPlan streaming = engine->buildPlan("x", SpeechConfig(kHeart, 0.75), "/o.wav", Chunking::streaming);
  const KokoroSpawnPlan combined = engine->buildPlan("x", SpeechConfig(kHeart, 1.0), "/o.wav", Chunking::combined);
  // The text file is third from the end in a streaming plan but second from the end in a combined
  // one, where only the output path follows it.
  for (const auto& [plan, textFile] : {std::pair{streaming, streaming.arguments.end()[-3]},
                                       std::pair{combined, combined.arguments.end()[-2]}}) {
    const fs::path p(textFile);
    EXPECT_EQ(p.filename(), "text");
    // parent_path() drops the closing slash that tempDir() has, so it is added back before
    // comparing.
    EXPECT_EQ(p.parent_path().parent_path().string() + "/", platform::tempDir());
    EXPECT_EQ(p.parent_path().filename().string().rfind("murla-kokoro-", 0), 0u);
  }
  // The cut counts whole characters: 240 of them at 3 bytes make 720 bytes. Counting code points
  // would stop after 120 characters, and counting bytes after 80.
  EXPECT_EQ(streaming.environment.at("TTS_NARRATION_TEXT"), snippet.substr(0, 240 * 3));
  EXPECT_EQ(streaming.environment.at("TTS_CAPTIONS"), "0");
  EXPECT_EQ(streaming.environment.at("TTS_SPEED"), "0.75");
  EXPECT_EQ(combined.environment.at("TTS_SPEED"), "1.0");
  EXPECT_EQ(combined.environment.count("TTS_VOLUME"), 0u);
  // Both plans come from the same engine with the same context set, yet the combined one must not
  // pick up the narration text.
  EXPECT_EQ(combined.environment.count("TTS_NARRATION_TEXT"), 0u);
}

TEST(KokoroProcessEngineRuns, CancelReachesOnlyTheLatestCall) {
  Fixture f;
  // Sleeps for as many seconds as the text says, then writes the WAV.
  auto engine = f.kokoro(": > \"$2.started\"\nsleep \"$(cat \"$1\")\"\ncp \"$1\" \"$2\"\n");
  // synthesize() blocks until its child ends, so each call needs a thread of its own for the two
  // to overlap.
  platform::WorkerQueue first("speech-first", 1);
  platform::WorkerQueue second("speech-second", 1);
  auto earlier = first.submit([&] {
    return failureOf([&] {
      engine->synthesize("2", SpeechConfig(kHeart), SynthesisSink::file(f.path("a.wav")), Chunking::combined, {});
    });
  });
  // The second call may start only once the first child runs; otherwise it would be open which
  // call is the latest.
  ASSERT_TRUE(waitForFile(f.path("a.wav.started")));
  auto later = second.submit([&] {
    return failureOf([&] {
      engine->synthesize("30", SpeechConfig(kHeart), SynthesisSink::file(f.path("b.wav")), Chunking::combined, {});
    });
  });
  // Cancelling before the second child runs could hit the first call or nothing at all.
  ASSERT_TRUE(waitForFile(f.path("b.wav.started")));
  engine->cancelCurrent();
  ASSERT_EQ(later.wait_for(60s), std::future_status::ready) << "the cancel did not reach the latest call";
  auto laterError = later.get();
  // A cancel that missed would let the 30 second sleep end normally, within the 60 second wait, so
  // it is the missing error here that would reveal it.
  ASSERT_TRUE(laterError);
  // 15 is SIGTERM, reported as an exit code in the same way as the 9 of a killed child.
  EXPECT_EQ(laterError->payload(), "exit code 15");
  ASSERT_EQ(earlier.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(earlier.get()) << "the earlier call was cancelled too";
  EXPECT_EQ(readFile(f.path("a.wav")), "2");
}

// The warm-up child waits for a file the test writes only after warmup()
// returned: warmup() cannot have waited for it.
TEST(KokoroProcessEngineRuns, WarmupReturnsAtOnceAndLeavesTheChildRunning) {
  Fixture f;
  const std::string go = f.path("go"), marker = f.path("warmed");
  // The child gives up at once unless it sees TTS_WARMUP=1 and no arguments, so the marker also
  // proves how it was started.
  auto engine = f.kokoro("[ \"$TTS_WARMUP\" = 1 ] && [ $# -eq 0 ] || exit 1\nwhile [ ! -e '" + go +
                         "' ]; do sleep 0.02; done\n: > '" + marker + "'\n");
  // Running warmup() on another thread lets the test put a limit on the wait instead of hanging if
  // the call blocks.
  auto warming = std::async(std::launch::async, [&] { engine->warmup(); });
  const bool returned = warming.wait_for(60s) == std::future_status::ready;
  // This must come before the assertion: a failed ASSERT leaves the test, and the future's
  // destructor waits for warmup(), which could then be waiting for a child that never sees the
  // file.
  writeFile(go, "");
  ASSERT_TRUE(returned) << "warmup() waited for its child";
  EXPECT_TRUE(waitForFile(marker)) << "the warm-up child did not run on";
}

}  // namespace
}  // namespace murla::speech
