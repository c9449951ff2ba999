// The state lock's and the service lock's own suites ([state-lock],
// [service-lock]), run through the switch table.
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace murla {

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void plant(const std::string& path, const std::string& content) {
  files::writeAtomically(path, content, {0600, files::Sync::None});
}

// How long one locked increment of the concurrency check may wait for the
// lock. The check is for lost updates; on a loaded machine one of eight
// contenders can lose the race for the lock for many seconds running.
constexpr double kIncrementWait = 60.0;

// The concurrency check's counter; -1 for a missing file, bad JSON or no key.
long long readCount(const std::string& path) {
  auto raw = files::read(path);
  auto obj = raw ? json::parseObject(*raw) : std::nullopt;
  return obj ? json::getInteger(*obj, "count").value_or(-1) : -1;
}

// A pid that names no process: 999999 unless that happens to be alive, then
// the pid of a child that has ended and been reaped.
int deadPid() {
  if (::kill(999999, 0) != 0 && errno == ESRCH) return 999999;
  platform::ChildOptions options;
  options.program = "/bin/true";
  options.output = platform::ChildStdio::Null;
  options.errors = platform::ChildStdio::Null;
  platform::Child child(options);
  return child.wait(std::chrono::seconds(10)) ? child.pid() : 999999;
}

}  // namespace

selftest::Counts StateLock::runSelfTest() {
  selftest::Counts counts;
  const auto check = selftest::Recorder::failPrefixed(counts, "[state-lock] FAIL: ");

  const std::string dir = platform::tempDir() + "murla-state-lock-selftest-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string data = dir + "/state.json";
  const std::string lp = lockPath(data);

  // 1-4: acquire, contend, release.
  check("first acquire", tryAcquire(data));
  check("lock file present", exists(lp));
  check("second acquire blocked", !tryAcquire(data) && exists(lp));
  release(data);
  check("lock file cleared after release", !exists(lp));
  ::unlink(lp.c_str());

  // 5: withLock runs its body under the lock and releases it.
  {
    bool inside = false, ran = false, threw = false;
    try {
      withLock(data, 10.0, [&] {
        ran = true;
        inside = exists(lp);
      });
    } catch (...) {
      threw = true;
    }
    check("inside withLock body, lock file present", inside);
    check("withLock did not throw", !threw);
    check("body actually ran", ran);
    check("lock released after withLock", !exists(lp));
  }
  ::unlink(lp.c_str());

  // 6: a throwing body passes its error on and still releases.
  {
    struct Boom : std::exception {};
    bool caught = false;
    try {
      withLock(data, 10.0, [] { throw Boom(); });
    } catch (const Boom&) {
      caught = true;
    } catch (...) {
    }
    check("error from body is passed on", caught);
    check("lock released after throw", !exists(lp));
  }
  ::unlink(lp.c_str());

  // 7: a lock file naming a dead process is reclaimed.
  {
    plant(lp, std::to_string(deadPid()));
    bool ok = true;
    try {
      acquireBlocking(data, 1.0);
    } catch (...) {
      ok = false;
    }
    check("stale-pid acquire reclaims", ok);
    if (ok) release(data);
  }
  ::unlink(lp.c_str());

  // 8: a lock file naming a live process (pid reuse) is reclaimed by age.
  {
    plant(lp, std::to_string(::getpid()));
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, lp.c_str(), times, 0);
    bool ok = true;
    try {
      acquireBlocking(data, 1.0);
    } catch (...) {
      ok = false;
    }
    check("pid-reuse acquire reclaims via age", ok);
    if (ok) release(data);
  }
  ::unlink(lp.c_str());

  // 9: a fresh lock held by a live process makes acquireBlocking time out.
  {
    check("hold acquire", tryAcquire(data));
    auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    try {
      acquireBlocking(data, 0.2);
    } catch (const StateLockError&) {
      timedOut = true;
    } catch (...) {
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    check("acquire-while-held throws timeout", timedOut);
    check("acquire-while-held respects timeout", spent >= 0.15 && spent < 2.0);
    release(data);
  }
  ::unlink(lp.c_str());

  // 10: concurrent locked increments lose nothing.
  {
    const std::string counter = dir + "/counter.json";
    plant(counter, "{\"count\":0}");
    constexpr int workers = 8, perWorker = 50;
    {
      platform::WorkerQueue queue("murla.selftest.state-lock", workers);
      for (int t = 0; t < workers; ++t) {
        queue.async([&counter] {
          for (int i = 0; i < perWorker; ++i) {
            try {
              withLock(counter, kIncrementWait, [&counter] {
                std::string raw = files::read(counter).value_or(std::string());
                long long value = 0;
                if (auto obj = json::parseObject(raw)) value = json::getInteger(*obj, "count").value_or(0);
                auto written = files::writeAtomically(counter, "{\"count\":" + std::to_string(value + 1) + "}",
                                                      {0644, files::Sync::None});
                if (!written) throw std::runtime_error(written.message());
              });
            } catch (const std::exception& e) {
              selftest::writeStderrLine(std::string("[state-lock] increment failed: ") + e.what());
            }
          }
        });
      }
      // Destroying the queue runs what it holds, then ends its threads: this
      // waits for every worker, without a time-out.
    }
    const long long count = readCount(counter);
    check("concurrent counter is exactly threads*perThread (=" + std::to_string(workers * perWorker) + "), got " +
              std::to_string(count),
          count == workers * perWorker);
  }

  selftest::writeStdoutLine(selftest::summaryLine("[state-lock]", counts));
  std::filesystem::remove_all(dir, ec);
  return counts;
}

selftest::Counts ServiceLockSelfTest::runSelfTest() {
  selftest::Counts counts;
  const auto check = selftest::Recorder::failPrefixed(counts, "[service-lock] FAIL: ");
  const std::string dir = platform::tempDir() + "murla-lock-selftest-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string lock = dir + "/test.lock";

  using Outcome = ServiceLockAttempt::Outcome;
  check("first acquire", tryServiceLock(lock).outcome == Outcome::taken);
  check("second acquire refused", tryServiceLock(lock).outcome == Outcome::heldElsewhere);
  const std::string content = files::read(lock).value_or(std::string());
  check("pid stamped", text::trimWhitespaceAndNewlines(content) == std::to_string(::getpid()));
  check("missing dir handled", tryServiceLock(std::string("/no/such/path/murla.lock")).outcome == Outcome::failed);

  selftest::writeStdoutLine(selftest::summaryLine("[service-lock]", counts));
  std::filesystem::remove_all(dir, ec);
  return counts;
}

}  // namespace murla
