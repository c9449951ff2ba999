// Speak-selection as composed: each synthesis gets an output file of the
// expected name that no other request shares, made for this user alone; the
// warm worker speaks first and one run of the script only when it cannot;
// the recording reaches the player as a temporary chunk named as the "play"
// command names it; a failure leaves no file and names its cause; the bus
// method refuses empty and oversized text with its message.
#include "speak/speak_selection.h"

#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speak/speak_pipeline.h"
#include "speak/speak_text.h"
#include "speech/speech_engine.h"
#include "speech/speech_worker.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace murla::speak {
namespace {

namespace fs = std::filesystem;

// The process id keeps the recordings of test programs running side by side apart, and the closing
// dash ends the number: process 47 looks for "tts-speak-47-", which does not match a file of
// process 4711.
std::string ownPrefix() { return "tts-speak-" + std::to_string(::getpid()) + "-"; }

// This process's speak recordings in the temporary folder.
std::set<std::string> ownRecordings() {
  // Full paths in a sorted set, so two snapshots compare equal whatever order the folder is listed
  // in.
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(platform::tempDir())) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test; a
    // name that holds the prefix further in is passed over.
    if (name.rfind(ownPrefix(), 0) == 0) found.insert(e.path().string());
  }
  return found;
}

// A worker that writes the WAV, or says why it cannot.
struct FakeWorker : speech::SpeechWorker {
  // Read without the lock, so a test sets it before it asks for speech. False turns down readiness
  // and synthesis alike.
  bool serves = true;
  std::mutex lock;
  std::vector<std::string> texts;
  std::size_t asked() {
    std::lock_guard g(lock);
    return texts.size();
  }
  bool startAndWaitReady() override { return serves; }
  bool readyNow() const override { return serves; }
  bool synthCombinedToFile(const std::string& text, const std::string&, double, const std::string& outPath,
                           std::string* whyNot) override {
    {
      // The text is noted before the worker decides whether it serves, so a refused request is in
      // the list too. The inner block gives the lock back before the file is written.
      std::lock_guard g(lock);
      texts.push_back(text);
    }
    if (!serves) {
      // The caller may pass no place for the reason, hence the check.
      if (whyNot) *whyNot = "worker exited";
      return false;
    }
    // The content differs from what FakeRun writes, which lets a test tell from the played file
    // which of the two spoke.
    test_support::writeFile(outPath, "RIFF from the worker");
    return true;
  }
  void stop() override {}
};

// A one-shot run: writes the WAV and reports its chunk, or fails with `failure`.
struct FakeRun : speech::SpeechEngine {
  // Empty means that the run succeeds.
  std::optional<std::string> failure;
  std::vector<std::string> texts;
  const speech::EngineDescriptor& descriptor() const override {
    // Static, because the method returns a reference that has to outlive the call.
    static const speech::EngineDescriptor d{"kokoro", speech::VoiceID::Namespace::kokoro, true};
    return d;
  }
  speech::Readiness readiness() const override { return speech::Readiness::ready(); }
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking chunking, const speech::ChunkCallback& onChunk) override {
    texts.push_back(text);
    EXPECT_EQ(chunking, speech::Chunking::combined) << "the service plays the recording itself";
    // Thrown before anything is written, so a file found after a failure is the one reserved for
    // the request and not a product of the run.
    if (failure) throw speech::SynthError::synthesisFailed(*failure);
    // The path is dereferenced unchecked: this fake needs a sink that names an output file.
    test_support::writeFile(*sink.filePath, "RIFF from the run");
    onChunk(speech::SynthChunk{*sink.filePath, text, 0});
  }
};

// The order of the members matters. The playback is built from the worker and the run, so it comes
// after them; being last it is also destroyed first, while the lock and the list its player writes
// to still exist.
struct PlaybackHarness {
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
  std::mutex lock;
  std::vector<AudioChunk> played;
  KokoroSpeakPlayback playback;

  // `withEngine` false: no engine for one run was handed in.
  explicit PlaybackHarness(bool withEngine = true)
      : playback({worker, withEngine ? std::function<std::shared_ptr<speech::SpeechEngine>()>([this] { return run; })
                                     : nullptr,
                  nullptr}) {
    playback.setPlayer([this](const AudioChunk& chunk) {
      std::lock_guard g(lock);
      // Tests read this list without the lock as soon as speak() returns, so they rely on the
      // player getting its chunk before the outcome is reported.
      played.push_back(chunk);
    });
  }
  // Speaks `text` and waits for its outcome.
  std::optional<std::string> speak(const std::string& text) {
    std::promise<std::optional<std::string>> outcome;
    // The callback writes to a local promise by reference, so this function must not return before
    // it has run; the get() below waits for that. A second report for one request would make
    // set_value throw.
    playback.play(text, [&](std::optional<std::string> failure) { outcome.set_value(failure); });
    auto future = outcome.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
};

TEST(SpeakSelectionOutput, EveryRequestGetsAFileOfItsOwn) {
  const std::string prefix = platform::tempDir() + ownPrefix();
  std::set<std::string> names;
  // The files stay in place until the loop is over, so each new reservation has to find a name
  // beside all the earlier ones.
  for (int i = 0; i < 50; ++i) {
    const auto path = KokoroSpeakPlayback::reserveOutputFile();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->rfind(prefix, 0), 0u) << *path;
    EXPECT_EQ(path->substr(path->size() - 4), ".wav");
    // What stands between prefix and extension: "tts-speak-47-1234.wav" leaves "1234", which must
    // be digits throughout.
    const std::string ms = path->substr(prefix.size(), path->size() - prefix.size() - 4);
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
    struct stat st {};
    // The file exists as soon as its name is handed out, and the mask drops the file type bits,
    // leaving read and write for the owner alone.
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(names.insert(*path).second) << "shared: " << *path;
  }
  for (const auto& n : names) fs::remove(n);
}

TEST(SpeakSelectionSynthesis, TheWarmWorkerSpeaksAndThePlayerGetsATemporaryChunk) {
  PlaybackHarness h;
  // 305 characters, longer than the 240 the album line keeps, so the shortening shows there while
  // the worker and the chunk's text must still carry the tail.
  const std::string text = std::string(300, 'w') + " tail";
  EXPECT_EQ(h.speak(text), std::nullopt);
  EXPECT_EQ(h.worker->texts, std::vector<std::string>{text});
  EXPECT_TRUE(h.run->texts.empty()) << "no run of the script while the worker serves";
  ASSERT_EQ(h.played.size(), 1u);
  const AudioChunk& chunk = h.played[0];
  EXPECT_EQ(fs::path(chunk.url).filename().string().rfind(ownPrefix(), 0), 0u) << chunk.url;
  EXPECT_EQ(test_support::readFile(chunk.url), "RIFF from the worker");
  EXPECT_TRUE(chunk.ephemeral) << "the player removes it once played";
  EXPECT_EQ(chunk.text, text);
  EXPECT_EQ(chunk.title, "Claude");
  EXPECT_EQ(chunk.artist, "TTS");
  EXPECT_EQ(chunk.albumLine, std::string(240, 'w'));
  EXPECT_TRUE(chunk.sessionId.empty());
  // The player in the harness just notes the chunk, so the test removes the temporary file itself.
  fs::remove(chunk.url);
}

TEST(SpeakSelectionSynthesis, WhenTheWorkerCannotOneRunOfTheScriptDoes) {
  PlaybackHarness h;
  // Set after construction but before the first request, so the worker refuses from the start.
  h.worker->serves = false;
  EXPECT_EQ(h.speak("Read this aloud"), std::nullopt);
  EXPECT_EQ(h.run->texts, std::vector<std::string>{"Read this aloud"});
  ASSERT_EQ(h.played.size(), 1u);
  // The file's content, not just the call count, shows that the recording came from the one-shot
  // run.
  EXPECT_EQ(test_support::readFile(h.played[0].url), "RIFF from the run");
  fs::remove(h.played[0].url);
}

TEST(SpeakSelectionSynthesis, AFailureLeavesNoFileAndIsReportedWithOnePrefix) {
  struct Case {
    const char* name;
    bool withEngine;
    std::string message;
  };
  const Case cases[] = {
      {"the run fails", true, "the environment holds a NUL byte"},
      {"no engine for one run", false, "no engine for one run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a snapshot rather than with an empty set, so recordings left by other tests in
    // this process do not matter.
    const std::set<std::string> before = ownRecordings();
    PlaybackHarness h(c.withEngine);
    h.worker->serves = false;
    // The message already begins with the prefix, so a layer that adds its own would double it. In
    // the second case no engine is handed in and this text is not reached.
    h.run->failure = "Kokoro spawn failed: the environment holds a NUL byte";
    const std::optional<std::string> failure = h.speak("words");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(h.played.empty());
    EXPECT_EQ(ownRecordings(), before) << "the reserved file went with the failure";
    // The engine's cause (for the log), its prefix at most once.
    EXPECT_NE(failure->find(c.message), std::string::npos) << *failure;
    // The search starts at index 1 and so skips a prefix at the very front; a doubled one would be
    // found at index 21.
    EXPECT_EQ(failure->find("Kokoro spawn failed", 1), std::string::npos) << *failure;
  }
}

TEST(SpeakSelectionSynthesis, NothingIsSynthesisedBeforeThePlayerIsThere) {
  auto worker = std::make_shared<FakeWorker>();
  // setPlayer is deliberately not called here, unlike in the harness.
  KokoroSpeakPlayback playback({worker, {}, nullptr});
  std::optional<std::string> failure;
  playback.play("early", [&](std::optional<std::string> f) { failure = f; });
  // Read straight after play() with no waiting, so the refusal has to be reported before play()
  // returns.
  EXPECT_TRUE(failure);
  EXPECT_TRUE(worker->texts.empty());
}

TEST(SpeakSelectionBus, EmptyAndOversizedTextIsRefusedWithItsMessage) {
  SpeakSelection speak(std::make_shared<test_support::StoreStateModel>(std::make_shared<test_support::MemoryStateStore>()), test_support::memoryDefaults(), {});
  EXPECT_EQ(speak.speakFromBus(""), std::optional<std::string>("No text in clipboard."));
  const std::string tooLarge = speak_messages::kTextTooLarge;
  // One byte over the limit; the bus method gives back the message itself, where nullopt would
  // mean accepted.
  EXPECT_EQ(speak.speakFromBus(std::string(kMaxSpeakTextBytes + 1, 'a')), tooLarge);
  // Told by its length alone, before the text is converted.
  EXPECT_EQ(SpeakSelection::admitFromBus(kMaxSpeakTextBytes + 1), tooLarge);
  // The limit is inclusive: a text of exactly this many bytes is admitted.
  EXPECT_EQ(SpeakSelection::admitFromBus(kMaxSpeakTextBytes), std::nullopt);
}

}  // namespace
}  // namespace murla::speak
