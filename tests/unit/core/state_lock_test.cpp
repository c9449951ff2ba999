// The state lock beyond its built-in self-test: abandoned-lock rules,
// ownership of the lock file, and waits on the main thread.
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using murla::Json;
using murla::StateLock;
using murla::StateLockError;

using murla::test_support::readFile;
using murla::test_support::writeFile;

namespace {

void setAge(const std::string& p, double seconds) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= static_cast<time_t>(seconds);
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

using murla::test_support::pathExists;

class StateLockTest : public murla::test_support::ScratchFolder {
 protected:
  std::string data_ = dir_ + "/state.json";
  std::string lock_ = data_ + ".lock";
};

}  // namespace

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
  EXPECT_EQ(readFile(lock_), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StateLock::release(data_);
  EXPECT_FALSE(pathExists(lock_));
}

// Which planted lock files a contender frees, and which it leaves.
TEST_F(StateLockTest, AbandonedLockRules) {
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
    writeFile(lock_, c.content);
    setAge(lock_, c.ageSeconds);
    EXPECT_FALSE(StateLock::tryAcquire(data_)) << c.name;  // the attempt that frees never takes
    EXPECT_EQ(!pathExists(lock_), c.freed) << c.name;
    ::unlink(lock_.c_str());
  }
}

TEST_F(StateLockTest, DeadHolderIsFreedAndTakenOnTheNextAttempt) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  writeFile(lock_, std::to_string(child));
  EXPECT_FALSE(StateLock::tryAcquire(data_));
  EXPECT_FALSE(pathExists(lock_));
  EXPECT_TRUE(StateLock::tryAcquire(data_));
  StateLock::release(data_);
}

TEST_F(StateLockTest, ZeroTimeoutMakesExactlyOneAttempt) {
  writeFile(lock_, "999999999");  // beyond pid_max: never a live process
  EXPECT_THROW(StateLock::acquireBlocking(data_, 0), StateLockError);
  EXPECT_FALSE(pathExists(lock_)) << "the one attempt freed the abandoned file";
  EXPECT_NO_THROW(StateLock::acquireBlocking(data_, 0));
  StateLock::release(data_);
}

TEST_F(StateLockTest, MissingFolderTimesOut) {
  EXPECT_THROW(StateLock::acquireBlocking(dir_ + "/no/such/state.json", 0.05), StateLockError);
}

// A live holder of ours is never taken over, not even once its file is old:
// the lock file's flock tells it from an abandoned file.
TEST_F(StateLockTest, LiveHolderOfOursIsNotTakenOverByAge) {
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  setAge(lock_, 120);
  std::atomic<bool> took{false};
  std::thread other([&] { took = StateLock::tryAcquire(data_); });
  other.join();
  EXPECT_FALSE(took);
  EXPECT_TRUE(pathExists(lock_));
  StateLock::release(data_);
  EXPECT_FALSE(pathExists(lock_));
}

// After a peer took the lock over (it removed our file by age and created its
// own), our release must not delete the peer's lock file.
TEST_F(StateLockTest, ReleaseNeverDeletesAnotherHoldersFile) {
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  ASSERT_EQ(::unlink(lock_.c_str()), 0);
  writeFile(lock_, "1");  // the peer's fresh lock
  StateLock::release(data_);
  ASSERT_TRUE(pathExists(lock_));
  EXPECT_EQ(readFile(lock_), "1");
}

TEST_F(StateLockTest, ReleaseWithoutHoldingRemovesNothing) {
  writeFile(lock_, std::to_string(::getpid()));
  StateLock::release(data_);
  EXPECT_TRUE(pathExists(lock_));
}

TEST_F(StateLockTest, NestedWithLockTimesOutAndOuterStillReleases) {
  bool innerThrew = false, outerRan = false;
  StateLock::withLock(data_, 5.0, [&] {
    try {
      StateLock::withLock(data_, 0.1, [] {});
    } catch (const StateLockError&) {
      innerThrew = true;
    }
    outerRan = pathExists(lock_);
  });
  EXPECT_TRUE(innerThrew);
  EXPECT_TRUE(outerRan);
  EXPECT_FALSE(pathExists(lock_));
}

TEST_F(StateLockTest, WithLockReturnsTheBodysValue) {
  EXPECT_EQ(StateLock::withLock(data_, [] { return 42; }), 42);
  EXPECT_FALSE(pathExists(lock_));
}

// Waiting for the lock on the main thread freezes the interface: a wait of
// more than about 50 ms there is logged with its length and the path; waits
// on other threads, and short ones, are not.
TEST_F(StateLockTest, LongWaitOnTheMainThreadIsLogged) {
  ASSERT_TRUE(murla::platform::isMainThread());
  const auto sink = murla::Log::shared()->fileSink();
  ASSERT_NE(sink, nullptr);
  auto waitsLoggedFor = [&](const std::string& dataPath) {
    sink->flush();
    std::vector<long long> waits;
    const std::string all = readFile(sink->filePath());
    for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      auto obj = murla::json::parseObject(all.substr(start, end - start));
      if (!obj || murla::json::getString(*obj, "msg") != "state lock wait on the main thread") continue;
      const Json* input = murla::json::getObject(*obj, "input");
      if (!input || murla::json::getString(*input, "path") != dataPath) continue;
      EXPECT_EQ((*obj)["level"], 40);
      waits.push_back(murla::json::getInteger(*input, "waitedMs").value_or(-1));
    }
    return waits;
  };

  // Held by this thread: the wait runs into its time-out.
  ASSERT_TRUE(StateLock::tryAcquire(data_));
  EXPECT_THROW(StateLock::acquireBlocking(data_, 0.15), StateLockError);
  StateLock::release(data_);
  const auto waits = waitsLoggedFor(data_);
  ASSERT_EQ(waits.size(), 1u);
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

// Something at the lock's path that is no lock file (a pipe nobody writes, a
// link to a device) is never opened in a way that waits: it names no holder,
// so it stands for a holder unknown and only its age frees it.
TEST_F(StateLockTest, ALockPathHoldingNoFileNeverHoldsTheContender) {
  const struct {
    const char* name;
    std::function<int()> make;
  } cases[] = {
      {"a pipe nobody writes", [&] { return ::mkfifo(lock_.c_str(), 0600); }},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", lock_.c_str()); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.make(), 0) << c.name;
    // Opening a pipe, even without waiting, wakes a writer that waits on it:
    // the attempt must not open it at all.
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, lock_.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);
    auto attempt = std::async(std::launch::async, [&] { return StateLock::tryAcquire(data_); });
    const bool answered = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    char event[sizeof(struct inotify_event) + NAME_MAX + 1];
    EXPECT_LT(::read(opens, event, sizeof event), 0) << c.name << ": what stands at the lock's path was opened";
    ::close(opens);
    if (!answered) {
      // Stuck opening the pipe: a writer lets it go, so the test ends.
      const int writer = ::open(lock_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(answered) << c.name << ": the attempt waited on what stands at the lock's path";
    EXPECT_FALSE(attempt.get()) << c.name << ": a fresh one is an unknown holder's";
    EXPECT_TRUE(pathExists(lock_)) << c.name;

    // Aged past the stale time (the link's own times, not the device's).
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 60;
    old[1] = old[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_NO_THROW(StateLock::acquireBlocking(data_, 5)) << c.name;
    EXPECT_EQ(readFile(lock_), std::to_string(::getpid())) << c.name << ": a lock file of ours replaced it";
    StateLock::release(data_);
    EXPECT_FALSE(pathExists(lock_)) << c.name;
  }
}

// A lock nobody holds that cannot be taken for want of descriptors is not
// reported as a busy lock: the error says why.
TEST_F(StateLockTest, ATimeOutForWantOfDescriptorsSaysWhy) {
  const int status = murla::test_support::runWithFileSizeLimit(RLIM_INFINITY, [&] {
    murla::test_support::NoFreeDescriptors shortage;
    if (!shortage.ok()) return 2;
    try {
      StateLock::acquireBlocking(data_, 0);  // one attempt: nothing to log from the forked child
      return 3;
    } catch (const StateLockError& e) {
      if (e.createError() != EMFILE) return 4;
      if (std::string(e.what()).find(": cannot create the lock file: Too many open files") == std::string::npos)
        return 5;
      return 0;
    }
  });
  EXPECT_EQ(status, 0) << "2: no shortage made, 3: taken, 4: another cause, 5: not said";
  EXPECT_FALSE(pathExists(lock_));
  EXPECT_EQ(StateLockError("/x/state.json.lock").createError(), 0);
}
