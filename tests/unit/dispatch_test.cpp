/*
 * Checks that work handed over from any thread, timer, pipe or signal reaches the main thread, and
 * that a serial queue runs its tasks singly and in order. The main-queue tests post or arm
 * something, then turn the loop with runMainLoopFor() until a condition holds or the given seconds
 * run out. Their callbacks land on the thread the test itself runs on, so they share plain locals
 * without a lock. The serial queue works on a thread of its own, so its results are read after a
 * sync() or after its destruction.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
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
  // The main thread is blocked here, so this join returns because postMain() does not wait for its
  // task. The first five were posted before the worker began, which fixes the order of all ten.
  worker.join();
  ASSERT_TRUE(runMainLoopFor(2.0, [&] { return order.size() == 10; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(allOnMain);
}

TEST(Dispatch, PostMainAfterWaitsAndKeepsDeadlineOrder) {
  std::vector<std::string> order;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAt{};
  // Posted first but due last, so order of posting alone would fail the test.
  postMainAfter(60ms, [&] { order.push_back("late"); });
  postMainAfter(20ms, [&] { order.push_back("early"); firstAt = std::chrono::steady_clock::now() - start; });
  postMain([&] { order.push_back("now"); });
  ASSERT_TRUE(runMainLoopFor(2.0, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_GE(firstAt, 20ms);
}

TEST(Dispatch, RepeatingTimerTicksUntilCancelled) {
  int ticks = 0;
  RepeatingTimer timer(10ms, [&] { ++ticks; });
  EXPECT_FALSE(timer.isActive());
  timer.start();
  EXPECT_TRUE(timer.isActive());
  ASSERT_TRUE(runMainLoopFor(2.0, [&] { return ticks >= 3; }));
  timer.cancel();
  int atCancel = ticks;
  // Time for about five more ticks of 10 ms, none of which may come.
  runMainLoopFor(0.05);
  EXPECT_EQ(ticks, atCancel);
  EXPECT_FALSE(timer.isActive());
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
      // fetch_add returns the count from before, so anything but 0 means another task is still
      // inside.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // An empty task queued behind the 200: once it has run, they have all finished and order can be
  // read here.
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
    // Has to run at once on the queue's own thread. Queued instead, it would wait for the outer
    // task, which is waiting for it.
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
  EXPECT_TRUE(runMainLoopFor(2.0, [&] { return got == "ping"; }));
  // Cancelled before the descriptors are closed, so the loop does not go on watching a number that
  // the system may give to another file.
  source.cancel();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SignalSource, DeliversABlockedSignalOnTheMainQueue) {
  // Comes before the kill() below: SIGUSR1 ends the process by default, while a blocked one stays
  // pending until it is collected.
  blockSignals({SIGUSR1});
  int seen = 0;
  SignalSource source(SIGUSR1, [&] { ++seen; EXPECT_TRUE(isMainThread()); });
  ASSERT_TRUE(source.isValid());
  ::kill(::getpid(), SIGUSR1);
  EXPECT_TRUE(runMainLoopFor(2.0, [&] { return seen == 1; }));
}

TEST(Dispatch, RunOnMainAndWaitFromAWorker) {
  int value = 0;
  std::thread worker([&] { runOnMainAndWait([&] { value = isMainThread() ? 42 : -1; }); });
  // The loop must turn before the join, because the worker is waiting for the main thread. A run
  // on the wrong thread sets -1, which ends this wait at once and fails the check below.
  ASSERT_TRUE(runMainLoopFor(2.0, [&] { return value != 0; }));
  worker.join();
  EXPECT_EQ(value, 42);
}
