// The state lock and the shared state file beyond their built-in self-tests:
// abandoned-lock rules, ownership of the lock file, and what an update does
// with files it cannot trust.
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
using murla::Json;
using murla::ServiceState;
using murla::StateLock;
using murla::StateLockError;

using murla::test_support::readFile;
using murla::test_support::runWithFileSizeLimit;
using murla::test_support::writeFile;

namespace {


// Shifts a file's timestamps so that a lock looks old without the test having to wait. Negative
// seconds put it in the future: -3600 gives a time one hour ahead.
void setAge(const std::string& p, double seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  // The cast drops fractions, so ages work in whole seconds.
  t[0].tv_sec -= static_cast<time_t>(seconds);
  t[1] = t[0];
  // A failure here returns from setAge only; the calling test is marked as failed but carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// symlink_status does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// Gives each test a fresh folder with paths for a state file and its lock. Neither file is
// created, so a test starts without state unless it writes some.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/core-state.XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    data_ = dir_ + "/state.json";
    // Must follow the same rule as StateLock::lockPath, which appends ".lock" to the data path;
    // otherwise the tests would plant and inspect the wrong file.
    lock_ = data_ + ".lock";
  }
  void TearDown() override {
    // The override is static and would carry over into later tests. TearDown also runs after a
    // failed assertion, so the reset belongs here and not in the tests.
    ServiceState::_testTimeoutOverride.reset();
    fs::remove_all(dir_);
  }
  std::string dir_, data_, lock_;
};

class StateLockTest : public ScratchDir {};
class ServiceStateUpdate : public ScratchDir {};

}  // namespace

// Surrounding whitespace and a single sign are accepted, but the rest must be digits to the end.
// Anything else gives 0, as does a number that does not fit an int: 2147483647 is kept, while
// 2147483648 becomes 0.
TEST(StateLockHolder, ParsesTheHolderIdLikeThePeers) {
  const struct {
    const char* text;
    int id;
  } cases[] = {{"4242", 4242},   {"4242\n", 4242}, {"  55 \n", 55}, {"+7", 7},       {"-3", -3},
               {"", 0},          {"  \n", 0},      {"abc", 0},      {"12a", 0},       {"++5", 0},
               {"+-5", 0},       {"1 2", 0},       {"2147483647", 2147483647},        {"2147483648", 0},
               {"-2147483648", -2147483648LL}, {"99999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(StateLock::parseHolderId(c.text), c.id) << "'" << c.text << "'";
}

TEST(StateLockHolder, TimeoutErrorNamesTheLockFile) {
  StateLockError e("/x/state.json.lock");
  EXPECT_STREQ(e.what(), "state-lock: lock timeout (/x/state.json.lock)");
  EXPECT_EQ(e.lockPath(), "/x/state.json.lock");
  EXPECT_EQ(StateLock::lockPath("/x/state.json"), "/x/state.json.lock");
}

TEST_F(StateLockTest, LockFileHoldsThePidWithMode0600) {
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  // The content is the bare pid, without a trailing newline.
  EXPECT_EQ(readFile(lock_), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StateLock::release(data_);
  EXPECT_FALSE(exists(lock_));
}

// Which planted lock files a contender frees, and which it leaves.
TEST_F(StateLockTest, AbandonedLockRules) {
  // The rows at 29 and 31 seconds bracket the age limit, past which even a live pid no longer
  // protects a planted file. Content that names no valid holder does not free a file at once; it
  // has to pass the age limit too. A time in the future does not count as old.
  const struct {
    const char* name;
    std::string content;
    double ageSeconds;  // negative: in the future
    bool freed;
  } cases[] = {
      {"live holder, fresh", std::to_string(::getpid()), 0, false},
      {"live holder, 29 s old", std::to_string(::getpid()), 29, false},
      {"live holder, 31 s old", std::to_string(::getpid()), 31, true},
      {"live holder, in the future", std::to_string(::getpid()), -3600, false},
      {"empty file, fresh", "", 0, false},
      {"empty file, 60 s old", "", 60, true},
      {"not a number, fresh", "pid?", 0, false},
      {"not a number, 60 s old", "pid?", 60, true},
      {"id 0, fresh", "0", 0, false},
      {"negative id, fresh", "-12", 0, false},
      {"pid 1 (alive, maybe another user), fresh", "1", 0, false},
      {"trailing newline, live", std::to_string(::getpid()) + "\n", 0, false},
  };
  for (const auto& c : cases) {
    // Writing sets a new modification time, so the age has to be applied afterwards.
    writeFile(lock_, c.content);
    setAge(lock_, c.ageSeconds);
    EXPECT_FALSE(StateLock::tryAcquire(data_)) << c.name;  // the attempt that frees never takes
    EXPECT_EQ(!exists(lock_), c.freed) << c.name;
    ::unlink(lock_.c_str());
  }
}

// The file is fresh, so only the dead pid can be the reason for freeing it. The first attempt
// removes the file and reports failure; the second one takes the lock.
TEST_F(StateLockTest, DeadHolderIsFreedAndTakenOnTheNextAttempt) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  // The child must be reaped first: until then its pid still belongs to a zombie process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  writeFile(lock_, std::to_string(child));
  EXPECT_FALSE(StateLock::tryAcquire(data_));
  EXPECT_FALSE(exists(lock_));
  EXPECT_TRUE(StateLock::tryAcquire(data_));
  StateLock::release(data_);
}

TEST_F(StateLockTest, ZeroTimeoutMakesExactlyOneAttempt) {
  writeFile(lock_, "999999999");  // beyond pid_max: never a live process
  // The single attempt removes the file without taking the lock, and with no time left for another
  // the call throws.
  EXPECT_THROW(StateLock::acquireBlocking(data_, 0), StateLockError);
  EXPECT_FALSE(exists(lock_)) << "the one attempt freed the abandoned file";
  // The file is gone by now, so one attempt is enough.
  EXPECT_NO_THROW(StateLock::acquireBlocking(data_, 0));
  StateLock::release(data_);
}

// A lock file cannot be created in a folder that does not exist. This ends in the usual time-out
// error and not in one of its own.
TEST_F(StateLockTest, MissingFolderTimesOut) {
  EXPECT_THROW(StateLock::acquireBlocking(dir_ + "/no/such/state.json", 0.05), StateLockError);
}

// A live holder of ours is never taken over, not even once its file is old:
// the lock file's flock tells it from an abandoned file.
TEST_F(StateLockTest, LiveHolderOfOursIsNotTakenOverByAge) {
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  // Far beyond the age at which AbandonedLockRules sees a planted file freed; that file carried no
  // flock.
  setAge(lock_, 120);
  std::atomic<bool> took{false};
  // The contender shares our pid, so the pid cannot tell the two apart. An flock belongs to the
  // open file description, so it conflicts even within one process.
  std::thread other([&] { took = StateLock::tryAcquire(data_); });
  other.join();
  EXPECT_FALSE(took);
  EXPECT_TRUE(exists(lock_));
  // Changing the timestamps must not keep the holder from recognising its own file.
  StateLock::release(data_);
  EXPECT_FALSE(exists(lock_));
}

// After a peer took the lock over (it removed our file by age and created its
// own), our release must not delete the peer's lock file.
TEST_F(StateLockTest, ReleaseNeverDeletesAnotherHoldersFile) {
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  ASSERT_EQ(::unlink(lock_.c_str()), 0);
  writeFile(lock_, "1");  // the peer's fresh lock
  StateLock::release(data_);
  ASSERT_TRUE(exists(lock_));
  EXPECT_EQ(readFile(lock_), "1");
}

TEST_F(StateLockTest, ReleaseWithoutHoldingRemovesNothing) {
  // The file even names our own pid. Release must go by what was actually acquired, not by the
  // content.
  writeFile(lock_, std::to_string(::getpid()));
  StateLock::release(data_);
  EXPECT_TRUE(exists(lock_));
}

// The lock is not re-entrant: the inner call waits for a lock its own thread holds and can only
// time out. That failure must neither remove the outer holder's file nor stop the outer release.
TEST_F(StateLockTest, NestedWithLockTimesOutAndOuterStillReleases) {
  bool innerThrew = false, outerRan = false;
  StateLock::withLock(data_, 5.0, [&] {
    try {
      StateLock::withLock(data_, 0.1, [] {});
    } catch (const StateLockError&) {
      innerThrew = true;
    }
    // Checked while the outer body is still running, after the inner attempt has failed.
    outerRan = exists(lock_);
  });
  EXPECT_TRUE(innerThrew);
  EXPECT_TRUE(outerRan);
  EXPECT_FALSE(exists(lock_));
}

// Uses the overload without a time-out. The body's result is passed through, and the lock is
// already released when the call returns.
TEST_F(StateLockTest, WithLockReturnsTheBodysValue) {
  EXPECT_EQ(StateLock::withLock(data_, [] { return 42; }), 42);
  EXPECT_FALSE(exists(lock_));
}

// Waiting for the lock on the main thread freezes the interface: a wait of
// more than about 50 ms there is logged with its length and the path; waits
// on other threads, and short ones, are not.
TEST_F(StateLockTest, LongWaitOnTheMainThreadIsLogged) {
  // The rest of the test rests on this: the same wait on another thread would log nothing.
  ASSERT_TRUE(murla::platform::isMainThread());
  const auto sink = murla::Log::shared()->fileSink();
  ASSERT_NE(sink, nullptr);
  // Collects the waitedMs values logged for one data path. Each log line is parsed as a JSON
  // object and others are skipped. Filtering by path keeps out entries of other tests, whose
  // folders have different names.
  auto waitsLoggedFor = [&](const std::string& dataPath) {
    // Entries still buffered must reach the file before it is read.
    sink->flush();
    std::vector<long long> waits;
    const std::string all = readFile(sink->filePath());
    for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\n', start);
      // A last line without a newline ends at the end of the text, and the step to end + 1 then
      // stops the loop.
      if (end == std::string::npos) end = all.size();
      auto obj = murla::json::parseObject(all.substr(start, end - start));
      if (!obj || murla::json::getString(*obj, "msg") != "state lock wait on the main thread") continue;
      const Json* input = murla::json::getObject(*obj, "input");
      if (!input || murla::json::getString(*input, "path") != dataPath) continue;
      EXPECT_EQ((*obj)["level"], 40);
      // A missing length is kept as -1, so it fails the lower bound below instead of going
      // unnoticed.
      waits.push_back(murla::json::getInteger(*input, "waitedMs").value_or(-1));
    }
    return waits;
  };

  // Held by this thread: the wait runs into its time-out.
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  EXPECT_THROW(StateLock::acquireBlocking(data_, 0.15), StateLockError);
  StateLock::release(data_);
  const auto waits = waitsLoggedFor(data_);
  // One entry for the whole wait, however many attempts it took.
  ASSERT_EQ(waits.size(), 1u);
  // The time-out of 0.15 s is 150 ms. The upper bound is loose so that a slow machine still
  // passes.
  EXPECT_GE(waits[0], 150);
  EXPECT_LT(waits[0], 5000);

  // The same wait on another thread, and a lock taken at once: nothing.
  const std::string other = dir_ + "/other.json";
  ASSERT_TRUE(StateLock::tryAcquire(other));
  std::thread worker([&] { EXPECT_THROW(StateLock::acquireBlocking(other, 0.15), StateLockError); });
  worker.join();
  StateLock::release(other);
  EXPECT_NO_THROW(StateLock::acquireBlocking(other, 1.0));
  StateLock::release(other);
  EXPECT_TRUE(waitsLoggedFor(other).empty());
}

// ---------------------------------------------------------------------------

TEST(ServiceStateRead, KeyKindsAndDefaults) {
  // A default-constructed state doubles as the result for missing or unusable input in the tests
  // below, so its values are fixed here first.
  const ServiceState d;
  EXPECT_EQ(d.voice, "af_heart");
  EXPECT_EQ(d.speed, 1.5);
  EXPECT_EQ(d.player, "afplay");
  EXPECT_EQ(d.volume, 100);
  EXPECT_FALSE(d.muted || d.paused || d.captions || d.synthesizing || d.autoSubmitEnabled);
  EXPECT_TRUE(d.duckOnDictation && d.voiceCommandsEnabled);
  EXPECT_EQ(d.lastSpeakError, "");
  EXPECT_EQ(d.lastSpeakErrorAt, 0);

  // A whole number such as 80.0 is accepted for an integer, but 80.5 and 1e12, which does not fit
  // an int, fall back to 100. Flags accept the numbers 0 and 1 but not 2. An empty string is a
  // real value, while null counts as a missing key. A root that is not an object gives all
  // defaults.
  const struct {
    const char* json;
    std::function<bool(const ServiceState&)> holds;
  } cases[] = {
      {R"({"volume":80.0})", [](const ServiceState& s) { return s.volume == 80; }},
      {R"({"volume":80.5})", [](const ServiceState& s) { return s.volume == 100; }},
      {R"({"volume":1e12})", [](const ServiceState& s) { return s.volume == 100; }},
      {R"({"volume":"80"})", [](const ServiceState& s) { return s.volume == 100; }},
      {R"({"muted":1,"paused":0})", [](const ServiceState& s) { return s.muted && !s.paused; }},
      {R"({"muted":2})", [](const ServiceState& s) { return !s.muted; }},
      {R"({"muted":"true"})", [](const ServiceState& s) { return !s.muted; }},
      {R"({"duckOnDictation":0.0})", [](const ServiceState& s) { return !s.duckOnDictation; }},
      {R"({"voice":""})", [](const ServiceState& s) { return s.voice.empty(); }},
      {R"({"voice":null,"speed":null})", [](const ServiceState& s) { return s == ServiceState(); }},
      {R"({"speed":2})", [](const ServiceState& s) { return s.speed == 2.0; }},
      {R"({"speed":true})", [](const ServiceState& s) { return s.speed == 1.5; }},
      {R"({"speed":[1]})", [](const ServiceState& s) { return s.speed == 1.5; }},
      {R"({"lastSpeakErrorAt":1717171717.5,"lastSpeakError":"boom"})",
       [](const ServiceState& s) { return s.lastSpeakErrorAt == 1717171717.5 && s.lastSpeakError == "boom"; }},
      {R"({"voiceCommandsEnabled":false,"autoSubmitEnabled":true})",
       [](const ServiceState& s) { return !s.voiceCommandsEnabled && s.autoSubmitEnabled; }},
      {R"([1,2])", [](const ServiceState& s) { return s == ServiceState(); }},
      {R"("text")", [](const ServiceState& s) { return s == ServiceState(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(ServiceState::from(Json::parse(c.json)))) << c.json;
}

// Reading reports no error: empty, cut-off, non-object and missing files all look like a default
// state. Updating is stricter, because it would overwrite the content.
TEST_F(ServiceStateUpdate, BrokenFilesReadAsDefaults) {
  for (const char* content : {"", "{ this is not json", "{\"voice\":\"bf_", "[{\"voice\":\"x\"}]", "null"}) {
    writeFile(data_, content);
    EXPECT_EQ(ServiceState::readFrom(data_), ServiceState()) << content;
  }
  EXPECT_EQ(ServiceState::readFrom(dir_ + "/missing.json"), ServiceState());
}

TEST_F(ServiceStateUpdate, KeepsEveryOtherKeyAndWritesSortedPrettyJson) {
  // Includes keys that ServiceState does not know, a nested object and a slash, each of which has
  // to survive the rewrite.
  writeFile(data_, R"({"voice":"af_bella","futureFlag":true,"deeplyNested":{"x":1,"a":"b/c"},"speed":1.50,)"
              R"("sessions":[{"id":"s1","transcript":"/t/a.jsonl"}]})");
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["volume"] = 80; }));
  auto obj = Json::parse(readFile(data_));
  EXPECT_EQ(obj["futureFlag"], true);
  EXPECT_EQ(obj["deeplyNested"], Json::parse(R"({"x":1,"a":"b/c"})"));
  EXPECT_EQ(obj["sessions"][0]["transcript"], "/t/a.jsonl");
  EXPECT_EQ(obj["speed"], 1.5);
  EXPECT_EQ(obj["volume"], 80);
  const std::string text = readFile(data_);
  // The text is searched because parsing would hide this: the slash is written escaped as \/,
  // which reads back as the same value.
  EXPECT_NE(text.find("\"a\": \"b\\/c\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"deeplyNested\""), text.find("\"futureFlag\"")) << "keys sorted";
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
  EXPECT_FALSE(exists(data_ + ".tmp"));
  EXPECT_FALSE(exists(lock_));
}

TEST_F(ServiceStateUpdate, CreatesTheFileAndRewritesEvenWithoutChange) {
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["muted"] = true; }));
  EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"muted":true})"));
  writeFile(data_, R"({"b":1,"a":2})");
  // A mutation that does nothing still rewrites the file, here turning compact, unsorted text into
  // the sorted form with an indent of two spaces and no final newline.
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json&) {}));
  EXPECT_EQ(readFile(data_), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// A file that is not a JSON object is kept aside before it is replaced, so the
// other program's keys can still be recovered.
TEST_F(ServiceStateUpdate, NonObjectFileIsKeptAsCorruptCopy) {
  // Covers valid JSON of the wrong kind, an object cut off in the middle, and an empty file, which
  // is also copied rather than treated as missing.
  for (const std::string content : {"[1,2,3]", "{\"sessions\":[{\"id\":\"s1\"}], \"voi", ""}) {
    writeFile(data_, content);
    ::unlink((data_ + ".corrupt").c_str());
    ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "am_adam"; })) << content;
    // The update starts from an empty object, so nothing of the broken content reaches the new
    // file.
    EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"voice":"am_adam"})"));
    EXPECT_EQ(readFile(data_ + ".corrupt"), content);
  }
}

TEST_F(ServiceStateUpdate, NoCopyNoWrite) {
  writeFile(data_, "[1]");
  fs::create_directory(data_ + ".corrupt");  // the copy cannot be made
  // The entry inside keeps the folder from being cleared away by a plain remove, which succeeds on
  // an empty one.
  fs::create_directory(data_ + ".corrupt/x");
  // The copy is a precondition for replacing the file: without it the update returns false and the
  // old content stays.
  EXPECT_FALSE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "am_adam"; }));
  EXPECT_EQ(readFile(data_), "[1]");
  EXPECT_FALSE(exists(lock_));
}

// Failures that used to look like success: each returns false and leaves the
// file as it was.
TEST_F(ServiceStateUpdate, FailuresAreReportedAndTouchNothing) {
  const std::string original = R"({"sessions":[{"id":"s1"}],"voice":"bf_emma"})";

  // The temporary file cannot be written whole (a full disk, here a file
  // size limit smaller than the new content): the write is not reported as
  // done, the file keeps its content and the temporary file is gone.
  writeFile(data_, original);
  // The limit equals the size of the original, so the 4096 extra characters cannot fit. The result
  // is passed as 1 or 0 because -1 stands for a child that failed.
  const int childSaw = runWithFileSizeLimit(original.size(), [&] {
    return ServiceState::updateAt(data_, [](Json& o) { o["note"] = std::string(4096, 'x'); }) ? 1 : 0;
  });
  EXPECT_EQ(childSaw, 0) << "1: reported as written; -1: the child failed";
  EXPECT_EQ(readFile(data_), original);
  EXPECT_FALSE(exists(lock_));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and catches temporary names with any suffix.
    EXPECT_EQ(entry.path().filename().string().rfind("state.json.tmp", 0), std::string::npos) << entry.path();
  }

  // The mutation runs between arrange and undo, and the file is checked only after undo.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ServiceState::Mutation mutation;
    std::function<void()> undo;
  };
  // NaN cannot be expressed in JSON, so the update has to notice it before writing. The exception
  // must come back as false instead of leaving updateAt, and the root has to remain an object.
  std::vector<Case> cases = {
      {"value has no JSON form", [] {}, [](Json& o) { o["speed"] = std::nan(""); }, [] {}},
      {"mutation throws", [] {}, [](Json&) { throw std::runtime_error("no"); }, [] {}},
      {"mutation replaces the object", [] {}, [](Json& o) { o = Json::array(); }, [] {}},
  };
  for (auto& c : cases) {
    writeFile(data_, original);
    c.arrange();
    EXPECT_FALSE(ServiceState::updateAt(data_, c.mutation)) << c.name;
    c.undo();
    EXPECT_EQ(readFile(data_), original) << c.name;
    EXPECT_FALSE(exists(lock_)) << c.name;
  }
}

TEST_F(ServiceStateUpdate, UnreadableFileIsNotReplaced) {
  // Something that exists but cannot be read must not be taken for a missing file, since a missing
  // file is simply created. The inner folder shows that nothing was cleared away.
  fs::create_directories(data_ + "/inside");  // exists, cannot be read as a file
  EXPECT_FALSE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "x"; }));
  EXPECT_TRUE(fs::is_directory(data_ + "/inside"));
}

TEST_F(ServiceStateUpdate, HeldLockSkipsTheWriteWithoutCallingTheMutation) {
  writeFile(data_, R"({"voice":"bf_emma"})");
  // A fresh file with a live pid is one that AbandonedLockRules shows being left alone, so the
  // update can only wait and give up.
  writeFile(lock_, std::to_string(::getpid()));
  ServiceState::_testTimeoutOverride = 0.05;
  bool called = false;
  EXPECT_FALSE(ServiceState::updateAt(data_, [&](Json&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(data_), R"({"voice":"bf_emma"})");
  EXPECT_TRUE(exists(lock_)) << "someone else's lock is left alone";
}

TEST_F(ServiceStateUpdate, NestedUpdateFailsAndOuterCompletes) {
  ServiceState::_testTimeoutOverride = 0.1;
  // Starts as true, so the check below passes only if the inner call really returned false.
  bool inner = true;
  EXPECT_TRUE(ServiceState::updateAt(data_, [&](Json& o) {
    // The inner update needs the lock that the outer one holds, so it times out and its mutation
    // leaves no trace in the file.
    inner = ServiceState::updateAt(data_, [](Json& i) { i["inner"] = true; });
    o["outer"] = true;
  }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"outer":true})"));
}

// Every update reads, changes and writes the whole file. If two of them overlapped, one increment
// would be lost and n would end below 8 * 40 = 320.
TEST_F(ServiceStateUpdate, ConcurrentThreadsLoseNoUpdate) {
  writeFile(data_, R"({"n":0,"keep":"me"})");
  constexpr int threads = 8, each = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        // The mutation receives the object as read under the lock, so n + 1 builds on the latest
        // value. A lock time-out is counted as a failure, which tells it apart from a lost update.
        if (!ServiceState::updateAt(data_, [](Json& o) { o["n"] = o["n"].get<int>() + 1; })) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures, 0);
  auto obj = Json::parse(readFile(data_));
  EXPECT_EQ(obj["n"], threads * each);
  EXPECT_EQ(obj["keep"], "me");
}

TEST(ServiceStatePath, FixedAtFirstUseUnderHome) {
  // Copied into a string at once, because the later setenv may invalidate the pointer that getenv
  // returns.
  const std::string home = std::getenv("HOME");
  const std::string first = ServiceState::path();
  EXPECT_EQ(first, home + "/.claude/tts/state.json");
  ::setenv("HOME", "/elsewhere", 1);
  // EXPECT does not return on failure, so HOME is restored for later tests either way.
  EXPECT_EQ(ServiceState::path(), first);
  ::setenv("HOME", home.c_str(), 1);
}

// Unlike ServiceState::from, decode does not fill in defaults: a missing key or a value of the
// wrong kind rejects the whole object.
TEST(ServiceStateCodable, StrictRoundTrip) {
  ServiceState s;
  s.voice = "am_adam";
  s.volume = 55;
  s.autoSubmitEnabled = true;
  auto back = ServiceState::decode(s.toJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  Json missing = s.toJson();
  missing.erase("player");
  EXPECT_FALSE(ServiceState::decode(missing).has_value());
  Json wrong = s.toJson();
  // The lenient reader takes 1 as true; the strict one insists on a JSON boolean.
  wrong["muted"] = 1;
  EXPECT_FALSE(ServiceState::decode(wrong).has_value());
}

// Every row of the field table, whatever rows it gains: a value of the row's
// kind goes through the view, the strict decoding and the file unchanged; a
// value of another kind costs that key alone its default when read, and
// fails the strict decoding.
template <typename T>
T otherThan(const T& value) {
  // The bool case needs its own branch: true + 7 converts back to true and would not be a
  // different value. Numbers are shifted, for example 100 to 107 and 1.5 to 8.5.
  if constexpr (std::is_same_v<T, std::string>) return value + "-changed";
  else if constexpr (std::is_same_v<T, bool>) return !value;
  else return value + 7;
}

// Returns JSON values that a field of type T must reject in both readers. Null, an array and an
// object are wrong for every type; the branches add the scalars that do not fit. Borderline values
// the lenient reader accepts, such as 1 for a flag or 80.0 for an integer, are left out.
template <typename T>
std::vector<Json> ofAnotherKind() {
  std::vector<Json> values{nullptr, Json::array({1}), Json::object({{"k", 1}})};
  if constexpr (std::is_same_v<T, std::string>) {
    values.insert(values.end(), {Json(42), Json(true)});
  } else if constexpr (std::is_same_v<T, bool>) {
    values.insert(values.end(), {Json(2), Json(0.5), Json("true")});
  } else if constexpr (std::is_same_v<T, int>) {
    values.insert(values.end(), {Json(80.5), Json(1e12), Json("80"), Json(true)});
  } else {
    values.insert(values.end(), {Json("1.5"), Json(true)});
  }
  return values;
}

TEST_F(ServiceStateUpdate, EveryFieldRoundTripsAndFallsBackToItsOwnDefault) {
  using murla::serviceStateFields;
  const ServiceState defaults;
  ServiceState allChanged;
  for (const auto& field : serviceStateFields) {
    // The member pointers have different types and so sit in a variant; visit hands the lambda the
    // typed pointer.
    std::visit([&](auto member) { allChanged.*member = otherThan(defaults.*member); }, field.member);
  }
  // Rows with the same key would overwrite each other in the object and make it smaller than the
  // table.
  ASSERT_EQ(allChanged.toJson().size(), std::size(serviceStateFields)) << "two rows share a key";
  // Two rows with different keys could still point to the same member, which the size check above
  // cannot detect, so every pair is compared.
  for (std::size_t i = 0; i < std::size(serviceStateFields); ++i) {
    for (std::size_t j = i + 1; j < std::size(serviceStateFields); ++j) {
      EXPECT_NE(serviceStateFields[i].member, serviceStateFields[j].member)
          << serviceStateFields[i].key << " and " << serviceStateFields[j].key << " share a member";
    }
  }
  // Every field differs from its default here, so a field dropped on the way through either reader
  // shows up as a mismatch.
  EXPECT_EQ(ServiceState::from(allChanged.toJson()), allChanged);
  EXPECT_EQ(ServiceState::decode(allChanged.toJson()), allChanged);

  for (const auto& field : serviceStateFields) {
    SCOPED_TRACE(field.key);
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(defaults.*member)>;
          // Only this key differs from the defaults, on disk as in the view.
          ServiceState one;
          one.*member = allChanged.*member;
          // A failed assertion leaves only this lambda, so the remaining fields are still checked.
          ASSERT_TRUE(ServiceState::updateAt(data_, [&](Json& o) { o[field.key] = one.*member; }));
          EXPECT_EQ(ServiceState::readFrom(data_), one);
          // Removes the key again, so that the file holds only the next row's key when that row is
          // read back.
          ASSERT_TRUE(ServiceState::updateAt(data_, [&](Json& o) { o.erase(field.key); }));

          // Only this field returns to its default while the others keep their changed values,
          // which shows that one bad key does not affect its neighbours.
          ServiceState expected = allChanged;
          expected.*member = defaults.*member;
          for (const Json& wrong : ofAnotherKind<T>()) {
            Json obj = allChanged.toJson();
            obj[field.key] = wrong;
            EXPECT_EQ(ServiceState::from(obj), expected) << wrong.dump();
            EXPECT_FALSE(ServiceState::decode(obj).has_value()) << wrong.dump();
          }
          // A missing key must behave like one of the wrong kind: a default in the lenient view, a
          // refusal in the strict one.
          Json without = allChanged.toJson();
          without.erase(field.key);
          EXPECT_EQ(ServiceState::from(without), expected);
          EXPECT_FALSE(ServiceState::decode(without).has_value());
        },
        field.member);
  }
}
