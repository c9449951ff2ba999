// The history ring and re-synthesis at their edges: message ids that are no
// safe folder name, links where a folder should be, the background removal
// racing a new store, eviction when two ids share a folder, and re-synthesis
// requests overtaken from another thread or by a newer request for the same
// message.
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/ring_cache.h"
#include "selftest/playback_suites_fixtures.h"
#include "playback/resynth_provider.h"
#include "speech/dormant/kokoro_engine.h"
#include "app/coordinator/transcript_pages.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AudioChunk wavChunk(const std::string& folder, const std::string& messageId) {
  AudioChunk c;
  c.url = folder + "/src-" + ids::uuid() + ".wav";
  selftest::playback_fixtures::writeHeaderOnlyWav(c.url);
  c.text = "text";
  c.sessionId = "s";
  c.messageId = messageId;
  return c;
}

bool hasTrash(const std::string& ringDir) {
  for (const auto& name : test_support::namesIn(ringDir)) {
    if (name.rfind(RingCacheProvider::kTrashPrefix, 0) == 0) return true;
  }
  return false;
}

// Holds every thread of the shared background queue until released, so
// that work queued meanwhile runs only afterwards.
class BackgroundHold {
 public:
  BackgroundHold() : threads_(platform::WorkerQueue::shared().maxThreads()) {
    // One at a time: a thread is added only when no idle one is left to
    // take the next task.
    for (int i = 0; i < threads_; ++i) {
      platform::WorkerQueue::shared().async([gates = gates_] {
        gates->started.release();
        gates->open.acquire();
      });
      gates_->started.acquire();
    }
  }
  ~BackgroundHold() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    gates_->open.release(threads_);
  }
  // Returns once everything queued on the shared background queue before
  // the call has finished: holding every thread at once means none is still
  // busy with earlier work.
  static void drain() { BackgroundHold barrier; }

 private:
  // Shared with the held tasks, which may wake after the hold is gone.
  struct Gates {
    std::counting_semaphore<64> started{0};
    std::counting_semaphore<64> open{0};
  };
  int threads_;
  bool released_ = false;
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
};

// ---------------------------------------------------------------- folder names

TEST(HistoryRingNames, OrdinaryIdsKeepTheirNameWithSlashesAsUnderscores) {
  const std::pair<std::string, std::string> cases[] = {
      {"uuid-1", "uuid-1"},
      {"msg_01ABC", "msg_01ABC"},
      {"a/b", "a_b"},
      {"/", "_"},
      {"a b\tc", "a b\tc"},
      {"anon-chunk.wav", "anon-chunk.wav"},
      {std::string(NAME_MAX, 'x'), std::string(NAME_MAX, 'x')},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(RingCacheProvider::folderName(id), name) << id;
}

// Each id that gives no safe single name, in a ring whose parent holds a
// file of its own: storing, evicting and clearing stay inside the ring.
TEST(HistoryRingNames, UnsafeIdsNeverReachOutsideTheRing) {
  const std::vector<std::string> unsafe = {
      "", ".", "..", "./", "...", ".hidden", std::string("a\0b", 3), std::string(1, '\0'),
      std::string(NAME_MAX + 1, 'y'), std::string(300, '/'), ".." + std::string(300, 'z'), "../up",
  };
  std::set<std::string> names;
  for (const auto& id : unsafe) {
    SCOPED_TRACE(testing::Message() << "id of " << id.size() << " bytes: " << json::compact(Json(text::replacingInvalidUtf8(id))).value_or(""));
    const std::string name = RingCacheProvider::folderName(id);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_LE(name.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(name.rfind(RingCacheProvider::kHashedPrefix, 0), 0u);
    names.insert(name);

    const std::string root = test_support::scratchDir("ring-names-");
    const std::string ringDir = root + "/history-ring";
    files::writeAtomically(root + "/sentinel", "keep");
    files::writeAtomically(root + "/history-ring.keep", "keep");
    const std::string live = test_support::scratchDir("ring-live-");
    RingCacheProvider ring(RingCacheConfig{1, 1'000'000, ringDir});

    const auto copy = ring.store(id, wavChunk(live, id));
    ASSERT_TRUE(copy);
    EXPECT_EQ(fs::path(copy->url).parent_path().string(), ringDir + "/" + name);
    EXPECT_EQ(fs::weakly_canonical(fs::path(copy->url).parent_path()).parent_path(), fs::weakly_canonical(ringDir));
    EXPECT_TRUE(fs::is_regular_file(copy->url));

    ring.store("next", wavChunk(live, "next"));  // evicts the unsafe one
    EXPECT_FALSE(ring.cachedChunks(id));
    EXPECT_FALSE(fs::exists(copy->url));
    EXPECT_TRUE(fs::is_directory(ringDir));
    ring.clearAll();
    BackgroundHold::drain();
    EXPECT_TRUE(test_support::namesIn(ringDir).empty());
    EXPECT_EQ(test_support::namesIn(root), (std::set<std::string>{"history-ring", "history-ring.keep", "sentinel"}));
    EXPECT_EQ(files::read(root + "/sentinel").value_or(""), "keep");
  }
  EXPECT_EQ(names.size(), unsafe.size()) << "two unsafe ids share a folder";
}

TEST(HistoryRingNames, ResynthesisOfAnUnsafeIdWritesInsideTheRing) {
  const std::string root = test_support::scratchDir("ring-resynth-names-");
  const std::string ringDir = root + "/history-ring";
  const std::vector<std::string> ids = {"..", ".", "../../escape", "x/../../y"};
  std::string transcript;
  for (const auto& id : ids) transcript += test_support::claudeLine(id, "text of " + id);
  files::writeAtomically(root + "/session.jsonl", transcript);
  auto ring = std::make_shared<RingCacheProvider>(RingCacheConfig{20, 1'000'000, ringDir});
  std::vector<std::string> outputs;
  auto history = std::make_shared<app::TranscriptPages>(root + "/session.jsonl", transcripts::HistorySource::ClaudeCode);
  ResynthProvider resynth(history, ring, [&](const std::string&, const std::string& out) {
    outputs.push_back(out);
    return selftest::playback_fixtures::writeHeaderOnlyWav(out);
  });
  for (const auto& id : ids) {
    bool done = false;
    std::vector<AudioChunk> got;
    resynth.resolveChunks(MessageRef{id, "s", MessageRef::Origin::history({})}, 1, [](std::int64_t) { return true; },
                          [&](const AudioChunk& c) { got.push_back(c); }, [&] { done = true; });
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return done; })) << id;
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(fs::path(got[0].url).parent_path().string(), ringDir + "/" + RingCacheProvider::folderName(id));
  }
  ASSERT_EQ(outputs.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(fs::path(outputs[i]).parent_path().string(), ringDir + "/" + RingCacheProvider::folderName(ids[i]));
  }
  EXPECT_EQ(test_support::namesIn(root), (std::set<std::string>{"history-ring", "session.jsonl"}));
}

TEST(HistoryRingNames, ALinkInPlaceOfTheMessageFolderIsNotFollowed) {
  const std::string root = test_support::scratchDir("ring-link-");
  const std::string ringDir = root + "/history-ring";
  const std::string outside = test_support::scratchDir("ring-outside-");
  RingCacheProvider ring(RingCacheConfig{20, 1'000'000, ringDir});
  ASSERT_EQ(::symlink(outside.c_str(), (ringDir + "/m1").c_str()), 0);
  EXPECT_FALSE(ring.store("m1", wavChunk(test_support::scratchDir("ring-live-"), "m1")));
  EXPECT_TRUE(test_support::namesIn(outside).empty());
  EXPECT_FALSE(ring.cachedChunks("m1"));
}

TEST(HistoryRingCopies, APipeOrAFolderAsTheChunkFileFailsAtOnce) {
  const std::string live = test_support::scratchDir("ring-live-");
  RingCacheProvider ring(RingCacheConfig{20, 1'000'000, test_support::scratchDir("ring-") + "/history-ring"});
  ASSERT_EQ(::mkfifo((live + "/pipe").c_str(), 0600), 0);
  AudioChunk pipe = wavChunk(live, "p");
  pipe.url = live + "/pipe";
  // Stored on the main queue, where the ring is used. Opening the pipe to
  // read it would wait for a writer for ever: should the store still be
  // inside after a minute, the watchdog opens the other end so it can end.
  std::binary_semaphore stored{0};
  std::atomic<bool> released{false};
  std::thread watchdog([&] {
    if (stored.try_acquire_for(60s)) return;
    released = true;
    ::close(::open((live + "/pipe").c_str(), O_WRONLY | O_NONBLOCK));
  });
  const auto kept = ring.store("p", pipe);
  stored.release();
  watchdog.join();
  ASSERT_FALSE(released.load()) << "storing a pipe waited for a writer";
  EXPECT_FALSE(kept);
  AudioChunk folder = wavChunk(live, "f");
  folder.url = live;
  EXPECT_FALSE(ring.store("f", folder));
  EXPECT_TRUE(ring._selftestHotMessageIds().empty());
}

// ---------------------------------------------------------------- removal and eviction

TEST(HistoryRingRemoval, AMessageStoredAgainBeforeTheBackgroundRemovalKeepsItsCopy) {
  const std::string ringDir = test_support::scratchDir("ring-race-") + "/history-ring";
  const std::string live = test_support::scratchDir("ring-live-");
  RingCacheProvider ring(RingCacheConfig{20, 1'000'000, ringDir});
  const auto before = ring.store("m1", wavChunk(live, "m1"));
  ASSERT_TRUE(before);
  std::optional<AudioChunk> after;
  {
    BackgroundHold hold;  // the removal queued by clearAll waits until the store is done
    ring.clearAll();
    after = ring.store("m1", wavChunk(live, "m1"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->url, ringDir + "/m1/1.wav");
  }
  BackgroundHold::drain();
  EXPECT_FALSE(hasTrash(ringDir));
  EXPECT_TRUE(fs::is_regular_file(after->url)) << "the new copy went with the old folder";
  EXPECT_EQ(test_support::namesIn(ringDir), std::set<std::string>{"m1"});
  EXPECT_EQ(test_support::namesIn(ringDir + "/m1"), std::set<std::string>{"1.wav"});
}

TEST(HistoryRingRemoval, ANewRingEmptiesTheFolderTheSameWay) {
  const std::string ringDir = test_support::scratchDir("ring-start-") + "/history-ring";
  const std::string live = test_support::scratchDir("ring-live-");
  fs::create_directories(ringDir + "/m1");
  files::writeAtomically(ringDir + "/m1/1.wav", "old");
  files::writeAtomically(ringDir + "/.hidden", "old");
  std::optional<AudioChunk> copy;
  {
    BackgroundHold hold;
    RingCacheProvider ring(RingCacheConfig{20, 1'000'000, ringDir});
    copy = ring.store("m1", wavChunk(live, "m1"));
    ASSERT_TRUE(copy);
  }
  BackgroundHold::drain();
  EXPECT_EQ(test_support::namesIn(ringDir), std::set<std::string>{"m1"});
  EXPECT_EQ(files::read(copy->url).value_or(""), *speech::KokoroEngine::wavHeader(0, speech::KokoroEngine::sampleRate));
}

TEST(HistoryRingEviction, EvictingOneOfTwoIdsSharingAFolderKeepsTheOthersCopies) {
  const std::string ringDir = test_support::scratchDir("ring-shared-") + "/history-ring";
  const std::string live = test_support::scratchDir("ring-live-");
  RingCacheProvider ring(RingCacheConfig{2, 1'000'000, ringDir});
  const auto slash = ring.store("a/b", wavChunk(live, "a/b"));
  const auto underscore = ring.store("a_b", wavChunk(live, "a_b"));
  ASSERT_TRUE(slash && underscore);
  ASSERT_EQ(fs::path(slash->url).parent_path(), fs::path(underscore->url).parent_path());
  EXPECT_TRUE(ring.holds("a/b") && ring.holds("a_b"));
  ring.store("c", wavChunk(live, "c"));  // evicts "a/b"
  EXPECT_FALSE(ring.cachedChunks("a/b"));
  EXPECT_FALSE(ring.holds("a/b"));
  EXPECT_TRUE(ring.holds("a_b")) << "the other id of the folder is still held";
  EXPECT_FALSE(fs::exists(slash->url));
  ASSERT_TRUE(ring.cachedChunks("a_b"));
  EXPECT_TRUE(fs::is_regular_file(underscore->url));
  ring.store("d", wavChunk(live, "d"));  // evicts "a_b": now the folder goes
  EXPECT_FALSE(fs::exists(fs::path(underscore->url).parent_path()));
  ring.clearAll();
  EXPECT_FALSE(ring.holds("c") || ring.holds("d"));
}

TEST(HistoryRingEviction, LimitsHoldOnDiskAndSpareTheMessageJustAppended) {
  const std::string ringDir = test_support::scratchDir("ring-limits-") + "/history-ring";
  const std::string live = test_support::scratchDir("ring-live-");
  RingCacheProvider ring(RingCacheConfig{20, 1'000'000, ringDir});
  for (int i = 0; i < 30; ++i) {
    for (int k = 0; k < 2; ++k) ring.store("m" + std::to_string(i), wavChunk(live, "m" + std::to_string(i)));
  }
  EXPECT_EQ(test_support::namesIn(ringDir).size(), 20u);
  EXPECT_EQ(ring._selftestMessageIdOrder().front(), "m10");
  EXPECT_EQ(ring._selftestTotalBytes(), 20 * 2 * 44);

  // Byte limit: measured sizes, applied only while two or more are held.
  RingCacheProvider small(RingCacheConfig{20, 100, test_support::scratchDir("ring-bytes-") + "/history-ring"});
  small.store("x", wavChunk(live, "x"));
  small.store("x", wavChunk(live, "x"));
  small.store("x", wavChunk(live, "x"));  // 132 bytes, alone: stays
  EXPECT_EQ(small._selftestHotMessageIds(), std::set<std::string>{"x"});
  small.store("y", wavChunk(live, "y"));  // 176 bytes with two held: x goes, never y
  EXPECT_EQ(small._selftestHotMessageIds(), std::set<std::string>{"y"});
  EXPECT_EQ(small._selftestTotalBytes(), 44);
}

}  // namespace
}  // namespace murla
