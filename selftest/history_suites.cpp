// Suites of the history of played audio: the timeline index, the ring and
// chain providers, re-synthesis of cold messages, and the ring's copies on
// disk.
#include "app/coordinator/transcript_pages.h"
#include "core/check_recorder.h"
#include "core/ids.h"
#include "platform/audio_output.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/message_history_queue.h"
#include "playback/resynth_provider.h"
#include "playback/ring_cache.h"
#include "playback/timeline_index.h"
#include "selftest/history_suites_fixtures.h"
#include "selftest/playback_suites_fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murla::selftest {

namespace fs = std::filesystem;
namespace hx = history_fixtures;

namespace {

// The error-code overload does not throw; a path that cannot be examined is reported as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every reference of the timeline suite: session "s", recorded live.
MessageRef ref(const std::string& id) { return MessageRef{id, "s", MessageRef::Origin::liveTail()}; }

// Keeps the order of refs, oldest first, so a comparison with an expected list also tests the
// ordering.
std::vector<std::string> idsOf(const TimelineIndex& index) {
  std::vector<std::string> ids;
  for (const auto& r : index.refs) ids.push_back(r.messageId);
  return ids;
}

// Counts back from the newest reference, which is 0. A missing one becomes a marker text that
// matches no id, so the check fails without reading an empty optional.
std::string backId(const TimelineIndex& index, std::int64_t back) {
  const auto r = index.ref(back);
  return r ? r->messageId : std::string("<nil>");
}

std::shared_ptr<HistoryPages> historyOver(const std::string& path) {
  return std::make_shared<app::TranscriptPages>(path, transcripts::HistorySource::ClaudeCode);
}

// Marks the message as coming from the transcript rather than the live tail. The time is just the
// present moment; no check here depends on it.
MessageRef coldRef(const std::string& id) {
  return MessageRef{id, "sess-1", MessageRef::Origin::history(std::chrono::system_clock::now())};
}

}  // namespace

// ---------------------------------------------------------------- timeline-index

int runTimelineIndexSelfTest(const std::string&) {
  const std::string tag = "[timeline-index]";
  Counts c;
  const auto check = Recorder::passFail(c, tag);

  // Three references are loaded out of a known total of 8. Back 0 to 2 are answered from them,
  // while back 3 is empty until an older page is added.
  TimelineIndex index{{ref("m3"), ref("m4"), ref("m5")}, 8};
  check("newest is back-0", backId(index, 0) == "m5");
  check("one back", backId(index, 1) == "m4");
  check("two back", backId(index, 2) == "m3");
  check("past hot tail is nil before paging", !index.ref(3));
  check("stable total preserved", index.totalKnown == 8);

  // The page comes newest first and overlaps the loaded tail. Only m2 and m1 are new; they go in
  // front in reversed order, giving m1 to m5, so positions counted from the newest do not shift.
  index.prependOlder({ref("m5"), ref("m4"), ref("m3"), ref("m2"), ref("m1")});
  const std::vector<std::string> expected = {"m1", "m2", "m3", "m4", "m5"};
  check("overlap deduped (no growth past the union)", index.refs.size() == 5);
  check("order stays oldest\u2192newest", idsOf(index) == expected);
  const auto ids = idsOf(index);
  check("no duplicate ids", std::set<std::string>(ids.begin(), ids.end()).size() == 5);
  check("boundary back-3 \u2192 m2", backId(index, 3) == "m2");
  check("boundary back-4 \u2192 m1 (oldest)", backId(index, 4) == "m1");
  // The total stays at 8 although only five references are held, so a position below the total can
  // still have no reference.
  check("back-5 nil (start of file)", !index.ref(5));
  check("total still stable after paging", index.totalKnown == 8);

  // A page holding nothing new must leave the list as it was, since overlapping pages are to be
  // expected.
  index.prependOlder({ref("m2"), ref("m1")});
  check("re-page is idempotent", idsOf(index) == expected);
  return finish(tag, c);
}

// ---------------------------------------------------------------- chunk-provider

int runChunkProviderSelfTest(const std::string&) {
  const std::string tag = "[chunk-provider]";
  Counts c;
  const auto check = Recorder::passFail(c, tag);
  const std::string live = hx::freshDir("cp-live-", true);
  auto chunk = [&](const std::string& id, int idx) { return hx::chunk(live, id, idx, "s1"); };
  // Every ring gets a fresh directory. The sizer reports 1000 bytes for each chunk whatever its
  // file holds, which makes the byte limits below exact.
  auto ring = [&](int maxMessages, std::int64_t maxBytes) {
    return std::make_shared<RingCacheProvider>(RingCacheConfig{maxMessages, maxBytes, hx::freshDir("cp-ring-", false)},
                                               hx::constantSizer());
  };

  auto A = ring(5, 50'000);
  check("cold message has no cached chunks", !A->cachedChunks("m1"));
  // The original is kept so that its path can be compared with the stored copy's: the ring must
  // hand back its own lasting file, not the live one.
  const AudioChunk original = chunk("m1", 0);
  const auto stored = A->store("m1", original);
  check("store returns the durable chunk", stored.has_value());
  check("stored chunk is non-ephemeral", stored && !stored->ephemeral);
  check("stored chunk points away from original", stored && stored->url != original.url);
  const auto afterOne = A->cachedChunks("m1");
  check("cachedChunks hit after store", afterOne && afterOne->size() == 1);
  check("totalBytes accounts the stored chunk", A->_selftestTotalBytes() == 1000);
  // A second chunk with the same id joins the existing message instead of opening a new entry, so
  // m1 remains one message with two chunks.
  A->store("m1", chunk("m1", 1));
  check("same id coalesces", A->_selftestHotMessageIds() == std::set<std::string>{"m1"});
  const auto afterTwo = A->cachedChunks("m1");
  check("cachedChunks grows to 2", afterTwo && afterTwo->size() == 2);

  // Five chunks come to 5000 bytes, far below the byte limit, so only the limit of three messages
  // can evict. e1 and e2 go, being the oldest.
  auto B = ring(3, 1'000'000);
  for (int i = 1; i <= 5; ++i) B->store("e" + std::to_string(i), chunk("e" + std::to_string(i), 0));
  check("count cap holds at 3", B->_selftestMessageIdOrder().size() == 3);
  check("oldest two evicted", B->_selftestHotMessageIds() == std::set<std::string>{"e3", "e4", "e5"});
  check("evicted message is cold", !B->cachedChunks("e1"));

  // Here the message limit is out of reach. Four chunks make 4000 bytes, over 3500; dropping b1
  // leaves 3000 and the newest stays.
  auto C = ring(100, 3'500);
  for (int i = 1; i <= 4; ++i) C->store("b" + std::to_string(i), chunk("b" + std::to_string(i), 0));
  check("bytes cap evicts under pressure", C->_selftestTotalBytes() <= 3'500);
  check("oldest evicted by bytes cap", !C->_selftestHotMessageIds().count("b1"));
  check("newest preserved by bytes cap", C->_selftestHotMessageIds().count("b4") == 1);

  // A single chunk of 1000 bytes already exceeds the limit of 1. The newest message is exempt from
  // eviction, otherwise a message larger than the limit could not be replayed at all.
  auto D = ring(1, 1);
  D->store("solo", chunk("solo", 0));
  check("protect-newest keeps the lone message", D->_selftestHotMessageIds() == std::set<std::string>{"solo"});

  const MessageRef R{"m1", "s1", MessageRef::Origin::liveTail()};
  std::vector<std::string> names;
  bool done = false;
  // The checks follow without running the main loop, so the ring has to emit its chunks and call
  // onDone before resolveChunks returns.
  A->resolveChunks(
      R, 1, [](std::int64_t) { return true; },
      [&](const AudioChunk& ch) { names.push_back(fs::path(ch.url).filename().string()); }, [&] { done = true; });
  check("resolveChunks replays both chunks", names.size() == 2);
  check("resolveChunks fires onDone", done);
  int count = 0;
  // The predicate says the request is no longer current. Even though m1 is held, none of its
  // chunks may be passed on.
  A->resolveChunks(
      R, 1, [](std::int64_t) { return false; }, [&](const AudioChunk&) { ++count; }, [] {});
  check("superseded resolve emits nothing", count == 0);
  bool ghostDone = false;
  // A message the ring does not hold still ends with onDone, so a caller waiting for the end is
  // not left hanging.
  A->resolveChunks(
      MessageRef{"ghost", "s1", MessageRef::Origin::liveTail()}, 1, [](std::int64_t) { return true; },
      [](const AudioChunk&) {}, [&] { ghostDone = true; });
  check("cold resolve fires onDone with no chunks", ghostDone);

  // The order, the byte count and the chunks have to be emptied together; a leftover byte count
  // would make later stores evict too early.
  A->clearAll();
  check("clearAll empties the order", A->_selftestMessageIdOrder().empty());
  check("clearAll zeroes bytes", A->_selftestTotalBytes() == 0);
  check("clearAll drops cached chunks", !A->cachedChunks("m1"));

  std::error_code ignored;
  fs::remove_all(live, ignored);
  return finish(tag, c);
}

// ---------------------------------------------------------------- resynth

int runResynthSelfTest(const std::string&) {
  const std::string tag = "[resynth]";
  Counts c;
  const auto check = Recorder::passFail(c, tag);
  auto newRing = [] {
    return std::make_shared<RingCacheProvider>(RingCacheConfig{20, 50'000'000, hx::freshDir("rs-ring-", false)},
                                               hx::constantSizer());
  };
  // Every section needs its transcript: without one the suite cannot go on.
  auto transcript = [&]() -> std::optional<hx::FixtureTranscript> {
    // A failure is entered as a failed check here, so a section can return through finish at once
    // and the suite still reports it.
    auto written = hx::writeFixtureTranscript(8);
    if (!written) check("fixture transcript written", false);
    return written;
  };
  auto storeHot = [](RingCacheProvider& ring, const hx::FixtureTranscript& tx, const std::string& live) {
    // Stores the three newest messages, uuid-6 to uuid-8 of eight. At least three ids are
    // required, because the unsigned subtraction would wrap around with fewer.
    for (std::size_t i = tx.ids.size() - 3; i < tx.ids.size(); ++i) ring.store(tx.ids[i], hx::makeLiveChunk(tx.ids[i], live));
  };

  // A: a cold message resolved through the chain.
  {
    const auto tx = transcript();
    if (!tx) return finish(tag, c);
    check("fixture has 8 ids", tx->ids.size() == 8);
    const std::string live = hx::freshDir("rs-live-", true);
    auto ring = newRing();
    storeHot(*ring, *tx, live);
    check("3 hot ids in ring", ring->_selftestHotMessageIds() == std::set<std::string>{"uuid-6", "uuid-7", "uuid-8"});

    int calls = 0;
    std::vector<std::string> texts;
    // The synthesis is replaced by a function that notes the text, writes a WAV without samples to
    // the path it was given and reports success.
    auto resynth = std::make_shared<ResynthProvider>(historyOver(tx->path), ring,
                                                     [&](const std::string& text, const std::string& out) {
                                                       ++calls;
                                                       texts.push_back(text);
                                                       playback_fixtures::writeHeaderOnlyWav(out);
                                                       return true;
                                                     });
    // The ring comes first, so a held message is answered from disk and the synthesis is reached
    // only when the ring has nothing.
    ChainProvider chain({ring, resynth});
    check("hot id cached via chain", chain.cachedChunks("uuid-8").has_value());
    check("cold id not cached before resynth", !chain.cachedChunks("uuid-1"));

    const MessageRef cold = coldRef("uuid-1");
    std::vector<AudioChunk> got;
    bool done = false;
    chain.resolveChunks(
        cold, 1, [](std::int64_t) { return true; }, [&](const AudioChunk& ch) { got.push_back(ch); },
        [&] { done = true; });
    // Re-synthesis finishes after resolveChunks has returned, so the main loop is run until onDone
    // arrives, for five seconds at most.
    hx::pump([&] { return done; }, 5.0);
    check("cold resolve fired onDone", done);
    check("stub synth called exactly once", calls == 1);
    // The reference holds no text; the body must have been read from the transcript by id.
    check("synth got the SessionHistory body", !texts.empty() && texts.front() == "message body number 1");
    check("cold resolve emitted one chunk", got.size() == 1);
    check("emitted chunk is non-ephemeral", got.size() == 1 && !got[0].ephemeral);
    // The emitted chunk must equal one that the ring holds. This shows that the synthesized file
    // was stored first and that its stored copy was handed out.
    const auto held = ring->_selftestRingChunks("uuid-1");
    check("emitted chunk lives under the ring dir",
          got.size() == 1 && std::find(held.begin(), held.end(), got[0]) != held.end());
    check("cold id now cached in the ring", chain.cachedChunks("uuid-1").has_value());

    std::vector<AudioChunk> again;
    bool doneAgain = false;
    // The first resolve left uuid-1 in the ring, so this one is served from there and the call
    // count stays at 1.
    chain.resolveChunks(
        cold, 2, [](std::int64_t) { return true; }, [&](const AudioChunk& ch) { again.push_back(ch); },
        [&] { doneAgain = true; });
    hx::pump([&] { return doneAgain; }, 5.0);
    check("2nd resolve is a cache hit (no extra synth)", calls == 1);
    check("2nd resolve replayed the cached chunk", again.size() == 1);
  }

  // B: a re-synthesis overtaken while it runs.
  {
    const auto tx = transcript();
    if (!tx) return finish(tag, c);
    const std::string live = hx::freshDir("rs-live-", true);
    auto ring = newRing();
    storeHot(*ring, *tx, live);
    // The synthesis runs on another thread while this one goes on, hence the atomic counter.
    std::atomic<int> calls{0};
    // The two semaphores hold the synthesis in the middle: it signals started, then waits for
    // release. It would block for good if it ran on the calling thread.
    std::counting_semaphore<8> started{0}, release{0};
    auto resynth = std::make_shared<ResynthProvider>(historyOver(tx->path), ring,
                                                     [&](const std::string&, const std::string& out) {
                                                       ++calls;
                                                       started.release();
                                                       release.acquire();
                                                       playback_fixtures::writeHeaderOnlyWav(out);
                                                       return true;
                                                     });
    auto generation = ResolveGeneration::create();
    // The generation matches the number passed to resolveChunks below, so the request is current
    // when it begins.
    generation->set(1);
    std::vector<AudioChunk> got;
    bool done = false;
    resynth->resolveChunks(
        coldRef("uuid-1"), 1, generation->checker(), [&](const AudioChunk& ch) { got.push_back(ch); },
        [&] { done = true; });
    // Waiting for the signal makes sure that the overtaking happens while the synthesis is
    // running, not before it starts.
    started.try_acquire_for(std::chrono::seconds(5));
    // Both the newer generation and the wipe must be in place before the synthesis is let go, so
    // that it finishes into a world that has moved on.
    generation->set(2);
    ring->clearAll();
    release.release();
    // That nothing arrives can only be judged after some time, so the main loop runs for a while
    // to give a late callback its chance.
    hx::pump({}, 0.4);
    check("slow synth ran once", calls == 1);
    check("superseded synth emitted nothing", got.empty());
    check("superseded synth did not fire onDone", !done);
    // Storing the finished audio would bring back an entry that clearAll had just dropped, so the
    // late result must be thrown away.
    check("wiped ring holds no chunk for the message", !ring->cachedChunks("uuid-1"));
    check("wiped ring is empty after mid-synth clear", ring->_selftestHotMessageIds().empty());
  }

  // C: the history queue walking back from ring-held messages into the transcript.
  {
    const auto tx = transcript();
    if (!tx) return finish(tag, c);
    const std::string live = hx::freshDir("rs-live-", true);
    auto queue = MessageHistoryQueue::create(RingCacheConfig{20, 50'000'000, hx::freshDir("rs-ring-", false)},
                                             hx::constantSizer());
    // The way to open transcripts is set before setSession names one, so that the queue can read
    // its pages.
    queue->openPages = app::TranscriptPages::open;
    for (std::size_t i = tx->ids.size() - 3; i < tx->ids.size(); ++i) {
      // The three messages recorded live are also the newest three in the transcript, so the two
      // sources overlap and have to be merged by id.
      queue->recordLive(hx::makeLiveChunk(tx->ids[i], live));
    }
    queue->setSession(tx->path, transcripts::HistorySource::ClaudeCode);
    // The total from the transcript may arrive after setSession returns; stepping back before that
    // could report a smaller one.
    hx::pump([&] { return queue->_selftestTotalKnown() == 8; }, 5.0);
    check("totalKnown stabilizes at 8", queue->_selftestTotalKnown() == 8);
    check("cursor still live after setSession", queue->state().cursor == MessageHistoryQueueState::Cursor::live());
    std::vector<std::string> visited;
    // uuid-8 is the live message, so the first step lands on uuid-7. The ring covers uuid-7 and
    // uuid-6; uuid-5 and uuid-4 come from the transcript. A step without a reference would shorten
    // the list and fail the comparison.
    for (int i = 0; i < 4; ++i) {
      queue->goToPreviousMessage();
      if (auto r = queue->currentMessageRef()) visited.push_back(r->messageId);
    }
    check("scrubbed back 4 distinct messages (hot\u2192cold boundary)",
          visited == std::vector<std::string>{"uuid-7", "uuid-6", "uuid-5", "uuid-4"});
    check("no repeat across hot/history boundary", std::set<std::string>(visited.begin(), visited.end()).size() == visited.size());
    check("history index 4 reports stable total 8", queue->state().cursor == MessageHistoryQueueState::Cursor::history(4, 8));
    // The cursor now stands on uuid-4, which was not recorded live, so its origin must be the
    // transcript.
    const auto current = queue->currentMessageRef();
    check("cold ref carries history origin", current && current->origin.isHistory());
  }
  return finish(tag, c);
}

// ---------------------------------------------------------------- ring files

int runHistoryRingFileSelfTest(const std::string&) {
  const std::string tag = "[history-ring-file]";
  Counts c;
  const auto check = Recorder::passFail(c, tag);
  auto writeLiveWav = [] {
    // A fresh id in the name keeps each source file apart from those of other calls, so a test can
    // delete one without affecting the rest.
    const std::string path = platform::tempDir() + "live-" + ids::uuid() + ".wav";
    playback_fixtures::writeHeaderOnlyWav(path);
    return path;
  };
  auto liveChunk = [](const std::string& id, const std::string& url) { return hx::labelledChunk(url, id, "sess", "c0"); };

  const std::string ringA = hx::freshDir("ring-test-", false);
  // No sizer is passed, unlike in the eviction part below, so this queue uses its default. The
  // byte limit is 200 times 1024 times 1024.
  auto A = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, ringA});
  const std::string source = writeLiveWav();
  A->recordLive(liveChunk("m1", source));
  const auto held = A->_selftestRingChunks("m1");
  check("ring has m1 chunk", held.size() == 1);
  if (!held.empty()) {
    const AudioChunk& R = held.front();
    check("ring chunk non-ephemeral", !R.ephemeral);
    check("ring chunk points into ring dir", startsWith(R.url, ringA));
    check("ring chunk is not original path", R.url != source);
    check("ring copy exists on disk", exists(R.url));
    std::error_code ignored;
    // Deleting the source shows that the ring's file stands on its own; a mere link to the path
    // would no longer open.
    fs::remove(source, ignored);
    check("original removed", !exists(source));
    check("ring copy openable after original deleted", platform::AudioOutput::open(R.url) != nullptr);
  }

  // One byte per chunk keeps the byte limit out of play, so recording c as the third message is
  // what evicts a.
  auto B = MessageHistoryQueue::create(RingCacheConfig{2, 209'715'200, hx::freshDir("ring-evict-", false)},
                                       hx::constantSizer(1));
  B->recordLive(liveChunk("a", writeLiveWav()));
  // The chunks are taken down before the eviction, because afterwards the ring no longer lists a
  // and the path of its file could not be looked up.
  const auto aChunks = B->_selftestRingChunks("a");
  B->recordLive(liveChunk("b", writeLiveWav()));
  B->recordLive(liveChunk("c", writeLiveWav()));
  check("a evicted from ring", !B->_selftestHotMessageIds().count("a"));
  // There is no waiting here: the file of an evicted message must be gone by the time recordLive
  // returns.
  if (!aChunks.empty()) check("evicted ring file deleted", !exists(aChunks.front().url));
  // Noted before the wipe for the same reason as with a.
  const auto bChunks = B->_selftestRingChunks("b");
  B->clearAll();
  check("clearAll cleared in-memory ring", B->_selftestRingChunks("b").empty());
  if (!bChunks.empty()) {
    // clearAll may remove files in the background, so the check waits up to one second, in 100
    // steps of 10 ms. Sleeping does not run the main loop, so the removal must not depend on it.
    for (int i = 0; i < 100 && exists(bChunks.front().url); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    check("clearAll removed ring file", !exists(bChunks.front().url));
  }

  std::error_code ignored;
  fs::remove_all(ringA, ignored);
  return finish(tag, c);
}

// Follows one message through its life: recorded, its live file deleted as after playback, then
// opened again from the ring's copy.
int runRingReplayE2eSelfTest(const std::string&) {
  const std::string tag = "[ring-replay-e2e]";
  Counts c;
  const auto check = Recorder::passFail(c, tag);
  const std::string ringDir = hx::freshDir("ring-e2e-", false);
  auto queue = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, ringDir});
  const AudioChunk chunk = hx::labelledChunk(platform::tempDir() + "e2e-" + ids::uuid() + ".wav", "msg-e2e", "sess", "hello");
  // The file has to exist before recordLive, which makes the ring's copy from it.
  playback_fixtures::writeHeaderOnlyWav(chunk.url);
  queue->recordLive(chunk);

  auto audio = AudioQueue::create();
  // The deletion comes after the recording; in the other order there would be nothing left to
  // copy.
  AudioQueue::deleteIfEphemeral(chunk);
  check("ephemeral original deleted", !exists(chunk.url));
  const auto held = queue->_selftestRingChunks("msg-e2e");
  // Without a held chunk there is nothing to open, and front() on an empty vector is undefined, so
  // the suite reports failure right here.
  if (held.empty()) {
    writeStderrLine(tag + " FAIL no ring chunk recorded");
    return 1;
  }
  const AudioChunk& R = held.front();
  check("ring chunk non-ephemeral", !R.ephemeral);
  const auto player = platform::AudioOutput::open(R.url);
  check("AVAudioPlayer constructs from ring copy", player != nullptr);
  // A WAV that has only a header carries no samples, so a duration of zero is accepted. The null
  // test comes first because opening may have failed.
  check("ring copy duration >= 0", player && player->duration() >= 0);

  std::error_code ignored;
  fs::remove_all(ringDir, ignored);
  return finish(tag, c);
}

}  // namespace murla::selftest
