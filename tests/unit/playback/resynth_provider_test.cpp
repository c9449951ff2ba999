// Re-synthesis of a message whose audio left the ring: the same words as
// live narration, overtaken requests, dropped providers and failing engines.
#include "app/coordinator/coordinator_engines.h"
#include "core/files.h"
#include "narration/native_narration.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/resynth_provider.h"
#include "playback/ring_cache.h"
#include "selftest/playback_suites_fixtures.h"
#include "speech/dormant/kokoro_engine.h"
#include "app/coordinator/transcript_pages.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"
#include "tests/unit/ready_engine.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace murla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::claudeLine;
using test_support::namesIn;

struct ResynthFixture {
  std::string root = test_support::scratchDir("resynth-");
  std::string ringDir = root + "/history-ring";
  std::shared_ptr<RingCacheProvider> ring = std::make_shared<RingCacheProvider>(RingCacheConfig{20, 1'000'000, ringDir});
  std::shared_ptr<HistoryPages> history;

  ResynthFixture() {
    files::writeAtomically(root + "/session.jsonl", claudeLine("m1", "first") + claudeLine("m2", "second"));
    history = std::make_shared<app::TranscriptPages>(root + "/session.jsonl", transcripts::HistorySource::ClaudeCode);
  }
  std::set<std::string> wavsOf(const std::string& id) { return namesIn(ring->messageFolder(id)); }
};

// A one-shot engine that writes a stand-in WAV for every text and keeps the
// texts it was handed.
class RecordingEngine : public test_support::ReadyKokoroEngine {
 public:
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    texts.push_back(text);
    const std::string path = sink.filePath.value_or("");
    selftest::playback_fixtures::writeHeaderOnlyWav(path);
    onChunk({path, text, 0});
  }
  std::vector<std::string> texts;
};

// A reply as agents write it: emphasis, headings, a list, inline code, a
// link, a bare address, a fenced block, and a paragraph longer than one
// chunk may be.
std::string agentReply() {
  std::string longParagraph;
  for (int i = 1; i <= 12; ++i) {
    longParagraph += "Step " + std::to_string(i) + " reads the **whole** record before it calls `handleLine()`. ";
  }
  return "All done. The entire **spotter-4te** epic is complete.\n\n"
         "## Summary\n\n"
         "**Completed tasks:**\n"
         "1. Added `parseArrayTail` to the reader (see [the notes](https://example.com/notes/4)).\n"
         "2. The tailer reads again after a *failed* pass: https://example.com/issues/7?tab=1\n\n"
         "```cpp\nint main() {\n  return run(4);  // **not bold**\n}\n```\n\n" +
         longParagraph + "\n\n### Next\n\n- Ship it.\n";
}

// What live narration synthesised and captioned for the reply: the pump and
// the live synthesis, with no worker, on `engine`.
std::vector<std::string> narratedLive(const std::string& reply, const std::shared_ptr<RecordingEngine>& engine) {
  std::vector<std::string> captions;
  std::vector<std::string> files;
  NarrationPump pump(
      NativeNarration::makeKokoroSynth(engine, nullptr, [] { return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart")); }),
      [&](const AudioChunk& chunk) {
        captions.push_back(chunk.text);
        files.push_back(chunk.url);
      },
      {}, [] { return NarrationPump::Switches{}; });
  pump.ingest("s", "m1", reply);
  for (const auto& file : files) ::unlink(file.c_str());
  return captions;
}

TEST(Resynthesis, AReplayIsCleanedAndCutAsLiveNarrationWas) {
  const std::string reply = agentReply();
  auto liveEngine = std::make_shared<RecordingEngine>();
  const std::vector<std::string> liveCaptions = narratedLive(reply, liveEngine);
  ASSERT_GE(liveCaptions.size(), 5u) << "the reply is cut into several chunks";

  // The same reply replayed cold, through the coordinator's synthesis.
  const std::string root = test_support::scratchDir("resynth-clean-");
  files::writeAtomically(root + "/session.jsonl", claudeLine("m1", reply));
  auto ring = std::make_shared<RingCacheProvider>(RingCacheConfig{20, 1'000'000, root + "/history-ring"});
  auto history = std::make_shared<app::TranscriptPages>(root + "/session.jsonl", transcripts::HistorySource::ClaudeCode);
  auto replayEngine = std::make_shared<RecordingEngine>();
  app::CoordinatorQueues queues;
  queues.workerStart = std::make_shared<platform::SerialQueue>("murla.test.start");
  queues.workerStop = std::make_shared<platform::SerialQueue>("murla.test.stop");
  auto engines = app::CoordinatorEngines::create(replayEngine, nullptr, [] { return true; },
                                                 std::make_shared<test_support::StoreStateModel>(std::make_shared<test_support::MemoryStateStore>()),
                                                 queues);
  ResynthProvider resynth(history, ring, engines->makeResynthSynth());
  std::vector<std::string> replayCaptions;
  bool done = false;
  resynth.resolveChunks(MessageRef{"m1", "s", MessageRef::Origin::history({})}, 1, [](std::int64_t) { return true; },
                        [&](const AudioChunk& chunk) { replayCaptions.push_back(chunk.text); }, [&] { done = true; });
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return done; }));

  EXPECT_EQ(replayEngine->texts, liveEngine->texts) << "what is synthesised";
  EXPECT_EQ(replayCaptions, liveCaptions) << "what is captioned";
  for (const std::string_view mark : {"**", "##", "`", "](", "https://"}) {
    for (const auto& text : replayEngine->texts) EXPECT_EQ(text.find(mark), std::string::npos) << mark << " in " << text;
  }
  // Held whole by the ring from now on, in the same order.
  const auto held = ring->cachedChunks("m1");
  ASSERT_TRUE(held);
  std::vector<std::string> heldTexts;
  for (const auto& chunk : *held) heldTexts.push_back(chunk.text);
  EXPECT_EQ(heldTexts, liveCaptions);
}

// A message of three chunks whose second chunk goes wrong: the caller moves
// on while it is made, or the engine makes nothing of it. The first chunk is
// heard either way; the ring keeps nothing of a message it did not get whole,
// so a later replay makes it anew.
TEST(Resynthesis, AMessageCutShortMidwayIsNotKeptHalfMade) {
  struct Case {
    const char* name;
    bool overtaken;  // else the engine fails
    bool done;
    std::size_t filesLeft;  // in the message's folder
  };
  const Case cases[] = {
      {"overtaken", true, false, 0},
      {"engine fails", false, true, 1},  // the first chunk's copy, which is playing
  };
  for (const Case& c : cases) {
    ResynthFixture f;
    files::writeAtomically(f.root + "/session.jsonl",
                           claudeLine("m3", "The first line is here.\nThe second line is here.\nThe third line is here."));
    auto history = std::make_shared<app::TranscriptPages>(f.root + "/session.jsonl", transcripts::HistorySource::ClaudeCode);
    auto generation = ResolveGeneration::create();
    const std::int64_t g = generation->advance();
    std::vector<std::string> synthesised;  // read once the request has ended
    std::atomic<int> calls{0};
    std::binary_semaphore firstHeard{0};
    ResynthProvider resynth(history, f.ring, [&](const std::string& text, const std::string& out) {
      synthesised.push_back(text);
      if (++calls == 2 && !c.overtaken) return false;
      // The caller moves on once the first chunk reached it.
      if (calls == 2 && firstHeard.try_acquire_for(60s)) generation->advance();
      return selftest::playback_fixtures::writeHeaderOnlyWav(out);
    });
    std::vector<std::string> heard;
    bool done = false;
    resynth.resolveChunks(MessageRef{"m3", "s", MessageRef::Origin::history({})}, g, generation->checker(),
                          [&](const AudioChunk& chunk) {
                            heard.push_back(chunk.text);
                            firstHeard.release();
                          },
                          [&] { done = true; });
    // Ended: onDone, or (overtaken) both outputs and the copy delivered
    // removed.
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return done || (calls == 2 && f.wavsOf("m3").empty()); }))
        << c.name;
    EXPECT_EQ(synthesised, (std::vector<std::string>{"The first line is here.", "The second line is here."})) << c.name;
    EXPECT_EQ(heard, std::vector<std::string>{"The first line is here."}) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_FALSE(f.ring->cachedChunks("m3")) << c.name;
    EXPECT_EQ(f.wavsOf("m3").size(), c.filesLeft) << c.name;
  }
}

TEST(Resynthesis, OvertakenWhileSynthesisingItDeliversNothingAndLeavesNoFile) {
  ResynthFixture f;
  auto generation = ResolveGeneration::create();
  const std::int64_t g = generation->advance();
  int calls = 0;
  // The generation moves on from the synthesis thread itself, as the main
  // queue would while synthesis runs.
  ResynthProvider resynth(f.history, f.ring, [&](const std::string&, const std::string& out) {
    ++calls;
    selftest::playback_fixtures::writeHeaderOnlyWav(out);
    generation->advance();
    return true;
  });
  int chunks = 0;
  bool done = false;
  resynth.resolveChunks(MessageRef{"m1", "s", MessageRef::Origin::history({})}, g, generation->checker(),
                        [&](const AudioChunk&) { ++chunks; }, [&] { done = true; });
  platform::runMainLoopFor(0.4);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chunks, 0);
  EXPECT_FALSE(done);
  EXPECT_FALSE(f.ring->cachedChunks("m1"));
  EXPECT_TRUE(f.wavsOf("m1").empty());

  // Already stale when the queue reaches it: synthesis never runs.
  resynth.resolveChunks(MessageRef{"m2", "s", MessageRef::Origin::history({})}, g, generation->checker(),
                        [&](const AudioChunk&) { ++chunks; }, [&] { done = true; });
  platform::runMainLoopFor(0.3);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(done);
}

TEST(Resynthesis, ANewerRequestForTheSameMessageKeepsItsAudio) {
  ResynthFixture f;
  auto generation = ResolveGeneration::create();
  std::counting_semaphore<4> started{0}, release{0}, written{0};
  ResynthProvider resynth(f.history, f.ring, [&](const std::string&, const std::string& out) {
    started.release();
    release.acquire();
    const bool ok = selftest::playback_fixtures::writeHeaderOnlyWav(out);
    written.release();
    return ok;
  });
  const MessageRef ref{"m1", "s", MessageRef::Origin::history({})};
  std::vector<AudioChunk> first, second;
  bool firstDone = false, secondDone = false;
  resynth.resolveChunks(ref, generation->advance(), generation->checker(),
                        [&](const AudioChunk& c) { first.push_back(c); }, [&] { firstDone = true; });
  ASSERT_TRUE(started.try_acquire_for(60s));
  // The user presses again: a newer request for the same message.
  resynth.resolveChunks(ref, generation->advance(), generation->checker(),
                        [&](const AudioChunk& c) { second.push_back(c); }, [&] { secondDone = true; });
  release.release();
  ASSERT_TRUE(written.try_acquire_for(60s));
  ASSERT_TRUE(started.try_acquire_for(60s));
  release.release();
  // Both results wait on the main queue, the overtaken one first.
  ASSERT_TRUE(written.try_acquire_for(60s));
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return secondDone; }));
  EXPECT_TRUE(first.empty());
  EXPECT_FALSE(firstDone);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(second[0].url));
  EXPECT_EQ(f.wavsOf("m1"), std::set<std::string>{fs::path(second[0].url).filename().string()});
}

TEST(Resynthesis, DroppingTheProviderDoesNotWaitForARunningSynthesis) {
  ResynthFixture f;
  std::binary_semaphore started{0}, release{0};
  auto resynth = std::make_shared<ResynthProvider>(f.history, f.ring, [&](const std::string&, const std::string& out) {
    started.release();
    release.acquire();
    return selftest::playback_fixtures::writeHeaderOnlyWav(out);
  });
  bool done = false;
  resynth->resolveChunks(MessageRef{"m1", "s", MessageRef::Origin::history({})}, 1, [](std::int64_t) { return true; },
                         [](const AudioChunk&) {}, [&] { done = true; });
  ASSERT_TRUE(started.try_acquire_for(60s));
  // The synthesis stays held until the provider is gone: a provider that
  // waited for it would never let go.
  auto dropping = std::async(std::launch::async, [&] { resynth.reset(); });
  const bool dropped = dropping.wait_for(60s) == std::future_status::ready;
  release.release();
  ASSERT_TRUE(dropped) << "dropping the provider waited for the running synthesis";
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return done; }));
  EXPECT_TRUE(f.ring->cachedChunks("m1"));
}

TEST(Resynthesis, AnEngineThatFailsOrThrowsLeavesTheMessageCold) {
  ResynthFixture f;
  int calls = 0;
  ResynthProvider resynth(f.history, f.ring, [&](const std::string&, const std::string&) -> bool {
    if (++calls == 1) return false;
    throw std::runtime_error("engine gone");
  });
  for (int i = 0; i < 2; ++i) {
    bool done = false;
    int chunks = 0;
    resynth.resolveChunks(MessageRef{"m1", "s", MessageRef::Origin::history({})}, 1, [](std::int64_t) { return true; },
                          [&](const AudioChunk&) { ++chunks; }, [&] { done = true; });
    EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return done; }));
    EXPECT_EQ(chunks, 0);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(f.ring->cachedChunks("m1"));
}

}  // namespace
}  // namespace murla
