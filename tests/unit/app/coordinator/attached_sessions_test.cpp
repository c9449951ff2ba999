// The attached sessions (attached_sessions.cpp) as the coordinator drives
// them: attach refusals that leave everything as it was and say why, the
// narration's seed, the caption status while the voice warms, the tailers'
// offsets, a detach's unheard chunks, the ring's copy of a narrated chunk,
// the sessions put back into a reset state file, an attach while the file is
// refused or its lock held by others, and the branch a socket attach gets
// from its transcript.
#include "app/coordinator/state_file.h"
#include "captions/caption_window.h"
#include "core/json.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/ring_cache.h"
#include "ports/menu.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

using namespace coordinator_harness;

TEST(CoordinatorAttach, RefusedRequestsWriteNothingStartNothingAndSayWhy) {
  const std::string goodCwd = "/work/proj";
  const std::string goodId = "0123abcd-aaaa-bbbb-cccc-000000000001";
  writeFile(claudeTranscript(goodCwd, goodId), "{}\n");
  // A file outside the projects folder that a crafted id or folder would reach.
  writeFile(home() + "/.claude/secret.jsonl", "{}\n");
  writeFile(home() + "/fifo-dir/placeholder", "");
  const std::string fifo = home() + "/fifo-dir/pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = home() + "/fifo-dir";

  struct Case {
    const char* why;
    AttachRequest request;
    const char* logged;
  };
  const Case cases[] = {
      {"empty id", {"", goodCwd, "", "claude-code", "", ""}, "attach: empty session id"},
      {"id climbing out", {"../../secret", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id with a slash", {"a/b", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id of dots", {"..", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id with a newline", {"abc\ndef", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id with NUL", {std::string("abc\0def", 7), goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id far too long", {std::string(300, 'a'), goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id that is no UTF-8", {"abc\xff", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"cwd with ..", {goodId, "/work/../..", "", "claude-code", "", ""}, "attach: invalid cwd"},
      {"cwd relative", {goodId, "work/proj", "", "claude-code", "", ""}, "attach: invalid cwd"},
      // Paths the state file cannot keep: the refusal says why.
      {"cwd with a control character", {goodId, "/work/\x01proj", "", "claude-code", "", ""},
       "attach: invalid cwd, it holds a control character (a line break, say)"},
      {"cwd with NUL", {goodId, std::string("/work/proj\0/x", 13), "", "claude-code", "", ""},
       "attach: invalid cwd, it holds a control character (a line break, say)"},
      {"cwd with a line break", {goodId, "/home/we\nird/proj", "", "claude-code", "", ""},
       "attach: invalid cwd, it holds a control character (a line break, say)"},
      {"cwd that is no UTF-8", {goodId, "/home/caf\xe9/proj", "", "claude-code", "", ""},
       "attach: invalid cwd, it is not UTF-8 text"},
      {"transcript with a line break", {goodId, "", "/home/we\nird/x.jsonl", "codex", "", ""},
       "attach: transcript path holds a control character (a line break, say)"},
      {"transcript that is no UTF-8", {goodId, "", "/home/caf\xe9/x.jsonl", "codex", "", ""},
       "attach: transcript path is not UTF-8 text"},
      {"unknown source", {goodId, goodCwd, "", "claude_code", "", ""}, "attach: unknown source"},
      {"nothing to derive from", {goodId, "", "", "codex", "", ""}, "attach: no transcript and no cwd"},
      {"transcript missing", {goodId, "/work/other", "", "claude-code", "", ""}, "attach: transcript missing on disk"},
      {"relative transcript", {goodId, "", "proj/x.jsonl", "codex", "", ""}, "attach: transcript path must be absolute"},
      {"transcript is a pipe", {goodId, "", fifo, "codex", "", ""}, "attach: transcript is not a regular file"},
      {"transcript is a folder", {goodId, "", folder, "codex", "", ""}, "attach: transcript is not a regular file"},
      {"OpenCode transcript is a file", {goodId, "", folder + "/placeholder", "opencode", "", ""},
       "attach: transcript is not a folder"},
  };

  Harness h;
  auto co = h.make();
  const std::string before = R"({"captions": false, "keep": "me", "sessions": []})";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    writeFile(ServiceState::path(), before);
    const auto logBefore = logText().size();
    const auto status = co->captions().status();
    co->attachSessionLocal(k.request.id, k.request.cwd, k.request.transcript, k.request.source, "", "");
    EXPECT_EQ(readFile(ServiceState::path()), before);
    EXPECT_EQ(co->activeNativeTailerCount(), 0u);
    EXPECT_EQ(*h.started, 0);
    EXPECT_EQ(co->captions().status(), status);
    EXPECT_FALSE(co->captions().isVisible());
    const std::string added = logText().substr(logBefore);
    EXPECT_NE(added.find(k.logged), std::string::npos) << added;
  }
}

// The attach reads nothing of the transcript for the message it narrates: it
// hands the narration a lookup (run off the main queue), which gives the
// newest message written before the cursor the narration starts from.
TEST(CoordinatorAttach, TheSeedIsLeftToTheNarrationToFindBeforeItsStartCursor) {
  struct Capturing : NarrationHandle {
    std::shared_ptr<transcripts::PrimedLookup> lookup;
    void start(transcripts::PrimedLookup primed) override { *lookup = std::move(primed); }
    void stop() override {}
  };
  auto lookup = std::make_shared<transcripts::PrimedLookup>();
  CoordinatorParts parts = testParts();
  parts.narration = [lookup](NarrationArgs) -> std::unique_ptr<NarrationHandle> {
    auto n = std::make_unique<Capturing>();
    n->lookup = lookup;
    return n;
  };
  parts.spawnDisabled = [] { return true; };
  auto co = testCoordinator(std::move(parts), "seed.sock");
  auto line = [](const std::string& id) {
    return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":"Reply )" + id +
           R"(, long enough to be spoken."}]}})" + "\n";
  };
  const std::string transcript = claudeTranscript("/work/seed", "seed-1");
  writeFile(transcript, line("u-old"));
  const auto atAttach = static_cast<std::int64_t>(fs::file_size(transcript));
  co->attachSessionLocal("seed-1", "/work/seed", "", "claude-code", "", "");
  ASSERT_TRUE(*lookup);

  std::ofstream(transcript, std::ios::app) << line("u-new");
  const auto seed = (*lookup)(transcripts::TailOffset::byte(atAttach));
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->messageId, "u-old");
  EXPECT_EQ(seed->text, "Reply u-old, long enough to be spoken.");
  EXPECT_EQ(seed->chunksHeard, 0);
  const auto later = (*lookup)(transcripts::TailOffset::byte(static_cast<std::int64_t>(fs::file_size(transcript))));
  EXPECT_EQ(later ? later->messageId : "", "u-new");
}

TEST(CoordinatorAttach, WithSpawningDisabledTheStatusDoesNotStayOnWarmingUp) {
  Harness h;
  h.spawnDisabled = true;
  auto co = h.make();
  writeFile(claudeTranscript("/p", "s1"), "");
  co->attachSessionLocal("s1", "/p", "", "claude-code", "", "");
  EXPECT_EQ(co->captions().status(), NarrationStatus::idle());
  EXPECT_EQ(*h.started, 1);
}

// The worker's start-up blocks off the main queue; the status moves on once
// it is over, whether the worker came up or not.
TEST(CoordinatorAttach, WarmingLastsUntilTheWorkerStartUpEnds) {
  struct GatedWorker : speech::SpeechWorker {
    std::binary_semaphore gate{0};
    std::atomic<int> stops{0};
    bool startAndWaitReady() override {
      gate.acquire();
      return false;
    }
    bool readyNow() const override { return false; }
    bool synthCombinedToFile(const std::string&, const std::string&, double, const std::string&,
                             std::string*) override {
      return false;
    }
    void stop() override { ++stops; }
  };
  auto worker = std::make_shared<GatedWorker>();
  Harness h;
  h.spawnDisabled = false;
  h.worker = worker;
  auto co = h.make();
  writeFile(claudeTranscript("/p", "s2"), "");
  co->attachSessionLocal("s2", "/p", "", "claude-code", "", "");
  EXPECT_EQ(co->captions().status(), NarrationStatus::warming());
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(co->captions().status(), NarrationStatus::warming());
  worker->gate.release();
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] {
    return co->captions().status() == NarrationStatus::idle();
  }));
  // The last detach stops the worker.
  co->detachSessionLocal("s2");
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return worker->stops.load() == 1; }));
}

TEST(CoordinatorOffsets, AnUnchangedOffsetIsNotWrittenAgain) {
  Harness h;
  auto co = h.make();
  writeFile(claudeTranscript("/p", "s3"), "{}\n");
  co->attachSessionLocal("s3", "/p", "", "claude-code", "", "");
  auto offsetOf = [] {
    const Json obj = stateObject();
    const Json* sessions = json::getArray(obj, "sessions");
    return sessions && !sessions->empty() ? json::getInteger((*sessions)[0], "offset").value_or(-1) : -1;
  };
  // The attach's entry goes to the file on the writer's queue.
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 3);

  co->persistTailOffset("s3", transcripts::TailOffset::byte(40));
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 40);

  // Changed behind the service's back: the same offset again writes nothing.
  ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["sessions"][0]["offset"] = 7; });
  for (int i = 0; i < 5; ++i) co->persistTailOffset("s3", transcripts::TailOffset::byte(40));
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 7);

  co->persistTailOffset("s3", transcripts::TailOffset::byte(41));
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 41);
}

std::string chunkFile(const std::string& name) {
  const std::string path = platform::tempDir() + name;
  writeFile(path, "RIFF");
  return path;
}

// Detaching stops the session's synthesis and deletes what it made that
// nobody heard: the chunks waiting in the queue, and any that come back from
// the synthesis afterwards.
TEST(CoordinatorDetach, ChunksNotPlayedYetAreDeletedWithTheSession) {
  auto captured = std::make_shared<std::vector<NarrationArgs>>();
  CoordinatorParts parts = testParts();
  parts.narration = [captured](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
    captured->push_back(args);
    auto n = std::make_unique<CountingNarration>();
    n->started = std::make_shared<std::atomic<int>>(0);
    n->stopped = std::make_shared<std::atomic<int>>(0);
    return n;
  };
  parts.spawnDisabled = [] { return true; };
  auto co = testCoordinator(std::move(parts), "detach.sock");
  const std::string id = "de7ac400-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/home/u/d", id), "{}\n");
  co->attachSessionLocal(id, "/home/u/d", "", "claude-code", "", "");
  ASSERT_EQ(captured->size(), 1u);
  const NarrationArgs& args = captured->front();
  ASSERT_TRUE(args.backlog);

  co->queue()->setPaused(true);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(chunkFile("detach-" + std::to_string(i) + ".wav"));
    args.enqueue(AudioChunk{files.back(), "t", "Claude", "TTS", "", id, "m", true});
  }
  EXPECT_EQ(args.backlog->waiting(), co->queue()->queuedCount());
  co->detachSessionLocal(id);
  EXPECT_EQ(co->queue()->queuedCount(), 0);
  EXPECT_EQ(args.backlog->waiting(), 0);
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_FALSE(fs::exists(files[i])) << files[i];

  const std::string late = chunkFile("detach-late.wav");
  args.enqueue(AudioChunk{late, "t", "Claude", "TTS", "", id, "m2", true});
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(co->queue()->queuedCount(), 0);
  co->queue()->clear();
}

// A narrated chunk reaches the history ring, once it starts playing, as a
// copy made before the chunk is posted to the main queue (on the
// narration's own queue): the main queue only renames it into place, however
// many megabytes a chunk of a long reply is. A copy whose chunk comes back after its session was detached is
// removed, not left in the ring's folder.
TEST(CoordinatorNarration, TheRingsCopyOfANarratedChunkIsMadeBeforeTheMainQueueGetsIt) {
  auto captured = std::make_shared<NarrationArgs>();
  Harness h;
  h.configure = [captured, &h](CoordinatorParts& parts) {
    parts.narration = [captured, s = h.started, t = h.stopped](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
      *captured = std::move(args);
      auto n = std::make_unique<CountingNarration>();
      n->started = s;
      n->stopped = t;
      return n;
    };
  };
  auto co = h.make();
  const std::string id = "c0b1e500-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/work/ring", id), "{}\n");
  co->attachSessionLocal(id, "/work/ring", "", "claude-code", "", "");
  ASSERT_TRUE(captured->beforeRecord);
  ASSERT_TRUE(captured->recordLive);
  const auto ring = co->messageHistoryQueue()->ring();
  auto incoming = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(ring->ringDirPath()))
      n += e.path().filename().string().rfind(".incoming-", 0) == 0 ? 1 : 0;
    return n;
  };
  auto narrated = [&](const std::string& messageId) {
    AudioChunk chunk{wavFile(messageId + ".wav", 96000), "spoken", "Claude", "TTS", "", id, messageId, true};
    std::thread([&] { captured->beforeRecord(chunk); }).join();
    return chunk;
  };

  const AudioChunk chunk = narrated("n-1");
  const auto bytes = fs::file_size(chunk.url);
  fs::remove(chunk.url);  // the main queue has nothing left to copy from
  captured->recordLive(chunk);
  EXPECT_FALSE(ring->cachedChunks("n-1")) << "in the history once it is heard, not before";
  co->sessions().chunkStarted(chunk);  // as the player tells it starts
  const auto kept = ring->cachedChunks("n-1");
  ASSERT_TRUE(kept) << "the copy was not made before the chunk reached the main queue";
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(fs::file_size(kept->front().url), bytes);
  EXPECT_EQ(incoming(), 0);

  const AudioChunk late = narrated("n-2");
  EXPECT_EQ(incoming(), 1);
  co->detachSessionLocal(id);
  captured->recordLive(late);
  EXPECT_FALSE(ring->cachedChunks("n-2"));
  EXPECT_EQ(incoming(), 0);
}

// A state file replaced by garbage is reset, and the sessions the service
// narrates are written back with it: they stay visible and detachable.
TEST(CoordinatorStateReset, AResetFilePutsTheNarratedSessionsBack) {
  Harness h;
  auto co = h.make();
  const std::string id = "5e7ba0c0-0000-0000-0000-000000000001";
  const std::string transcript = claudeTranscript("/home/u/r", id);
  writeFile(transcript, "{}\n");
  co->attachSessionLocal(id, "/home/u/r", "", "claude-code", "main", "the title");
  ASSERT_EQ(co->currentAttachedIds(), std::set<std::string>{id});

  // By the tick, with nothing else to write.
  writeFile(ServiceState::path(), "{ not json at all");
  co->applyState();
  co->_testFlushStateWrites();
  Json state = stateObject();
  ASSERT_TRUE(state.contains("sessions")) << readFile(ServiceState::path());
  EXPECT_EQ(json::getString(state["sessions"][0], "id"), id);
  EXPECT_EQ(json::getString(state["sessions"][0], "transcript"), transcript);
  EXPECT_EQ(json::getString(state["sessions"][0], "branch"), "main");
  EXPECT_EQ(readFile(ServiceState::path() + ".corrupt"), "{ not json at all");

  // By any other write: an offset, which the entry then carries.
  writeFile(ServiceState::path(), "[1, 2, 3]");
  co->persistTailOffset(id, transcripts::TailOffset::byte(42));
  co->_testFlushStateWrites();
  state = stateObject();
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(json::getInteger(state["sessions"][0], "offset"), 42);

  // Detached, it is not put back by a later reset.
  co->detachSessionLocal(id);
  co->_testFlushStateWrites();
  writeFile(ServiceState::path(), "garbage again");
  ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["volume"] = 40; });
  EXPECT_FALSE(stateObject().contains("sessions"));
}

// The ids the status menu shows as narrated.
struct NarratedRows : ports::MenuTarget {
  std::set<std::string> narrated;
  void reflect(const ports::MenuReflection& r) override {
    narrated.clear();
    for (const auto& s : r.sessions) narrated.insert(s.id);
  }
  void setSynthesizing(bool) override {}
  void setPlaying(bool, bool) override {}
};

// A state file refused as outside input (before reading it, or after: nested
// too deep) cannot take the entry: the session is narrated all the same (and
// shown in the menu), the file is left as it is, the log says once that such
// sessions are not remembered, and the tick puts them in the file once it
// can be written again.
TEST(CoordinatorAttach, AnAttachWhileTheStateFileIsRefusedIsNarratedAndListedOnceItCanBe) {
  struct Shape {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* cause;
  };
  const Shape shapes[] = {
      {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a file over the cap",
       [](const std::string& p) {
         writeFile(p, R"({"sessions": []})");
         fs::resize_file(p, ServiceState::maxFileBytes + 1);
       },
       "larger than 16 MiB"},
      {"an unclosed run of 100,000 brackets",
       [](const std::string& p) { writeFile(p, std::string(100000, '[')); }, "nested deeper than 512 levels"},
      {"200 KB of balanced brackets",
       [](const std::string& p) { writeFile(p, std::string(100000, '[') + std::string(100000, ']')); },
       "nested deeper than 512 levels"},
      {"an object nested 600 deep",
       [](const std::string& p) {
         std::string text = R"({"sessions": [], "x": )";
         for (int i = 0; i < 600; ++i) text += R"({"a":)";
         text += "1" + std::string(600, '}') + "}";
         writeFile(p, text);
       },
       "nested deeper than 512 levels"},
  };
  const std::string said = "state file refused; attached sessions are narrated but not remembered after a restart";
  auto kindOf = [](const std::string& p) {
    const auto status = fs::symlink_status(p);
    return std::make_pair(status.type(), status.type() == fs::file_type::regular ? fs::file_size(p) : 0);
  };
  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(ServiceState::path());
    fs::create_directories(fs::path(ServiceState::path()).parent_path());
    shape.make(ServiceState::path());
    const auto was = kindOf(ServiceState::path());
    auto menu = std::make_shared<NarratedRows>();
    Harness h;
    h.configure = [menu](CoordinatorParts& parts) { parts.menu = menu; };
    auto co = h.make();
    const auto logBefore = logText().size();
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      const std::string id = "4ef05ed0-0000-0000-0000-00000000000" + std::to_string(n++);
      writeFile(claudeTranscript("/work/refused", id), "{}\n");
      co->attachSessionLocal(id, "/work/refused", "", "claude-code", "main", "");
      ids.insert(id);
    }
    EXPECT_EQ(co->activeNativeTailerCount(), 2u);
    EXPECT_EQ(*h.started, 2);
    // The menu shows them as narrated, to be detached there.
    co->applyState();
    EXPECT_EQ(menu->narrated, ids);
    // Attached again: still one narration each.
    co->attachSessionLocal(*ids.begin(), "/work/refused", "", "claude-code", "main", "");
    EXPECT_EQ(*h.started, 2);
    const std::string added = logText().substr(logBefore);
    std::size_t times = 0;
    for (auto at = added.find(said); at != std::string::npos; at = added.find(said, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << added;
    EXPECT_NE(added.find(std::string(R"("cause":")") + shape.cause + "\""), std::string::npos) << added;

    // The ticks leave the refused file as it is.
    co->applyState();
    co->_testFlushStateWrites();
    EXPECT_EQ(kindOf(ServiceState::path()), was);
    EXPECT_FALSE(fs::exists(ServiceState::path() + ".corrupt"));

    // Mended (here: taken away), the next tick lists both, with their branch.
    fs::remove_all(ServiceState::path());
    co->applyState();
    co->_testFlushStateWrites();
    EXPECT_EQ(co->currentAttachedIds(), ids) << readFile(ServiceState::path());
    for (const auto& id : ids) {
      const auto entry = SessionRules::entryOf(stateObject(), id);
      ASSERT_TRUE(entry) << id;
      EXPECT_EQ(json::getString(*entry, "branch"), "main");
    }
    EXPECT_EQ(*h.started, 2);
    for (const auto& id : ids) co->detachSessionLocal(id);
  }
}

// The state lock held by another program for longer than the main queue
// would ever wait: the attach is narrated at once, the main queue does not
// wait for the lock, and the entry is written once the lock is let go.
TEST(CoordinatorAttach, AnAttachWhileAnotherProgramHoldsTheLockIsNarratedAndWrittenOnceItIsFree) {
  auto menu = std::make_shared<NarratedRows>();
  Harness h;
  h.configure = [menu](CoordinatorParts& parts) { parts.menu = menu; };
  auto co = h.make();
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["volume"] = 70; }));
  // Held as a peer holds it: a lock file naming a live process.
  const std::string lock = StateLock::lockPath(ServiceState::path());
  writeFile(lock, std::to_string(::getpid()));
  struct Release {
    std::string path;
    ~Release() { ::unlink(path.c_str()); }
  } release{lock};
  const std::string id = "10c4ed00-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/work/held", id), "{}\n");
  const auto logBefore = logText().size();

  co->attachSessionLocal(id, "/work/held", "", "claude-code", "main", "");
  EXPECT_EQ(*h.started, 1) << "narrated at once";
  EXPECT_EQ(co->activeNativeTailerCount(), 1u);
  // Ticks while the lock stays held, past the main queue's wait.
  platform::runMainLoopFor(StateFile::kLockSlice * 2);
  co->applyState();
  EXPECT_EQ(menu->narrated, std::set<std::string>{id});
  EXPECT_FALSE(SessionRules::entryOf(stateObject(), id)) << "written under a lock another program holds";
  const std::string added = logText().substr(logBefore);
  EXPECT_EQ(added.find("state lock wait on the main thread"), std::string::npos) << added;

  ::unlink(lock.c_str());
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] {
    co->applyState();
    return SessionRules::entryOf(stateObject(), id).has_value();
  })) << readFile(ServiceState::path());
  EXPECT_EQ(json::getString(*SessionRules::entryOf(stateObject(), id), "branch"), "main");
  EXPECT_EQ(stateObject()["volume"], 70) << "the other keys kept";
  EXPECT_EQ(*h.started, 1);
  co->applyState();
  EXPECT_EQ(menu->narrated, std::set<std::string>{id});
  co->detachSessionLocal(id);
}

// Two hundred attaches while eight other writers keep the lock busy (as the
// service's own writes and other programs' do): every one is narrated at
// once, none is dropped, and every entry is in the file once the writers
// are done.
TEST(CoordinatorAttach, AttachesWhileOtherWritersKeepTheLockBusyAreAllNarratedAndListed) {
  Harness h;
  auto co = h.make();
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["volume"] = 70; }));
  struct Writers {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    void stop() {
      done = true;
      for (auto& t : threads) t.join();
      threads.clear();
    }
    ~Writers() { stop(); }
  } writers;
  for (int w = 0; w < 8; ++w)
    writers.threads.emplace_back([&writers, w] {
      for (int n = 0; !writers.done; ++n)
        ServiceState::updateAt(ServiceState::path(), [&](Json& o) {
          o["writer" + std::to_string(w)] = n;
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        });
    });

  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "b0b0b0b0-0000-0000-0000-%012d", i);
    writeFile(claudeTranscript("/work/many", id), "{}\n");
    co->attachSessionLocal(id, "/work/many", "", "claude-code", "main", "");
    ids.insert(id);
    ASSERT_EQ(*h.started, i + 1) << "attach " << i << " not narrated";
  }
  EXPECT_EQ(co->activeNativeTailerCount(), 200u);

  writers.stop();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    co->applyState();
    return co->currentAttachedIds() == ids;
  })) << co->currentAttachedIds().size() << " of 200 listed";
  EXPECT_EQ(*h.started, 200);
  for (const auto& id : ids) co->detachSessionLocal(id);
}

// The control socket's attach ("tts on") names no branch: it gets the one its
// transcript records, as the panel's rows carry the index's. A branch the
// command names is kept.
TEST(CoordinatorAttach, ASocketAttachGetsTheBranchItsTranscriptRecords) {
  struct Case {
    const char* why;
    const char* source;
    std::string head;   // the transcript's first line
    std::string named;  // the command's "branch"
    std::string branch;  // the entry's; empty: none written
  };
  const Case cases[] = {
      {"Claude Code", "claude-code",
       R"({"type":"user","cwd":"/work/br","gitBranch":"feat/parser","message":{"role":"user","content":"Fix it."}})",
       "", "feat/parser"},
      {"Codex", "codex",
       R"({"timestamp":"2026-05-02T09:00:00.010Z","type":"session_meta","payload":{"id":"c0de","cwd":"/work/br","git":{"branch":"fix/codex"}}})",
       "", "fix/codex"},
      {"no branch recorded", "claude-code",
       R"({"type":"user","cwd":"/work/br","message":{"role":"user","content":"Fix it."}})", "", ""},
      {"a branch named", "claude-code",
       R"({"type":"user","cwd":"/work/br","gitBranch":"feat/parser","message":{"role":"user","content":"Fix it."}})",
       "given", "given"},
  };
  Harness h;
  auto co = h.make();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = "b2a0c400-0000-0000-0000-00000000000" + std::to_string(n++);
    const std::string transcript = home() + "/branches/" + id + ".jsonl";
    writeFile(transcript, c.head + "\n");
    Json command = {{"cmd", "attach"}, {"proto", 1}, {"id", id}, {"cwd", "/work/br"},
                    {"transcript", transcript}, {"source", c.source}};
    if (!c.named.empty()) command["branch"] = c.named;
    co->_selftestDispatchIPC(command);
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return co->currentAttachedIds().count(id) > 0; }));
    co->_testFlushStateWrites();
    const auto entry = SessionRules::entryOf(stateObject(), id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(json::getString(*entry, "branch").value_or(""), c.branch) << entry->dump();
  }
}

}  // namespace
}  // namespace murla::app
