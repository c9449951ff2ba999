// How far narration's synthesis runs ahead of playback, and what it leaves
// behind: a few chunks ahead and no more (more as playback advances), nothing
// made once the session stopped or the quit began, a piece the session no
// longer takes removed at once, and one log line with both causes for a chunk
// neither the worker nor the fallback spoke.
#include "core/file_sink.h"
#include "core/log.h"
#include "narration/native_narration.h"
#include "platform/paths.h"
#include "playback/playback_backlog.h"
#include "speech/speech_engine.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes every chunk at once, or fails every one.
class CountingEngine : public speech::SpeechEngine {
 public:
  explicit CountingEngine(bool speaks) : speaks_(speaks) {}
  const speech::EngineDescriptor& descriptor() const override { return descriptor_; }
  speech::Readiness readiness() const override { return speech::Readiness::ready(); }
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    ++asked;
    if (!speaks_) throw speech::SynthError::synthesisFailed("couldn't make a folder for the speech text: denied");
    test_support::writeFile(*sink.filePath, "RIFF");
    onChunk({*sink.filePath, text, 0});
  }
  std::atomic<int> asked{0};

 private:
  bool speaks_;
  speech::EngineDescriptor descriptor_{"kokoro", speech::VoiceID::Namespace::kokoro, true};
};

speech::SpeechConfig config() { return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart")); }

std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "This is line number " + std::to_string(i) + " of a long answer.\n";
  return text;
}

// What the test sees of the pieces handed on.
struct Pieces {
  std::mutex mutex;
  std::vector<std::string> wavs;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return wavs.size();
  }
};

bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 500; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

TEST(NarrationLookahead, SynthesisStaysAFewChunksAheadOfPlayback) {
  auto engine = std::make_shared<CountingEngine>(true);
  auto backlog = std::make_shared<PlaybackBacklog>(3);
  const auto synth = NativeNarration::makeKokoroSynth(engine, nullptr, config, {backlog, {}});
  Pieces pieces;
  auto running = std::async(std::launch::async, [&] {
    synth(lines(12), "s", "m", [&](const std::string&, const std::string& wav) {
      backlog->handedOn();  // on its way to the queue, as the session hands it
      std::lock_guard lock(pieces.mutex);
      pieces.wavs.push_back(wav);
      return true;
    });
  });
  ASSERT_TRUE(eventually([&] { return pieces.count() == 3; }));
  // Nothing plays: no fourth chunk is made.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(pieces.count(), 3u);
  EXPECT_EQ(engine->asked.load(), 3);

  // Two reach the queue and one of them starts playing: room for one more.
  // The queue's count comes first, so that the backlog drops below the
  // limit only once (after the first arrival alone it would already have
  // room, and a quick synthesis thread would make two more).
  backlog->setQueued(1);
  backlog->arrived();
  backlog->arrived();
  ASSERT_TRUE(eventually([&] { return pieces.count() == 4; }));
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pieces.count(), 4u);

  // Playback keeps pace from here on: the rest is made.
  // The player watches a flag of its own: a future is not to be waited on
  // by one thread while another takes its value.
  std::atomic<bool> made{false};
  std::thread player([&] {
    while (!made.load()) {
      backlog->arrived();
      backlog->setQueued(0);
      std::this_thread::sleep_for(5ms);
    }
  });
  running.get();
  made.store(true);
  player.join();
  EXPECT_EQ(pieces.count(), 12u);
  for (const auto& w : pieces.wavs) fs::remove(w);
}

TEST(NarrationLookahead, AStoppedSessionMakesNothingMoreAndLeavesNothingBehind) {
  auto engine = std::make_shared<CountingEngine>(true);
  auto backlog = std::make_shared<PlaybackBacklog>(2);
  std::atomic<bool> stopped{false};
  const auto synth =
      NativeNarration::makeKokoroSynth(engine, nullptr, config, {backlog, [&] { return stopped.load(); }});
  Pieces pieces;
  auto running = std::async(std::launch::async, [&] {
    synth(lines(10), "s", "m", [&](const std::string&, const std::string& wav) {
      backlog->handedOn();
      std::lock_guard lock(pieces.mutex);
      pieces.wavs.push_back(wav);
      return true;
    });
  });
  ASSERT_TRUE(eventually([&] { return pieces.count() == 2; }));
  // Detached while it waits for room: it gives up at once.
  stopped.store(true);
  backlog->wakeAll();
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(engine->asked.load(), 2);

  // A piece the session no longer takes is removed, and ends the message.
  stopped.store(false);
  const auto unlimited = NativeNarration::makeKokoroSynth(engine, nullptr, config);
  std::vector<std::string> refused;
  unlimited(lines(5), "s", "m2", [&](const std::string&, const std::string& wav) {
    refused.push_back(wav);
    return false;
  });
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(fs::exists(refused[0]));
  EXPECT_EQ(engine->asked.load(), 3);
  for (const auto& w : pieces.wavs) fs::remove(w);
}

TEST(NarrationLookahead, AChunkNobodySpokeIsLoggedOnceWithBothCauses) {
  auto engine = std::make_shared<CountingEngine>(false);
  const auto synth = NativeNarration::makeKokoroSynth(engine, nullptr, config);
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  const std::size_t before = test_support::readFile(sink->filePath()).size();
  int handed = 0;
  int gaps = 0;
  synth(lines(2), "s", "m", [&](const std::string&, const std::string& wav) {
    ++(wav.empty() ? gaps : handed);
    return true;
  });
  sink->flush();
  const std::string added = test_support::readFile(sink->filePath()).substr(before);
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(gaps, 2) << "each chunk not made is told in its place";
  std::size_t warnings = 0;
  for (std::size_t at = added.find("\"level\":40"); at != std::string::npos; at = added.find("\"level\":40", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << added;  // one per chunk
  EXPECT_NE(added.find("couldn't make a folder for the speech text: denied"), std::string::npos) << added;
  EXPECT_NE(added.find("\"workerCause\":\"no worker\""), std::string::npos) << added;
}

}  // namespace
}  // namespace murla
