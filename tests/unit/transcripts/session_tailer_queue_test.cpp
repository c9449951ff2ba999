// The session tailer reads off the main queue: passes come back in order and
// once each, a pass still reading when the tailer stops (or goes) delivers
// nothing, and the main queue keeps turning while a huge record is read.
// Reads are held in a reader wrapper, so every interleaving below is forced
// rather than hoped for.
#include "platform/dispatch.h"
#include "transcripts/claude_code.h"
#include "transcripts/gemini.h"
#include "transcripts/jsonl.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/transcripts/tailer_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace murla::transcripts {
namespace tailer_queue_test {

using namespace std::chrono_literals;

// Bounds for conditions that normally hold within milliseconds; reaching one
// fails the test.
constexpr double kWait = 20.0;
constexpr auto kGateLimit = 20s;
constexpr double kNoPoll = 3600.0;

using tailer_fixtures::appendFile;
using tailer_fixtures::line;
using tailer_fixtures::scratchPath;
using tailer_fixtures::writeFile;

// A tool result of `bytes` bytes of escaped source text, as agents log a file
// they read: a user record, which is never narrated.
std::string toolResult(const std::string& id, std::size_t bytes) {
  const std::string piece = R"(int main() {\n\treturn \"quoted\" != nullptr;\n}\n)";
  std::string content;
  content.reserve(bytes + piece.size());
  while (content.size() < bytes) content += piece;
  return R"({"type":"user","uuid":")" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" + content +
         R"("}]}})" + "\n";
}

// A reader (Claude Code's unless told) whose reads can be held after
// reading, until the test opens the gate; it counts the reads and notes one
// made on the main thread. Told so, it holds the cursor's placement instead,
// before or after the inner reader's answer (never on the main thread: it
// notes that one).
class GatedReader : public LiveTailReader {
 public:
  enum class Held { reads, placementBefore, placementAfter };
  explicit GatedReader(Held held = Held::reads, LiveTailReaderPtr inner = std::make_shared<ClaudeCodeReader>())
      : held_(held), inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  const HarnessParser& parser() const override { return inner_->parser(); }

  TailOffset initialOffset(const std::string& path) const override {
    const bool onMain = platform::isMainThread();
    if (onMain) placedOnMain = true;
    if (held_ == Held::placementBefore && !onMain) hold();
    TailOffset offset = inner_->initialOffset(path);
    if (held_ == Held::placementAfter && !onMain) hold();
    return offset;
  }

  TailRead readSince(const std::string& path, const TailOffset& offset) const override {
    if (platform::isMainThread()) readOnMain = true;
    TailRead read = inner_->readSince(path, offset);
    if (held_ == Held::reads) hold();
    return read;
  }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Runs the main loop until `n` holds have begun (reads or placements).
  bool runUntilEntered(int n) const {
    return platform::runMainLoopFor(kWait, [&] {
      std::lock_guard lock(mutex_);
      return entered_ >= n;
    });
  }
  // Blocks (without running the main loop) until `n` holds have ended.
  bool waitFinished(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGateLimit, [&] { return finished_ >= n; });
  }

  mutable std::atomic<bool> readOnMain{false};
  mutable std::atomic<bool> placedOnMain{false};
  mutable std::atomic<bool> heldTooLong{false};

 private:
  void hold() const {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kGateLimit, [&] { return open_; })) heldTooLong = true;
    ++finished_;
    changed_.notify_all();
  }

  const Held held_;
  const LiveTailReaderPtr inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  mutable int finished_ = 0;
  bool open_ = true;
};

struct Recorded {
  std::vector<std::string> ids;
  std::vector<TailOffset> offsets;
  std::vector<bool> onMain;  // per call of either callback
};

std::shared_ptr<SessionTailer> makeTailer(std::shared_ptr<const LiveTailReader> reader, Recorded& rec,
                                          const std::string& path, std::optional<TailOffset> start,
                                          double poll = kNoPoll) {
  return SessionTailer::make(test_support::tailReadPool(),
      std::move(reader), "queued-session", start, [path] { return path; },
      [&rec](const std::string&, const HistoryMessage& m) {
        rec.ids.push_back(m.messageId);
        rec.onMain.push_back(platform::isMainThread());
      },
      [&rec](const std::string&, const TailOffset& o) {
        rec.offsets.push_back(o);
        rec.onMain.push_back(platform::isMainThread());
      },
      poll);
}

bool waitForIds(const Recorded& rec, std::size_t n) {
  return platform::runMainLoopFor(kWait, [&] { return rec.ids.size() >= n; });
}

// A started tailer over a fresh transcript whose first pass has read the
// record `id` and is held in the reader until reader->open().
struct HeldPass {
  HeldPass(const std::string& name, const std::string& id) : path(scratchPath(name)) {
    writeFile(path, "");
    tailer = makeTailer(reader, rec, path, std::nullopt);
    tailer->start();
    reader->close();
    appendFile(path, line(id));
    entered = reader->runUntilEntered(1);
  }
  ~HeldPass() { ::unlink(path.c_str()); }

  const std::string path;
  const std::shared_ptr<GatedReader> reader = std::make_shared<GatedReader>();
  Recorded rec;
  std::shared_ptr<SessionTailer> tailer;
  bool entered = false;
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

TEST(SessionTailerQueueTest, ReadsOffTheMainQueueOnAQueueOfItsOwn) {
  const std::string path = scratchPath("label");
  writeFile(path, "");
  auto reader = std::make_shared<GatedReader>();
  Recorded rec;
  auto tailer = makeTailer(reader, rec, path, TailOffset::byte(0));
  EXPECT_EQ(tailer->queueLabel(), "murla.tail.queued-s");
  tailer->start();
  appendFile(path, line("w-1"));
  ASSERT_TRUE(waitForIds(rec, 1));
  tailer->tickNow();  // a pass that waits for its own delivery reads off the main queue too
  appendFile(path, line("t-1"));
  tailer->tickNow();
  EXPECT_EQ(rec.ids, (std::vector<std::string>{"w-1", "t-1"}));
  EXPECT_FALSE(reader->readOnMain.load());
  EXPECT_EQ(std::count(rec.onMain.begin(), rec.onMain.end(), false), 0) << "a callback ran off the main queue";
  ::unlink(path.c_str());
}

// Records appended from another thread as fast as it can, of mixed sizes,
// while the main queue also ticks on its own: every message once, in file
// order, and the reported cursor never moves back.
TEST(SessionTailerQueueTest, StreamedRecordsArriveOnceEachInFileOrder) {
  const std::string path = scratchPath("stream");
  writeFile(path, "");
  Recorded rec;
  auto tailer = makeTailer(std::make_shared<ClaudeCodeReader>(), rec, path, std::nullopt, 0.01);
  tailer->start();
  constexpr int kRecords = 300;
  std::thread agent([&] {
    std::mt19937 random(7);
    for (int i = 0; i < kRecords; ++i) {
      const std::size_t size = random() % 10 == 0 ? 200000 : 40 + random() % 400;
      if (random() % 7 == 0) appendFile(path, toolResult("tool-" + std::to_string(i), size));
      appendFile(path, line("m-" + std::to_string(i), std::string(size, 'x')));
    }
  });
  platform::RepeatingTimer ticker(platform::Millis(3), [&] { tailer->tickNow(); });
  ticker.start();
  const bool all = waitForIds(rec, kRecords);
  ticker.cancel();
  agent.join();
  ASSERT_TRUE(all) << rec.ids.size() << " of " << kRecords;
  tailer->tickNow();
  EXPECT_EQ(rec.ids, numbered("m-", kRecords));
  for (std::size_t i = 1; i < rec.offsets.size(); ++i) {
    ASSERT_LE(rec.offsets[i - 1].intValue(), rec.offsets[i].intValue()) << "the cursor moved back at report " << i;
  }
  EXPECT_EQ(tailer->offset(), TailOffset::byte(currentFileSize(path)));
  ::unlink(path.c_str());
}

// A pass the watch started is still reading when tickNow() is called:
// tickNow() waits behind it, and the older pass's message comes first.
TEST(SessionTailerQueueTest, TickNowDeliversAfterThePassAlreadyReading) {
  HeldPass held("behind", "by-the-watch");
  ASSERT_TRUE(held.entered);
  appendFile(held.path, line("by-tick-now"));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);  // lets tickNow() reach the queue first; either order must pass
    held.reader->open();
  });
  held.tailer->tickNow();
  opener.join();
  EXPECT_EQ(held.rec.ids, (std::vector<std::string>{"by-the-watch", "by-tick-now"}));
  platform::runMainLoopFor(0.1);
  EXPECT_EQ(held.rec.ids.size(), 2u) << "a pass was delivered twice";
  EXPECT_FALSE(held.reader->heldTooLong.load());
}

// stop() while a pass is reading: nothing it read is delivered, not even
// once the tailer has started again; the new start reads from the end.
TEST(SessionTailerQueueTest, StopWhileAPassIsReadingDeliversNothingOfIt) {
  HeldPass held("stop", "read-then-stopped");
  ASSERT_TRUE(held.entered);
  held.tailer->stop();
  EXPECT_FALSE(held.tailer->isStarted());
  held.reader->open();
  ASSERT_TRUE(held.reader->waitFinished(1));
  // The stopped pass comes back to the main queue only after this start();
  // it comes back before the pass that reads the next record.
  ASSERT_TRUE(test_support::startPlaced(*held.tailer));
  EXPECT_EQ(held.tailer->offset(), TailOffset::byte(currentFileSize(held.path)));
  appendFile(held.path, line("after-restart"));
  ASSERT_TRUE(waitForIds(held.rec, 1));
  platform::runMainLoopFor(0.1);
  EXPECT_EQ(held.rec.ids, std::vector<std::string>{"after-restart"});
}

// A sink that stops the tailer hears nothing more, not even the rest of the
// pass it is in, and no cursor is reported for that pass.
TEST(SessionTailerQueueTest, ASinkThatStopsTheTailerEndsThePassThere) {
  const std::string path = scratchPath("sink-stop");
  writeFile(path, "");
  std::vector<std::string> ids;
  int reports = 0;
  std::shared_ptr<SessionTailer> tailer;
  tailer = SessionTailer::make(test_support::tailReadPool(),
      std::make_shared<ClaudeCodeReader>(), "s", TailOffset::byte(0), [path] { return path; },
      [&](const std::string&, const HistoryMessage& m) {
        ids.push_back(m.messageId);
        tailer->stop();
      },
      [&](const std::string&, const TailOffset&) { ++reports; }, kNoPoll);
  tailer->start();
  appendFile(path, line("first") + line("second"));
  tailer->tickNow();
  EXPECT_EQ(ids, std::vector<std::string>{"first"});
  EXPECT_EQ(reports, 0);
  ::unlink(path.c_str());
}

// The last reference goes while a pass is reading: the main queue does not
// wait for the read, and nothing is delivered.
TEST(SessionTailerQueueTest, DroppingTheTailerMidReadNeitherWaitsNorDelivers) {
  HeldPass held("drop", "never");
  ASSERT_TRUE(held.entered);
  std::atomic<bool> dropped{false};
  std::atomic<bool> openedBeforeDrop{false};
  std::thread opener([&] {
    // Opens only once the drop returned; should the drop wait for the read,
    // it opens after a long while so that the test can end and fail.
    for (int i = 0; i < 2000 && !dropped.load(); ++i) std::this_thread::sleep_for(5ms);
    openedBeforeDrop = !dropped.load();
    held.reader->open();
  });
  held.tailer.reset();
  dropped = true;
  opener.join();
  EXPECT_FALSE(openedBeforeDrop.load()) << "dropping the tailer waited for the read";
  ASSERT_TRUE(held.reader->waitFinished(1));
  platform::runMainLoopFor(0.1);
  EXPECT_TRUE(held.rec.ids.empty());
}

// A 10 MB record between two replies. Every read is held until the main
// queue's heartbeat has beaten three more times, which only a read off the
// main queue can see; the replies still arrive once each, in order.
TEST(SessionTailerQueueTest, AHugeRecordIsReadWhileTheMainQueueBeats) {
  const std::string path = scratchPath("huge");
  writeFile(path, "");
  std::atomic<long> beats{0};
  platform::RepeatingTimer heartbeat(platform::Millis(1), [&] { ++beats; });
  heartbeat.start();

  // Holds each read until the heartbeat moved on.
  class BeatGatedReader : public LiveTailReader {
   public:
    explicit BeatGatedReader(const std::atomic<long>& beats) : beats_(beats) {}
    std::string_view id() const override { return inner_.id(); }
    TailOffset initialOffset(const std::string& p) const override { return inner_.initialOffset(p); }
    const HarnessParser& parser() const override { return inner_.parser(); }
    TailRead readSince(const std::string& p, const TailOffset& offset) const override {
      const long from = beats_.load();
      TailRead read = inner_.readSince(p, offset);
      const auto deadline = std::chrono::steady_clock::now() + kGateLimit;
      while (beats_.load() < from + 3) {
        if (std::chrono::steady_clock::now() > deadline) {
          heldTooLong = true;
          break;
        }
        std::this_thread::sleep_for(200us);
      }
      return read;
    }
    mutable std::atomic<bool> heldTooLong{false};

   private:
    const std::atomic<long>& beats_;
    ClaudeCodeReader inner_;
  };
  auto reader = std::make_shared<BeatGatedReader>(beats);

  Recorded rec;
  std::vector<long> beatsAtDelivery;
  auto tailer = SessionTailer::make(test_support::tailReadPool(),
      reader, "huge", std::nullopt, [path] { return path; },
      [&](const std::string&, const HistoryMessage& m) {
        rec.ids.push_back(m.messageId);
        beatsAtDelivery.push_back(beats.load());
      },
      {}, kNoPoll);
  tailer->start();
  appendFile(path, line("before"));
  ASSERT_TRUE(waitForIds(rec, 1));
  appendFile(path, toolResult("big", 10 * 1024 * 1024) + line("after", "spoken after the big one"));
  ASSERT_TRUE(waitForIds(rec, 2));
  appendFile(path, line("last"));
  ASSERT_TRUE(waitForIds(rec, 3));
  heartbeat.cancel();
  platform::runMainLoopFor(0.1);

  EXPECT_EQ(rec.ids, (std::vector<std::string>{"before", "after", "last"}));
  EXPECT_FALSE(reader->heldTooLong.load()) << "a read ran where the heartbeat could not beat";
  ASSERT_EQ(beatsAtDelivery.size(), 3u);
  EXPECT_GE(beatsAtDelivery[1] - beatsAtDelivery[0], 3) << "the main queue stood still while the big line was read";
  ::unlink(path.c_str());
}


// ---------------------------------------------------------------- before the first pass

// A gate that work off the main queue waits at until the test opens it.
struct Gate {
  std::promise<void> opening;
  std::shared_future<void> opened = opening.get_future().share();
  std::atomic<bool> entered{false};
  std::atomic<bool> onMain{false};
  void pass() {
    if (platform::isMainThread()) onMain = true;
    entered = true;
    EXPECT_EQ(opened.wait_for(kGateLimit), std::future_status::ready);
  }
};

// Work handed to start() runs on the read queue before every pass, the main
// queue turning meanwhile; its answer reaches the main queue before what the
// passes read, even a pass asked for while the work still ran.
TEST(SessionTailerQueueTest, WorkBeforeTheFirstPassRunsOffTheMainQueueAndIsHandedOnFirst) {
  const std::string path = scratchPath("before");
  writeFile(path, line("old"));
  const TailOffset end = TailOffset::byte(currentFileSize(path));
  std::vector<std::string> got;
  std::atomic<int> pathAsked{0};
  auto tailer = SessionTailer::make(test_support::tailReadPool(),
      std::make_shared<ClaudeCodeReader>(), "before", std::nullopt,
      [path, &pathAsked] {
        ++pathAsked;
        return path;
      },
      [&got](const std::string&, const HistoryMessage& m) { got.push_back(m.messageId); }, {}, 0.01);
  Gate gate;
  tailer->start([&gate, &got](const TailOffset& start) -> std::function<void()> {
    gate.pass();
    return [&got, start] { got.push_back("before " + start.description()); };
  });
  bool mainTurned = false;
  platform::postMain([&] { mainTurned = true; });
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return mainTurned && gate.entered.load(); }));
  EXPECT_FALSE(gate.onMain.load());

  // Appended while the work is held; the polls ask for passes meanwhile.
  appendFile(path, line("new"));
  const int asked = pathAsked.load();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return pathAsked.load() >= asked + 3; }));
  EXPECT_TRUE(got.empty()) << "a pass overtook the work before it";

  gate.opening.set_value();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return got.size() >= 2; }));
  tailer->tickNow();
  EXPECT_EQ(got, (std::vector<std::string>{"before " + end.description(), "new"}));
  ::unlink(path.c_str());
}

// Stopped while the work runs: its answer is dropped.
TEST(SessionTailerQueueTest, TheAnswerOfWorkBeforeTheFirstPassIsDroppedOnceStopped) {
  const std::string path = scratchPath("before-stop");
  writeFile(path, "");
  std::vector<std::string> got;
  auto tailer = SessionTailer::make(test_support::tailReadPool(),
      std::make_shared<ClaudeCodeReader>(), "before-stop", std::nullopt, [path] { return path; },
      [&got](const std::string&, const HistoryMessage& m) { got.push_back(m.messageId); }, {}, kNoPoll);
  Gate gate;
  std::atomic<bool> answered{false};
  tailer->start([&](const TailOffset&) -> std::function<void()> {
    gate.pass();
    answered = true;
    return [&got] { got.push_back("answer"); };
  });
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return gate.entered.load(); }));
  tailer->stop();
  gate.opening.set_value();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return answered.load(); }));
  tailer->start();
  appendFile(path, line("after"));
  tailer->tickNow();
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  ::unlink(path.c_str());
}

// ---------------------------------------------------------------- the cursor's placement

// A Gemini CLI session document holding a prompt and these answers.
std::string geminiDocument(const std::vector<std::string>& answers) {
  std::string out = R"({"sessionId":"g","messages":[{"id":"u","type":"user","content":"go"})";
  for (std::size_t i = 0; i < answers.size(); ++i)
    out += R"(,{"id":"g-)" + std::to_string(i) + R"(","type":"gemini","content":")" + answers[i] + "\"}";
  return out + "]}";
}

// Choosing the cursor may read the whole transcript (a document's elements
// are counted), so start() leaves it to the read queue and returns while it
// is still held there. The first pass reads from the cursor chosen: what was
// written while it was held, after what it counted, is delivered once, and
// nothing from before the start.
TEST(SessionTailerQueueTest, TheCursorIsChosenOffTheMainQueueAndThePassesReadOnFromIt) {
  struct Case {
    const char* name;
    GatedReader::Held held;
    LiveTailReaderPtr reader;
    std::string ext;
    std::string before;                                  // the transcript at start()
    std::function<void(const std::string&)> meanwhile;   // written while the placement is held
    std::function<void(const std::string&)> later;       // written once it is back
    std::vector<std::string> delivered;
  };
  const std::vector<Case> cases = {
      {"lines appended after start(), before the size was taken", GatedReader::Held::placementBefore,
       std::make_shared<ClaudeCodeReader>(), ".jsonl", line("old"),
       [](const std::string& path) { appendFile(path, line("meanwhile")); },
       [](const std::string& path) { appendFile(path, line("later")); }, {"meanwhile", "later"}},
      {"a document saved again after its elements were counted", GatedReader::Held::placementAfter,
       std::make_shared<GeminiReader>(), ".json", geminiDocument({"Old."}),
       [](const std::string& path) { writeFile(path, geminiDocument({"Old.", "Meanwhile."})); },
       [](const std::string& path) { writeFile(path, geminiDocument({"Old.", "Meanwhile.", "Later."})); },
       {"g-1", "g-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratchPath("placement") + c.ext;
    writeFile(path, c.before);
    auto reader = std::make_shared<GatedReader>(c.held, c.reader);
    reader->close();
    Recorded rec;
    auto tailer = makeTailer(reader, rec, path, std::nullopt, 0.01);
    std::vector<std::string> placed;
    tailer->start(nullptr, [&](const TailOffset& start, bool) { placed.push_back(start.description()); });
    EXPECT_FALSE(reader->placedOnMain.load()) << "start() chose the cursor on the main queue";
    ASSERT_TRUE(reader->runUntilEntered(1));
    EXPECT_FALSE(tailer->isPlaced());
    c.meanwhile(path);
    // The polls ask for passes meanwhile: none overtakes the placement.
    platform::runMainLoopFor(0.1);
    EXPECT_TRUE(rec.ids.empty());
    reader->open();
    ASSERT_TRUE(waitForIds(rec, 1));
    EXPECT_EQ(placed.size(), 1u);
    c.later(path);
    ASSERT_TRUE(waitForIds(rec, c.delivered.size()));
    platform::runMainLoopFor(0.1);
    EXPECT_EQ(rec.ids, c.delivered);
    EXPECT_EQ(placed.size(), 1u);
    EXPECT_FALSE(reader->heldTooLong.load());
    tailer->stop();
    ::unlink(path.c_str());
  }
}

// stop() and start() again while the first start's cursor is still being
// chosen: that cursor is dropped on its way back; the second start's, taken
// after a record was appended in between, is the one told and read from.
TEST(SessionTailerQueueTest, ACursorChosenForAStartThatWasStoppedIsDropped) {
  const std::string path = scratchPath("placement-restart");
  writeFile(path, line("old"));
  auto reader = std::make_shared<GatedReader>(GatedReader::Held::placementBefore);
  reader->close();
  Recorded rec;
  auto tailer = makeTailer(reader, rec, path, std::nullopt);
  std::vector<std::string> placed;
  auto tell = [&placed](const char* which) {
    return [&placed, which](const TailOffset& start, bool) { placed.push_back(which + start.description()); };
  };
  tailer->start(nullptr, tell("first "));
  ASSERT_TRUE(reader->runUntilEntered(1));
  tailer->stop();
  appendFile(path, line("while-stopped"));
  const TailOffset second = TailOffset::byte(currentFileSize(path));
  tailer->start(nullptr, tell("second "));
  reader->open();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return tailer->isPlaced(); }));
  tailer->tickNow();  // whatever is still on its way back is handed on
  EXPECT_EQ(placed, std::vector<std::string>{"second " + second.description()});
  EXPECT_EQ(tailer->offset(), second);
  EXPECT_TRUE(rec.ids.empty()) << "the second start reads on from its own cursor";
  appendFile(path, line("after"));
  tailer->tickNow();
  EXPECT_EQ(rec.ids, std::vector<std::string>{"after"});
  ::unlink(path.c_str());
}

// ---------------------------------------------------------------- shared threads

namespace {

// Threads of this process by name.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace

// Forty sessions read on the pool's few threads, not one thread each; a
// session whose read is held leaves the others theirs.
TEST(SessionTailerQueueTest, TailersShareAFewThreadsAndASlowReadHoldsNoOtherSession) {
  constexpr int kSessions = 40;
  auto slowReader = std::make_shared<GatedReader>();
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> got(kSessions);
  std::vector<std::shared_ptr<SessionTailer>> tailers;
  for (int i = 0; i < kSessions; ++i) {
    paths.push_back(scratchPath("shared-" + std::to_string(i)));
    writeFile(paths.back(), "");
    LiveTailReaderPtr reader = i == 0 ? LiveTailReaderPtr(slowReader) : std::make_shared<ClaudeCodeReader>();
    tailers.push_back(SessionTailer::make(test_support::tailReadPool(),
        reader, "shared-" + std::to_string(i), std::nullopt, [path = paths.back()] { return path; },
        [&got, i](const std::string&, const HistoryMessage& m) { got[static_cast<std::size_t>(i)].push_back(m.messageId); },
        {}, 0.05));
    tailers.back()->start();
  }
  slowReader->close();
  for (int i = 0; i < kSessions; ++i) appendFile(paths[static_cast<std::size_t>(i)], line("m-" + std::to_string(i)));
  ASSERT_TRUE(slowReader->runUntilEntered(1));
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] {
    for (int i = 1; i < kSessions; ++i)
      if (got[static_cast<std::size_t>(i)].empty()) return false;
    return true;
  })) << "sessions waited behind a held read";
  EXPECT_TRUE(got[0].empty());

  const auto names = threadNames();
  const auto pooled = std::count(names.begin(), names.end(), "murla.tail");
  // Every tailer's reads share one pool: as many threads as cores, 2 to 8.
  EXPECT_LE(pooled, std::clamp(platform::coreCount(), 2, 8));
  for (const auto& name : names) EXPECT_NE(name.rfind("murla.tail.", 0), 0u) << "a thread of one session: " << name;

  slowReader->open();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !got[0].empty(); }));
  for (int i = 0; i < kSessions; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], std::vector<std::string>{"m-" + std::to_string(i)}) << i;
  for (auto& tailer : tailers) tailer->stop();
  for (const auto& path : paths) ::unlink(path.c_str());
}

}  // namespace tailer_queue_test
}  // namespace murla::transcripts
