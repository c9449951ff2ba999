// Work posted from the main thread never has the main thread make a queue
// thread: making one waits on the dynamic loader while another thread loads
// a library. Every pthread_create of this test program passes through the
// hook below (exported from the program, so that the C++ library and Qt bind
// to it too): it counts the threads each thread makes and, while the test
// holds it, holds every making back as a loader busy with a library would.
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QRectF>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local int threadsMadeHere = 0;

struct MakingHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
};

MakingHold& makingHold() {
  static auto* hold = new MakingHold();  // threads are made until the process ends
  return *hold;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  ++threadsMadeHere;
  {
    MakingHold& hold = makingHold();
    std::unique_lock lock(hold.mutex);
    // Let go by itself, so that a fault under test costs seconds, not a hang.
    hold.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !hold.held; });
  }
  return real(thread, attr, start, arg);
}

namespace murla::platform {
namespace {

using namespace std::chrono_literals;

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool tidAlive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// Holds every thread's making until it goes (or five seconds pass).
class HeldMaking {
 public:
  HeldMaking() { set(true); }
  ~HeldMaking() { release(); }
  void release() { set(false); }

 private:
  static void set(bool held) {
    MakingHold& hold = makingHold();
    {
      std::lock_guard lock(hold.mutex);
      hold.held = held;
    }
    hold.changed.notify_all();
  }
};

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
      HeldMaking held;
      const int before = threadsMadeHere;
      for (int i = 0; i < c.tasks; ++i) {
        c.post(*queue, [&, i] {
          if (isMainThread()) onMain = true;
          order.push_back(i);
          ++ran;
        });
      }
      EXPECT_EQ(threadsMadeHere - before, 0) << "the main thread made a thread";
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
  std::optional<HeldMaking> held;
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

// Qt's raster drawing splits a large antialiased fill over Qt's own thread
// pool, whose threads it would make on the painting thread: they were made
// with the application object, so painting on the main thread makes none.
TEST(DispatchThreadStart, PaintingOnTheMainThreadMakesNoThreadThere) {
  ASSERT_TRUE(isMainThread());
  QImage image(800, 600, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QColor red(200, 40, 40);
  // A glow as the caption's play button has: a gradient, filled span by span.
  QRadialGradient glow(QPointF(360, 260), 350);
  glow.setColorAt(0, red);
  glow.setColorAt(0.5, red);
  glow.setColorAt(1, QColor(200, 40, 40, 0));
  const int before = threadsMadeHere;
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QRectF(10, 10, 700, 500));
  }
  EXPECT_EQ(threadsMadeHere - before, 0) << "the main thread made a thread";
  EXPECT_EQ(image.pixelColor(360, 260), red) << "the ellipse was not filled";
  EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
}

}  // namespace
}  // namespace murla::platform
