#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <optional>

#include <QCoreApplication>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

using namespace murla::platform;
using namespace std::chrono_literals;

TEST(Dispatch, PostMainRunsInOrderOnTheMainThreadFromAnyThread) {
  std::vector<int> order;
  bool allOnMain = true;
  for (int i = 0; i < 5; ++i) postMain([&, i] { order.push_back(i); allOnMain &= isMainThread(); });
  std::thread worker([&] {
    for (int i = 5; i < 10; ++i) postMain([&, i] { order.push_back(i); allOnMain &= isMainThread(); });
  });
  worker.join();
  ASSERT_TRUE(runMainLoopFor(60, [&] { return order.size() == 10; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(allOnMain);
}

TEST(Dispatch, PostMainAfterWaitsAndKeepsDeadlineOrder) {
  std::vector<std::string> order;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAt{};
  postMainAfter(60ms, [&] { order.push_back("late"); });
  postMainAfter(20ms, [&] { order.push_back("early"); firstAt = std::chrono::steady_clock::now() - start; });
  postMain([&] { order.push_back("now"); });
  ASSERT_TRUE(runMainLoopFor(60, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_GE(firstAt, 20ms);
}

TEST(Dispatch, RepeatingTimerTicksUntilCancelled) {
  int ticks = 0;
  RepeatingTimer timer(10ms, [&] { ++ticks; });
  EXPECT_FALSE(timer.isActive());
  timer.start();
  EXPECT_TRUE(timer.isActive());
  ASSERT_TRUE(runMainLoopFor(60, [&] { return ticks >= 3; }));
  timer.cancel();
  int atCancel = ticks;
  runMainLoopFor(0.05);
  EXPECT_EQ(ticks, atCancel);
  EXPECT_FALSE(timer.isActive());
}

// Timers on the beat whose intervals are multiples of one another tick in
// the same turn of the main queue, however late a turn comes: every tick of
// the lead comes with a tick of its follower, whether the follower started
// after it or before (the lead then moves the grid to its own start). A
// turn ends when the tasks its ticks posted run.
TEST(Dispatch, TimersOnTheBeatTickTogether) {
  for (const bool followerFirst : {false, true}) {
    SCOPED_TRACE(followerFirst ? "the follower started first" : "the lead started first");
    // When the lead goes first, the follower must join before the lead's
    // first tick is due; a round where a busy machine held the loop past
    // that is made again, since its lone first tick would be right.
    for (int attempt = 1;; ++attempt) {
      // The ticks of the turn under way; the turn's first tick posts the task
      // that closes it.
      struct Turn {
        bool lead = false, follower = false;
      };
      std::optional<Turn> turn;
      int leads = 0, follows = 0, leadsAlone = 0;
      const auto tick = [&](bool isLead) {
        if (!turn) {
          turn.emplace();
          postMain([&] {
            if (turn->lead && !turn->follower) ++leadsAlone;
            turn.reset();
          });
        }
        (isLead ? turn->lead : turn->follower) = true;
      };
      std::chrono::steady_clock::time_point leadStart, firstLead;
      RepeatingTimer lead(
          60ms,
          [&] {
            if (++leads == 1) firstLead = std::chrono::steady_clock::now();
            tick(true);
          },
          OnBeat::lead);
      RepeatingTimer follower(
          30ms,
          [&] {
            ++follows;
            tick(false);
          },
          OnBeat::follow);
      if (followerFirst) {
        follower.start();
        runMainLoopFor(0.04);
      }
      leadStart = std::chrono::steady_clock::now();
      lead.start();
      if (!followerFirst) {
        runMainLoopFor(0.01);
        if (leads > 0 || std::chrono::steady_clock::now() - leadStart >= 45ms) {
          lead.cancel();
          ASSERT_TRUE(runMainLoopFor(10, [&] { return !turn; }));  // a turn under way closes
          ASSERT_LT(attempt, 20) << "the main loop never ran the follower's start in time";
          continue;
        }
        follower.start();
      }
      EXPECT_TRUE(lead.isActive() && follower.isActive());
      ASSERT_TRUE(runMainLoopFor(60, [&] { return leads >= 5 && !turn; }));
      lead.cancel();
      follower.cancel();
      EXPECT_FALSE(lead.isActive() || follower.isActive());
      EXPECT_GE(firstLead - leadStart, 60ms);  // the lead's first tick: one interval after its start
      EXPECT_EQ(leadsAlone, 0) << "of " << leads << " ticks of the lead";
      EXPECT_GE(follows, leads);
      const int atCancel = follows + leads;
      runMainLoopFor(0.1);
      EXPECT_EQ(follows + leads, atCancel);
      break;
    }
  }
}

TEST(Dispatch, RunMainLoopForReportsAnUnmetCondition) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runMainLoopFor(0.05, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
  SerialQueue queue("test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, KnowsItsOwnThreadAndSyncFromInsideDoesNotDeadlock) {
  SerialQueue queue("test.current");
  EXPECT_FALSE(queue.isCurrent());
  bool inside = false, nested = false;
  queue.sync([&] {
    inside = queue.isCurrent();
    queue.sync([&] { nested = true; });
  });
  EXPECT_TRUE(inside);
  EXPECT_TRUE(nested);
}

TEST(SerialQueue, DestructionRunsWhatIsAlreadyQueued) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.drain");
    for (int i = 0; i < 50; ++i) queue.async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(ReadSource, CallsBackOnTheMainQueueWhenDataArrives) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  ReadSource source(fds[0], [&] {
    char buffer[64];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  });
  std::thread writer([&] { ASSERT_EQ(::write(fds[1], "ping", 4), 4); });
  writer.join();
  EXPECT_TRUE(runMainLoopFor(60, [&] { return got == "ping"; }));
  source.cancel();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SignalSource, DeliversABlockedSignalOnTheMainQueue) {
  blockSignals({SIGUSR1});
  int seen = 0;
  SignalSource source(SIGUSR1, [&] { ++seen; EXPECT_TRUE(isMainThread()); });
  ASSERT_TRUE(source.isValid());
  // Aimed at this thread: worker threads of earlier tests started before the
  // signal was blocked (the application blocks its signals before any thread).
  ::pthread_kill(::pthread_self(), SIGUSR1);
  EXPECT_TRUE(runMainLoopFor(60, [&] { return seen == 1; }));
}

TEST(Dispatch, RunOnMainAndWaitFromAWorker) {
  int value = 0;
  std::thread worker([&] { runOnMainAndWait([&] { value = isMainThread() ? 42 : -1; }); });
  ASSERT_TRUE(runMainLoopFor(60, [&] { return value != 0; }));
  worker.join();
  EXPECT_EQ(value, 42);
}

// ---------------------------------------------------------------- failures and waits

namespace {

// Collects what the dispatch layer reports while a test runs.
class ReportCollector {
 public:
  ReportCollector() {
    setDispatchReporter([this](const DispatchReport& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
    });
  }
  ~ReportCollector() { setDispatchReporter({}); }
  std::vector<DispatchReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::size_t count(DispatchReport::Kind kind) {
    std::size_t n = 0;
    for (const auto& r : reports()) n += r.kind == kind;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<DispatchReport> reports_;
};

}  // namespace

TEST(Dispatch, AThrowingTaskIsReportedAndTheQueuesGoOn) {
  ReportCollector collector;
  SerialQueue serial("test.throws");
  WorkerQueue worker("test.throws.pool", 2);
  std::atomic<int> after{0};

  postMain([] { throw std::runtime_error("main boom"); });
  postMain([&] { after.fetch_add(1); });
  serial.async([] { throw std::runtime_error("serial boom"); });
  serial.async([&] { after.fetch_add(1); });
  worker.async([] { throw 7; });
  worker.async([&] { after.fetch_add(1); });

  ASSERT_TRUE(runMainLoopFor(60, [&] { return after.load() == 3 && collector.count(DispatchReport::Kind::taskFailed) == 3; }));
  std::vector<std::string> seen;
  for (const auto& r : collector.reports()) {
    if (r.kind == DispatchReport::Kind::taskFailed) seen.push_back(r.queue + ": " + r.detail);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"murla.main: main boom",
                                            "test.throws.pool: an exception that is not a std::exception",
                                            "test.throws: serial boom"}));
}

TEST(Dispatch, AWaitedTaskHandsItsExceptionToTheWaiter) {
  ReportCollector collector;
  SerialQueue serial("test.rethrow");
  EXPECT_THROW(serial.sync([] { throw std::invalid_argument("bad"); }), std::invalid_argument);
  EXPECT_THROW(wait(serial.submit([]() -> int { throw std::out_of_range("far"); }), serial.label()), std::out_of_range);
  EXPECT_EQ(wait(WorkerQueue::shared().submit([] { return 6 * 7; }), "shared"), 42);

  std::exception_ptr fromMain;
  std::atomic<bool> caught{false};
  std::thread t([&] {
    try {
      runOnMainAndWait([] { throw std::logic_error("on main"); });
    } catch (...) {
      fromMain = std::current_exception();
    }
    caught = true;
  });
  ASSERT_TRUE(runMainLoopFor(60, [&] { return caught.load(); }));
  t.join();
  EXPECT_THROW(std::rethrow_exception(fromMain), std::logic_error);
  // Handed on, so not also reported as lost.
  EXPECT_EQ(collector.count(DispatchReport::Kind::taskFailed), 0u);
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnTask) {
  // The queue's thread outlives the object here; it must not touch freed
  // memory (AddressSanitizer builds check this) and still runs what was queued.
  std::atomic<int> ran{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> bothQueued{false};
  auto* queue = new SerialQueue("test.selfdestroy");
  queue->async([&] {
    while (!bothQueued.load()) std::this_thread::sleep_for(1ms);
    delete queue;
    destroyed = true;
  });
  // Queued before the delete runs: must still run after it.
  queue->async([&] { ran.fetch_add(1); });
  bothQueued = true;
  ASSERT_TRUE(runMainLoopFor(60, [&] { return destroyed.load() && ran.load() == 1; }));
}

TEST(WorkerQueue, RunsUpToItsThreadCountAtOnce) {
  WorkerQueue pool("test.pool", 3);
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<bool> release{false};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(pool.submit([&] {
      const int now = inside.fetch_add(1) + 1;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
      while (!release.load()) std::this_thread::sleep_for(1ms);
      inside.fetch_sub(1);
    }));
  }
  // Three tasks meet inside at once; never a fourth.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (maxInside.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(maxInside.load(), 3);
  release = true;
  for (auto& f : done) f.get();
  EXPECT_EQ(maxInside.load(), 3);
  EXPECT_TRUE(WorkerQueue::shared().maxThreads() >= 2);
}

// A thread left waiting by earlier work is one thread, not one per task
// queued before it wakes: a second task must not wait behind a first that
// blocks while the queue may still grow.
TEST(WorkerQueue, TasksQueuedBeforeAnIdleThreadWakesEachGetAThread) {
  WorkerQueue pool("test.idle", 2);
  pool.submit([] {}).get();
  std::this_thread::sleep_for(20ms);  // its one thread now waits, idle
  for (int round = 0; round < 50; ++round) {
    std::promise<void> secondRan;
    auto second = secondRan.get_future();
    auto first = pool.submit([&second] { return second.wait_for(5s) == std::future_status::ready; });
    pool.async([&secondRan] { secondRan.set_value(); });
    ASSERT_TRUE(first.get()) << "round " << round;
  }
}

TEST(WorkerQueue, DestructionRunsWhatIsQueuedAndKnowsItsThreads) {
  std::atomic<int> ran{0};
  std::atomic<int> onQueue{0};
  {
    WorkerQueue pool("test.pool.drain", 2);
    EXPECT_FALSE(pool.isCurrent());
    for (int i = 0; i < 40; ++i) {
      pool.async([&] {
        ran.fetch_add(1);
        if (pool.isCurrent()) onQueue.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ran.load(), 40);
  EXPECT_EQ(onQueue.load(), 40);
}

TEST(Dispatch, ALongWaitOfTheMainThreadIsReported) {
  ReportCollector collector;
  // The threshold, on waits of a given length: a short one is not reported.
  detail::noteWait("test.short", std::chrono::steady_clock::now() - kSlowMainWait / 5);
  EXPECT_TRUE(collector.reports().empty());

  SerialQueue serial("test.slow");
  serial.sync([] { std::this_thread::sleep_for(kSlowMainWait + 30ms); });
  const auto reports = collector.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, DispatchReport::Kind::slowMainWait);
  EXPECT_EQ(reports[0].queue, "test.slow");
  EXPECT_GE(reports[0].millis, static_cast<double>(kSlowMainWait.count()));

  // Waits off the main thread are nobody's concern here.
  std::thread t([&] { serial.sync([] { std::this_thread::sleep_for(kSlowMainWait + 30ms); }); });
  t.join();
  EXPECT_EQ(collector.reports().size(), 1u);
}

namespace {

// What a death test's child says on stderr before it ends: the failure of
// EXPECT_EXIT shows it beside the bare exit status.
[[noreturn]] void exitSaying(int status, const std::string& what) {
  std::fprintf(stderr, "the child ends with status %d: %s\n", status, what.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// The meaning of `status` in a child's table of them.
template <std::size_t N>
std::string meaningOf(int status, const char* const (&meanings)[N]) {
  return status >= 0 && static_cast<std::size_t>(status) < N ? meanings[status] : "a status the test does not know";
}

constexpr int kHungStatus = 124;

// A hang of the child is ended after `seconds` by an alarm, which says so
// (the status alone would read as any other failure).
void endAHangAfter(unsigned seconds) {
  static char note[96];
  static std::size_t length = 0;
  const int n = std::snprintf(note, sizeof note, "the child hung: ended by its alarm after %u s (status %d)\n",
                              seconds, kHungStatus);
  length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof note - 1) : 0;
  std::signal(SIGALRM, [](int) {
    const ssize_t ignored = ::write(STDERR_FILENO, note, length);
    (void)ignored;
    std::_Exit(kHungStatus);
  });
  ::alarm(seconds);
}

constexpr const char* kWaitAfterTheEnd[] = {"the worker's wait failed with QueueEnded",
                                            "the worker's wait on the ended main queue returned as if it ran"};

// The exit status of a death test's child, after the application object
// (and with it the main queue) went: 0 when a worker then waiting on the main
// queue is told at once that it ended.
int waitOnTheEndedMainQueue() {
  delete QCoreApplication::instance();
  int outcome = 1;
  std::thread t([&] {
    try {
      runOnMainAndWait([] {});
    } catch (const QueueEnded&) {
      outcome = 0;
    }
  });
  t.join();
  return outcome;
}

}  // namespace

// The child of a death test ends the main queue by deleting the application
// object; a worker then waiting on the main queue must fail at once.
TEST(DispatchDeathTest, WaitingOnTheMainQueueAfterItEndedFailsFast) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        endAHangAfter(10);
        const int status = waitOnTheEndedMainQueue();
        exitSaying(status, meaningOf(status, kWaitAfterTheEnd));
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

// The exit status of a death test's child: 0 when its worker waiting for a
// task that the main thread queued, and then deleted the application object,
// is told the queue ended (the task never ran).
constexpr const char* kDroppedWithTheQueue[] = {
    "the waiter was told the queue ended, and the task never ran",
    "the waiter's wait returned as if its task ran", "the task ran after the application object went"};
int dropQueuedTaskWithTheApplication() {
  bool ran = false;
  auto packaged = detail::packaged([&ran] { ran = true; });
  postMain(std::move(packaged.first));
  int outcome = 1;
  std::thread waiter([&outcome, future = std::move(packaged.second)]() mutable {
    try {
      detail::await(std::move(future), "murla.main");
    } catch (const QueueEnded&) {
      outcome = 0;
    }
  });
  delete QCoreApplication::instance();
  waiter.join();
  return ran ? 2 : outcome;
}

// The number of rounds, of kRounds, in which workers waiting on the main
// queue while the application object was deleted did not all end with
// QueueEnded. Each round makes a new application object.
int roundsOfWorkersWaitingAsTheApplicationGoes() {
  static int argc = 1;
  static char name[] = "dispatch-test";
  static char* argv[] = {name, nullptr};
  constexpr int kRounds = 30;
  constexpr int kWorkers = 4;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    std::atomic<int> ran{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          try {
            runOnMainAndWait([&] { ran.fetch_add(1); });
          } catch (const QueueEnded&) {
            ended.fetch_add(1);
            return;
          }
        }
      });
    }
    // Every worker busy posting before the object goes.
    runMainLoopFor(30, [&] { return ran.load() >= 5 * kWorkers; });
    delete QCoreApplication::instance();
    for (auto& t : workers) t.join();
    if (ended.load() != kWorkers) ++failures;
  }
  return failures;
}

}  // namespace

// The task is on the main queue before the application object goes (posted
// from the main thread itself, so no wait is needed to know it): it is dropped
// unrun, and the worker waiting for it is told the queue ended.
TEST(DispatchDeathTest, AWaiterWhoseTaskIsDroppedWithTheMainQueueFailsToo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        endAHangAfter(10);
        const int status = dropQueuedTaskWithTheApplication();
        exitSaying(status, meaningOf(status, kDroppedWithTheQueue));
      },
      ::testing::ExitedWithCode(0), "");
}

// Workers keep waiting on the main queue while the application object is
// deleted under them, again and again: each wait either runs its task or
// fails with QueueEnded; none crashes (a worker once read the object, or
// posted to the queue's receiver, as the main thread deleted it) or hangs.
TEST(DispatchDeathTest, WorkersWaitingOnTheMainQueueAsTheApplicationGoesNeitherCrashNorHang) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        endAHangAfter(120);
        const int failed = roundsOfWorkersWaitingAsTheApplicationGoes();
        exitSaying(failed == 0 ? 0 : 1, std::to_string(failed) + " rounds had a worker that did not end with QueueEnded");
      },
      ::testing::ExitedWithCode(0), "");
}

// Every build with tests carries the check, optimised or not (CMake sets
// MURLA_CHECK_MAIN_THREAD), so the whole suite runs with it on; a build that
// left it out fails here.
TEST(DispatchDeathTest, MainThreadOnlyCodeStopsElsewhere) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        std::thread t([] {
          RepeatingTimer timer(10ms, [] {});
          timer.start();
        });
        t.join();
      },
      "must run on the main thread");
}

namespace {

// What a delayed task's captures hold: the last reference to a queue, let
// go only once the main thread has queued work on that queue, whose thread
// the layer's own thread must then make.
struct LastReference {
  struct Shared {
    std::atomic<bool> taskRan{false};     // the delayed task was queued after all
    std::promise<void> lettingGo;         // its captures are being destroyed
    std::promise<void> posted;            // the main thread has queued its work
    std::atomic<bool> postedInTime{false};
    std::atomic<bool> released{false};    // the queue's end returned
    std::atomic<bool> workRan{false};     // the work queued on it ran
  };
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<Shared> shared;

  ~LastReference() {
    if (!shared) return;
    const bool dropped = !shared->taskRan;
    shared->lettingGo.set_value();
    if (dropped) shared->postedInTime = shared->posted.get_future().wait_for(20s) == std::future_status::ready;
    queue.reset();
    shared->released = true;
  }
};

// The exit status of a death test's child: 0 when a delayed task dropped
// because its queue went first ends the queue its captures held last
// without a hang, and the work the main thread queued on that queue as it
// went still runs; 2 when the main thread could not queue it meanwhile; 3
// when the work never ran; 4 when the captures were never let go, or the
// task ran at every delay.
constexpr const char* kDroppedDelayedTask[] = {
    "the queue held last ended without a hang, and the work queued on it ran",
    "a status the child never gives", "the main thread could not queue its work while the captures were let go",
    "the work queued on the queue held last never ran",
    "the captures were never let go, or the task ran at every delay"};
int dropDelayedTaskHoldingTheLastReference() {
  // A main thread slower than the delay lets the task run: tried again
  // with a longer one.
  for (const Millis delay : {Millis(300), Millis(3000), Millis(20000)}) {
    auto shared = std::make_shared<LastReference::Shared>();
    auto held = std::make_shared<SerialQueue>("test.held.last");
    SerialQueue* last = held.get();
    auto doomed = std::make_unique<SerialQueue>("test.dropped");
    auto captured = std::make_shared<LastReference>();  // made in place: no copy of it ever ends
    captured->queue = std::move(held);
    captured->shared = shared;
    doomed->asyncAfter(delay, [captured] { captured->shared->taskRan = true; });
    captured.reset();
    doomed.reset();
    if (shared->lettingGo.get_future().wait_for(delay + 20s) != std::future_status::ready) return 4;
    if (shared->taskRan) continue;
    last->async([shared] { shared->workRan = true; });
    shared->posted.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(shared->released && shared->workRan) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (!shared->postedInTime) return 2;
    return shared->workRan ? 0 : 3;
  }
  return 4;
}

}  // namespace

// A delayed task is dropped on the layer's own thread when its queue went
// before it was due. Its captures may hold the last reference to another
// queue whose thread the main thread has just asked that same helper to
// make: the helper lets the task go outside its lock (else the main
// thread's request waits on it), and the queue's end there waits for no
// thread (only the helper could make it). The queued work still runs.
TEST(DispatchDeathTest, ADroppedDelayedTaskEndsTheQueueItHeldLastWithoutAHang) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        endAHangAfter(100);  // before the case times out
        const int status = dropDelayedTaskHoldingTheLastReference();
        exitSaying(status, meaningOf(status, kDroppedDelayedTask));
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- serial queues on a pool

namespace {

// Distinct threads that ran tasks, and whether a queue's tasks ever overlapped.
struct Lane {
  explicit Lane(const std::string& label, const WorkerQueue& pool) : queue(label, pool) {}
  SerialQueue queue;
  std::vector<int> order;  // written only by the queue's own tasks
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> current{true};

  void add(int i, std::mutex& threadsLock, std::vector<std::thread::id>& threads) {
    queue.async([this, i, &threadsLock, &threads] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (!queue.isCurrent()) current = false;
      order.push_back(i);
      {
        std::lock_guard lock(threadsLock);
        if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
          threads.push_back(std::this_thread::get_id());
      }
      running.fetch_sub(1);
    });
  }
};

int processThreads() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(status);
  return n;
}

}  // namespace

TEST(PooledSerialQueue, EachQueueStaysSerialAndInOrderAndOneHeldQueueHoldsNoOther) {
  WorkerQueue pool("test.lanes", 3);
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int q = 0; q < 6; ++q) lanes.push_back(std::make_unique<Lane>("test.lane." + std::to_string(q), pool));

  // The first queue's first task holds its pool thread until the gate opens.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> held{false};
  Lane& first = *lanes[0];
  first.queue.async([&] {
    held = true;
    EXPECT_EQ(opened.wait_for(60s), std::future_status::ready);
  });
  for (int i = 0; i < 100; ++i)
    for (auto& lane : lanes) lane->add(i, threadsLock, threads);

  // Every other queue runs to its end on the pool's other threads meanwhile.
  for (std::size_t q = 1; q < lanes.size(); ++q) {
    std::promise<void> done;
    auto finished = done.get_future();
    lanes[q]->queue.async([&done] { done.set_value(); });
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready) << "queue " << q << " waited behind a held one";
  }
  EXPECT_TRUE(held.load());
  EXPECT_TRUE(first.order.empty()) << "a task ran before the one ahead of it in its queue ended";

  gate.set_value();
  first.queue.sync([] {});
  for (std::size_t q = 0; q < lanes.size(); ++q) {
    Lane& lane = *lanes[q];
    ASSERT_EQ(lane.order.size(), 100u) << q;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lane.order[static_cast<std::size_t>(i)], i) << q;
    EXPECT_FALSE(lane.overlapped.load()) << "two tasks of queue " << q << " ran at once";
    EXPECT_TRUE(lane.current.load()) << "queue " << q << " did not know its own task";
    EXPECT_FALSE(lane.queue.isCurrent());
  }
  EXPECT_LE(threads.size(), 3u);
  // A task waiting for its own queue runs at once.
  bool nested = false;
  first.queue.sync([&] { first.queue.sync([&] { nested = true; }); });
  EXPECT_TRUE(nested);
}

TEST(PooledSerialQueue, ThreadsDoNotGrowWithTheNumberOfQueues) {
  const int before = processThreads();
  ASSERT_GT(before, 0);
  WorkerQueue pool("test.lanes.many", 2);
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int q = 0; q < 200; ++q) {
    lanes.push_back(std::make_unique<Lane>("test.many." + std::to_string(q), pool));
    for (int i = 0; i < 5; ++i) lanes.back()->add(i, threadsLock, threads);
  }
  for (auto& lane : lanes) lane->queue.sync([] {});
  EXPECT_LE(processThreads() - before, 2) << "queues on a pool made threads of their own";
  EXPECT_LE(threads.size(), 2u);
  for (auto& lane : lanes) EXPECT_EQ(lane->order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(PooledSerialQueue, WhatIsQueuedRunsAfterTheQueueIsGoneEvenFromItsOwnTask) {
  WorkerQueue pool("test.lanes.gone", 2);
  std::atomic<int> ran{0};
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  {
    SerialQueue queue("test.gone", pool);
    queue.async([opened] { opened.wait_for(60s); });
    for (int i = 0; i < 20; ++i) queue.async([&] { ran.fetch_add(1); });
  }  // gone without waiting: its first task is still held
  EXPECT_EQ(ran.load(), 0);
  gate.set_value();

  std::atomic<bool> destroyed{false};
  auto* own = new SerialQueue("test.gone.own", pool);
  own->async([own, &destroyed] {
    delete own;
    destroyed = true;
  });
  ASSERT_TRUE(runMainLoopFor(60, [&] { return ran.load() == 20 && destroyed.load(); }));
}

// ---------------------------------------------------------------- idle threads end

namespace {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool threadAlive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

bool waitUntilGone(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (threadAlive(tid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(SerialQueue, WithAnIdleExpiryItsThreadEndsAndTheNextTaskMakesAnother) {
  SerialQueue queue("test.expiry", 30ms);
  const pid_t first = queue.submit(threadId).get();
  ASSERT_TRUE(waitUntilGone(first)) << "the idle thread stayed";
  std::vector<int> order;
  std::atomic<bool> current{true};
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      if (!queue.isCurrent()) current = false;
      order.push_back(i);
    });
  }
  queue.sync([] {});
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(current.load());
}

// A queue made without an expiry of its own still lets an idle thread go
// (an idle service would otherwise hold one per queue it ever used), and
// works on as before once work comes again.
TEST(SerialQueue, QueuesMadeWithoutAnExpiryLetTheirIdleThreadsGo) {
  SerialQueue serial("test.default.serial");
  WorkerQueue pool("test.default.pool", 3);
  std::vector<pid_t> threads = {serial.submit(threadId).get()};
  std::atomic<int> started{0};
  std::vector<std::future<pid_t>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(pool.submit([&started] {
      ++started;
      while (started.load() < 3) std::this_thread::sleep_for(1ms);  // all three at once
      return threadId();
    }));
  }
  for (auto& f : running) threads.push_back(f.get());
  ASSERT_EQ(std::set<pid_t>(threads.begin(), threads.end()).size(), 4u);
  const auto since = std::chrono::steady_clock::now();
  for (pid_t tid : threads) EXPECT_TRUE(waitUntilGone(tid)) << "thread " << tid << " stayed";
  EXPECT_GE(std::chrono::steady_clock::now() - since, kIdleThreadExpiry - 100ms) << "gone before it was idle long";
  EXPECT_NE(serial.submit(threadId).get(), threads[0]);
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(PooledSerialQueue, APoolWhoseThreadsEndedServesItsQueuesAgain) {
  WorkerQueue pool("test.lanes.expiry", 2, 30ms);
  SerialQueue queue("test.lane.expiry", pool);
  const pid_t first = queue.submit(threadId).get();
  ASSERT_TRUE(waitUntilGone(first));
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) queue.async([&order, i] { order.push_back(i); });
  queue.sync([] {});
  EXPECT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}
