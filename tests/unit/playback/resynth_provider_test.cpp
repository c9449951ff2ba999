// Re-synthesis of a message whose audio left the ring: overtaken requests,
// dropped providers and failing engines.
#include "core/files.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/resynth_provider.h"
#include "playback/ring_cache.h"
#include "selftest/playback_suites_fixtures.h"
#include "speech/dormant/kokoro_engine.h"
#include "app/coordinator/transcript_pages.h"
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
