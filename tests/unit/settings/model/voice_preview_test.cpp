#include "settings/model/voice_preview.h"

#include "core/files.h"
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "speech/speech_engine.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace murla::settings {
namespace {

namespace fs = std::filesystem;
using State = VoicePreviewController::State;

// The process id and a running number make each folder's name unique, so several can exist at
// once. The counter sits inside a function so that it is set up on first use, and it is atomic so
// that two threads cannot draw the same number.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("vp-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  Folder() { fs::create_directories(dir); }
  ~Folder() { fs::remove_all(dir); }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
};

// Writes the smallest content the header test accepts: RIFF, four size bytes and WAVE. The length
// of 12 is given outright because the text holds zero bytes, and writing it as a C string would
// stop after RIFF.
void writeWave(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF\0\0\0\0WAVE", 12);
}

// Runs the main loop until the condition holds, for at most five seconds, and says whether it did.
// Sleeping instead would keep work queued for the loop from running, and the state would not move.
bool waitFor(const std::function<bool()>& done) { return platform::runMainLoopFor(5.0, done); }

// The id becomes part of a file name, so a slash, "..", a line break, an empty id or one of 65
// characters gives no path at all. The speed is rounded to two decimals, so 1.234 and 1.23 share
// one file.
TEST(VoicePreview, CacheFileNamesUseTwoDecimalsAndRefuseIdsThatAreNoPlainName) {
  struct Row {
    std::string voice;
    double speed;
    std::optional<std::string> name;
  } rows[] = {
      {"af_heart", 1.5, "af_heart@1.50.wav"}, {"af_heart", 1.0, "af_heart@1.00.wav"},
      {"am_adam", 1.234, "am_adam@1.23.wav"}, {"bf_emma", 2.5, "bf_emma@2.50.wav"},
      {"../escape", 1.0, std::nullopt},       {"a/b", 1.0, std::nullopt},
      {"", 1.0, std::nullopt},                {std::string(65, 'a'), 1.0, std::nullopt},
      {"x\ny", 1.0, std::nullopt},            {"..", 1.0, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto path = VoicePreviewController::cachePath("/c", row.voice, row.speed);
    if (row.name) {
      EXPECT_EQ(path, "/c/" + *row.name) << row.voice;
    } else {
      EXPECT_FALSE(path) << row.voice;
    }
  }
}

TEST(VoicePreview, HeaderTestReadsRiffAndWave) {
  Folder f;
  const std::string garbage = (f.dir / "g.wav").string(), good = (f.dir / "ok.wav").string(),
                    empty = (f.dir / "e.wav").string(), shortFile = (f.dir / "s.wav").string();
  ASSERT_TRUE(files::writeAtomically(garbage, std::string("\xDE\xAD\xBE\xEF", 4)).ok());
  ASSERT_TRUE(files::writeAtomically(empty, "").ok());
  ASSERT_TRUE(files::writeAtomically(shortFile, "RIFF\0\0\0\0WAV").ok());
  writeWave(good);
  // Content without the marks and an empty file are plain refusals, and a missing file is a false
  // answer too, not an error.
  EXPECT_FALSE(VoicePreviewController::isCachedPreviewValid(garbage));
  EXPECT_FALSE(VoicePreviewController::isCachedPreviewValid(empty));
  EXPECT_FALSE(VoicePreviewController::isCachedPreviewValid(shortFile));
  EXPECT_FALSE(VoicePreviewController::isCachedPreviewValid((f.dir / "missing.wav").string()));
  EXPECT_TRUE(VoicePreviewController::isCachedPreviewValid(good));
}

// Up to 80 characters stay as they are. From 81 on, the first 77 are kept and an ellipsis added,
// which makes 78.
TEST(VoicePreview, ErrorsShortenAfterEightyCharacters) {
  EXPECT_EQ(VoicePreviewController::shorten(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(VoicePreviewController::shorten(std::string(81, 'x')), std::string(77, 'x') + "\u2026");
  // Characters, not bytes: 80 accented letters stay whole.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8, so the text has 160 bytes; a limit counted in
  // bytes would cut it.
  for (int i = 0; i < 80; ++i) accented += "\u00e9";
  EXPECT_EQ(VoicePreviewController::shorten(accented), accented);
  EXPECT_EQ(VoicePreviewController::shortError(speech::SynthError::synthesisFailed("engine broke")), "engine broke");
}

// A controller whose synthesizer writes a valid file and notes its path, and whose player plays
// nothing but keeps the end callback, so that the test decides when a playback ends. The folder is
// declared before the controller because the controller is built from its path. Both hooks hold
// this object's address, so it has to stay where it was built.
struct Hooked {
  Folder folder;
  VoicePreviewController preview{VoicePreviewController::makeSynthesisQueue(), folder.dir.string()};
  std::mutex mutex;
  std::vector<std::string> synthesised;  // paths the synthesizer wrote
  std::vector<std::function<void()>> ends;
  Hooked() {
    preview.setSynthesizer([this](const std::string&, double, const std::string& path, std::stop_token) {
      writeWave(path);
      std::lock_guard lock(mutex);
      synthesised.push_back(path);
    });
    preview.setPlayer([this](const std::string&, std::function<void()> ended) { ends.push_back(std::move(ended)); });
  }
  // The synthesizer may be running on another thread, so the count is read under the same mutex
  // that guards the additions.
  std::size_t synthCount() {
    std::lock_guard lock(mutex);
    return synthesised.size();
  }
};

TEST(VoicePreview, PlaysThroughTheCacheAndSynthesisesEachPairOnce) {
  Hooked h;
  h.preview.play("af_heart", 1.5);
  // Loading is set within the call to play, before the main loop has run.
  EXPECT_EQ(h.preview.state(), State::loading("af_heart"));
  ASSERT_TRUE(waitFor([&] { return h.preview.state() == State::playing("af_heart"); }));
  EXPECT_TRUE(fs::exists(h.folder.dir / "af_heart@1.50.wav"));
  // The synthesizer wrote elsewhere: the cache name only ever holds a whole file.
  ASSERT_EQ(h.synthCount(), 1u);
  EXPECT_NE(h.synthesised[0], (h.folder.dir / "af_heart@1.50.wav").string());
  // The file written by the synthesizer is gone once playing starts, while the cache name exists:
  // the result was moved and not left behind twice.
  EXPECT_FALSE(fs::exists(h.synthesised[0]));

  h.ends.back()();
  ASSERT_TRUE(waitFor([&] { return h.preview.state() == State::idle(); }));
  // 1.501 is written as 1.50, the name already in the cache, so the count of syntheses below stays
  // at one.
  h.preview.play("af_heart", 1.501);  // same two decimals: a cache hit
  ASSERT_TRUE(waitFor([&] { return h.preview.state() == State::playing("af_heart"); }));
  EXPECT_EQ(h.synthCount(), 1u);
}

// A file under the right name is not enough. "junk" fails the header test, so the voice is
// synthesised once and the file overwritten with a valid one.
TEST(VoicePreview, AStaleInvalidFileIsReplaced) {
  Hooked h;
  ASSERT_TRUE(files::writeAtomically((h.folder.dir / "bf_emma@1.00.wav").string(), "junk").ok());
  h.preview.play("bf_emma", 1.0);
  ASSERT_TRUE(waitFor([&] { return h.preview.state() == State::playing("bf_emma"); }));
  EXPECT_EQ(h.synthCount(), 1u);
  EXPECT_TRUE(VoicePreviewController::isCachedPreviewValid((h.folder.dir / "bf_emma@1.00.wav").string()));
}

// Both playbacks have the same voice, so comparing voice ids cannot tell their ends apart. The
// controller has to tie each end to the playback it came from, or the first one's late end would
// turn the second to idle.
TEST(VoicePreview, AnEarlierPlaybacksEndNeverEndsANewerPreviewOfTheSameVoice) {
  Hooked h;
  h.preview.play("af_heart", 1.5);
  ASSERT_TRUE(waitFor([&] { return h.preview.state().kind == State::Kind::playing; }));
  h.preview.play("af_heart", 1.5);  // restart the same voice
  // Waits for the second end callback and not for the playing state, which could still be that of
  // the first playback.
  ASSERT_TRUE(waitFor([&] { return h.ends.size() == 2; }));
  h.ends[0]();  // the first playback ends late
  // Gives a wrongly accepted end the time to show itself; checking at once could pass before the
  // loop had handled it.
  platform::runMainLoopFor(0.1);
  EXPECT_EQ(h.preview.state(), State::playing("af_heart"));
  h.ends[1]();
  ASSERT_TRUE(waitFor([&] { return h.preview.state() == State::idle(); }));
}

TEST(VoicePreview, ACancelledRequestNeverShowsItsOutcome) {
  Folder folder;
  VoicePreviewController preview(VoicePreviewController::makeSynthesisQueue(), folder.dir.string());
  std::vector<State> seen;
  preview.observe([&](const State& s) { seen.push_back(s); });
  std::binary_semaphore release{0};
  // This synthesizer ignores its stop token, so the first request goes on after being replaced and
  // then fails. The semaphore holds that failure back until the second voice is playing, which
  // also requires that one blocked synthesis does not hold up the next.
  preview.setSynthesizer([&](const std::string& voice, double, const std::string& path, std::stop_token) {
    if (voice == "am_adam") {
      release.acquire();
      throw std::runtime_error("late failure");
    }
    writeWave(path);
  });
  preview.setPlayer([](const std::string&, std::function<void()>) {});
  preview.play("am_adam", 1.5);
  preview.play("af_bella", 1.5);
  ASSERT_TRUE(waitFor([&] { return preview.state() == State::playing("af_bella"); }));
  release.release();
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(preview.state(), State::playing("af_bella"));
  // The final state alone would miss an error that was shown briefly and overwritten, so the whole
  // history from the observer is checked.
  for (const State& s : seen) EXPECT_NE(s.kind, State::Kind::error) << s.describe();

  preview.stop();
  EXPECT_EQ(preview.state(), State::idle());
}

// A failure stays until the user acts: a flash of a few seconds is gone
// before its words are read.
TEST(VoicePreview, FailuresStayUntilTheNextRequestAndIdsAreCheckedFirst) {
  Hooked h;
  h.preview.play("../../etc/passwd", 1.0);
  // A refused id is an error at once, without the main loop, and the synthesizer is not called.
  EXPECT_EQ(h.preview.state().kind, State::Kind::error);
  EXPECT_EQ(h.synthCount(), 0u);
  h.preview.setSynthesizer([](const std::string&, double, const std::string&, std::stop_token) {
    throw speech::SynthError::unavailable("no runtime yet");
  });
  h.preview.play("bf_emma", 1.0);
  ASSERT_TRUE(waitFor([&] { return h.preview.state().kind == State::Kind::error; }));
  EXPECT_EQ(h.preview.state().voiceId, "bf_emma");
  EXPECT_FALSE(h.preview.state().message.empty());
  // Still shown well past the three seconds it once had, until a stop.
  EXPECT_FALSE(platform::runMainLoopFor(4.0, [&] { return h.preview.state().kind != State::Kind::error; }));
  h.preview.stop();
  EXPECT_EQ(h.preview.state(), State::idle());
}

// A synthesis that fails (here as it does without python3: the runner's
// shell cannot start it) shows the step that mends the cause found among
// the speech tools, whole, as reading a selection aloud names it, never the
// shell's cut line; that line is the log's.
TEST(VoicePreview, AFailedSynthesisNamesTheStepForItsCauseAndLogsTheEnginesLine) {
  const std::string shell =
      "exit 127: /home/u/.local/share/murla/bin/uv: line 63: exec: python3: not found (the run ended before speaking)";
  struct Case {
    const char* name;
    SpeechTools tools;
    const char* step;  // what the message must name
  } cases[] = {
      {"no python3", {false, true, false}, "`sudo apt install python3`"},
      {"both present, uv failed", {true, true, true}, "Check the network connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooked h;
    h.preview.setSynthesizer([&](const std::string&, double, const std::string&, std::stop_token) {
      // Both cases throw the same engine line; what differs is the state of the tools, so a
      // difference in the message can come from the tools alone.
      throw speech::SynthError::synthesisFailed(shell);
    });
    h.preview.setSpeechTools([&] { return c.tools; });
    h.preview.play("af_heart", 1.0);
    ASSERT_TRUE(waitFor([&] { return h.preview.state().kind == State::Kind::error; }));
    const std::string& shown = h.preview.state().message;
    // The message has to be the shared wording with the preview's own retry step, uncut; the
    // checks that follow look for the helpful part and for traces of the engine's line.
    EXPECT_EQ(shown, speechFailureStep(c.tools, VoicePreviewController::retryStep));
    EXPECT_NE(shown.find(c.step), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("then try the preview again.")) << shown;
    EXPECT_EQ(shown.find("exit 127"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("line 63"), std::string::npos) << shown;
  }
  // The shell's line, whole, in the log.
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  // Flushed before reading, since records still waiting in the sink would not be in the file yet.
  sink->flush();
  int logged = 0;
  for (const std::string& line : test_support::readLines(sink->filePath())) {
    const auto obj = json::parseObject(line);
    // Lines that do not parse are skipped before they are looked into, and the cause must equal
    // the engine's line in full, so a shortened one is not counted.
    if (obj && json::getString(*obj, "msg") == "preview synthesis failed" && (*obj)["cause"] == shell) ++logged;
  }
  // One record for each case. It asks for at least two, so that further matching records in the
  // shared log do no harm.
  EXPECT_GE(logged, 2);
}

}  // namespace
}  // namespace murla::settings
