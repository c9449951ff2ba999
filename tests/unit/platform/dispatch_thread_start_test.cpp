// Work posted from the main thread never has the main thread make a queue
// thread: making one waits on the dynamic loader while another thread loads
// a library. Every pthread_create of this test program passes through
// tests/unit/thread_making.cpp, which counts the threads each thread makes
// and can hold every making back, as a loader busy with a library would.
#include "platform/dispatch.h"
#include "tests/unit/thread_making.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murla::platform {
namespace {

using namespace std::chrono_literals;
using test_support::HeldThreadMaking;
using test_support::threadsMadeHere;

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool tidAlive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

struct PostCase {
  const char* name;
  // Made before the hold; `post` then queues each task on it from the main
  // thread.
  std::function<std::shared_ptr<TaskQueue>()> make;
  std::function<void(TaskQueue&, Task)> post;
  int tasks;  // more than one only where they run one at a time, in order
};

// A queue whose one idle thread has already ended: work that comes later
// needs a thread made again.
std::shared_ptr<TaskQueue> serialWhoseThreadEnded() {
  auto queue = std::make_shared<SerialQueue>("test.made.again", 20ms);
  const pid_t first = queue->submit(currentTid).get();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (tidAlive(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(tidAlive(first)) << "the idle thread stayed";
  return queue;
}

TEST(DispatchThreadStart, PostingFromTheMainThreadMakesNoThreadThere) {
  const auto now = [](TaskQueue& q, Task t) { q.async(std::move(t)); };
  const PostCase cases[] = {
      {"a new serial queue", [] { return std::make_shared<SerialQueue>("test.made.first"); }, now, 3},
      {"a serial queue whose idle thread ended", serialWhoseThreadEnded, now, 3},
      {"a new pool", [] { return std::make_shared<WorkerQueue>("test.made.pool", 3); }, now, 1},
      {"a delayed task on a new serial queue", [] { return std::make_shared<SerialQueue>("test.made.later"); },
       [](TaskQueue& q, Task t) { q.asyncAfter(1ms, std::move(t)); }, 1},
  };
  ASSERT_TRUE(isMainThread());
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TaskQueue> queue = c.make();
    std::vector<int> order;
    std::atomic<int> ran{0};
    std::atomic<bool> onMain{false};
    {
      HeldThreadMaking held;
      const int before = threadsMadeHere();
      for (int i = 0; i < c.tasks; ++i) {
        c.post(*queue, [&, i] {
          if (isMainThread()) onMain = true;
          order.push_back(i);
          ++ran;
        });
      }
      EXPECT_EQ(threadsMadeHere() - before, 0) << "the main thread made a thread";
      EXPECT_EQ(ran.load(), 0) << "a task ran while no thread could be made";
    }
    ASSERT_TRUE(runMainLoopFor(60, [&] { return ran.load() == c.tasks; })) << "the work never ran";
    EXPECT_FALSE(onMain.load());
    std::vector<int> want;
    for (int i = 0; i < c.tasks; ++i) want.push_back(i);
    EXPECT_EQ(order, want);
  }
}

// A queue destroyed while its thread is still being made runs what was
// queued before it goes, as it does when its thread is there.
TEST(DispatchThreadStart, AQueueDestroyedWhileItsThreadIsMadeRunsItsWork) {
  std::atomic<int> ran{0};
  std::atomic<bool> destroying{false};
  std::optional<HeldThreadMaking> held;
  // Made before the hold: it lets the hold go once the queue is being
  // destroyed.
  std::thread release([&] {
    while (!destroying.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    held->release();
  });
  held.emplace();
  auto queue = std::make_unique<SerialQueue>("test.made.gone");
  for (int i = 0; i < 5; ++i) queue->async([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
  destroying = true;
  queue.reset();
  EXPECT_EQ(ran.load(), 5) << "the queue went before the work queued on it ran";
  release.join();
}

// A thread that is running but that its maker has not listed yet takes a
// task like any other: the next task, which the first waits for, still gets
// a thread of its own. (Counted as still on its way, it once left that task
// waiting for a thread that never came.)
TEST(DispatchThreadStart, ATaskTakenByAThreadNotListedYetLeavesTheNextItsOwnThread) {
  WorkerQueue pool("test.made.unlisted", 2);
  auto secondRan = std::make_shared<std::promise<void>>();
  std::shared_future<void> second = secondRan->get_future().share();
  std::atomic<bool> firstStarted{false};
  std::future<bool> first;
  {
    HeldThreadMaking held(HeldThreadMaking::When::afterMaking);
    first = pool.submit([&firstStarted, second] {
      firstStarted = true;
      return second.wait_for(10s) == std::future_status::ready;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!firstStarted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(firstStarted.load());
    pool.async([secondRan] { secondRan->set_value(); });
  }
  EXPECT_TRUE(first.get()) << "the second task never got a thread";
}

}  // namespace
}  // namespace murla::platform
