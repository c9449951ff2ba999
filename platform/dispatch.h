#pragma once
// The queues, timers and event sources the rest of the system runs on. This is
// the only place that makes threads: everything else posts work here.
//
// The main queue is the Qt event loop of the process: a QCoreApplication (or
// QApplication) must exist before anything is posted to it.
//
// Tasks may throw. A fire-and-forget task's exception stops at the queue and
// is reported (see setDispatchReporter); a task somebody waits for hands its
// exception to the waiter.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

class QObject;
class QTimer;
class QSocketNotifier;

namespace murla::platform {

using Task = std::function<void()>;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------- reporting

// What the layer reports rather than letting pass silently.
struct DispatchReport {
  enum class Kind {
    taskFailed,    // a task nobody waited for threw; `detail` is what it threw
    slowMainWait,  // the main thread blocked on a queue for longer than kSlowMainWait
    unavailable,   // something the platform layer looked for is not there (reported once);
                   // `queue` names it, `detail` says why and what goes without it
  };
  Kind kind;
  std::string queue;  // label of the queue involved ("murla.main" for the main queue)
  std::string detail;
  double millis = 0;  // slowMainWait: how long the main thread waited
};

// A main-thread wait at least this long is reported.
inline constexpr Millis kSlowMainWait{50};

// Replaces the reporter (the default writes one line to standard error). The
// logger installs itself here; safe from any thread.
void setDispatchReporter(std::function<void(const DispatchReport&)> reporter);
void report(const DispatchReport& report);
// What a task threw, in words: its what(), or that it was no std::exception.
std::string describeThrown(std::exception_ptr thrown);

// Thrown to a waiter whose task can no longer run: the main queue has ended
// (its application object is gone), or the queue was destroyed first.
class QueueEnded : public std::runtime_error {
 public:
  explicit QueueEnded(const std::string& queue);
};

// ---------------------------------------------------------------- main queue

// True on the thread that runs the Qt event loop.
bool isMainThread();

// Stops with a message when main-thread-only code runs elsewhere. On in debug
// builds and in every build with tests (MURLA_CHECK_MAIN_THREAD, set by CMake),
// off in an optimised program-only build. It costs a thread-local read and
// two compares, so it may sit on hot paths.
[[noreturn]] void mainThreadAssertionFailed(const char* file, int line, const char* function);
#if defined(NDEBUG) && !defined(MURLA_CHECK_MAIN_THREAD)
#define MURLA_ASSERT_MAIN_THREAD() ((void)0)
#else
#define MURLA_ASSERT_MAIN_THREAD()                                                            \
  (::murla::platform::isMainThread()                                                          \
       ? (void)0                                                                              \
       : ::murla::platform::mainThreadAssertionFailed(__FILE__, __LINE__, __func__))
#endif

// Queues `task` to run on the main queue; safe from any thread. Tasks run in
// the order they were posted. Work posted after the application object has
// gone (at the very end of the process) is dropped.
void postMain(Task task);

// Runs `task` on the main queue after `delay`; safe from any thread.
void postMainAfter(Millis delay, Task task);

// Runs `task` on the main queue and waits for it; runs it inline when called
// on the main thread. Rethrows what the task threw; throws QueueEnded at once
// when the main queue has ended, instead of waiting for ever.
void runOnMainAndWait(const Task& task);

// Timers on the beat tick on one grid, so that those whose intervals are
// multiples of one another tick in the same turn of the main queue and wake
// it once: an idle process costs the processor mostly by being woken. The
// grid starts where the lead timer last started (else where the first timer
// on the beat did) and steps by each timer's own interval; a timer that
// follows it ticks first within one interval of its start.
enum class OnBeat { no, lead, follow };

// While the beat's due timers tick on the main thread, a number for that
// turn (a new one each turn); zero at any other time. The ticks of one turn
// woke together, so a reading one of them makes (a file's stat) can serve
// the others. Main thread only.
std::uint64_t beatTurn();

// A repeating timer on the main queue with millisecond precision. The first
// tick comes one interval after start() (for a follower on the beat: at the
// first step of its interval on the grid). Create, start and cancel it on
// the main thread; destroying it cancels it.
class RepeatingTimer {
 public:
  RepeatingTimer(Millis interval, Task onTick, OnBeat beat = OnBeat::no);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start();
  void cancel();
  bool isActive() const;
  Millis interval() const { return interval_; }

 private:
  friend class Beat;
  Millis interval_;
  Task onTick_;
  OnBeat beat_;
  std::unique_ptr<QTimer> timer_;
};

// ---------------------------------------------------------------- queues

namespace detail {
struct QueueCore;

// Wraps a callable into a task that fulfils a promise with its result or
// exception.
template <typename F>
auto packaged(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  Task task = [promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  return std::make_pair(std::move(task), std::move(future));
}

// Waits for `future`; a main-thread wait over kSlowMainWait is reported.
// A promise broken because its task was dropped becomes QueueEnded.
template <typename R>
R await(std::future<R> future, const std::string& queue);
void noteWait(const std::string& queue, std::chrono::steady_clock::time_point since);
}  // namespace detail

// How long a queue's thread waits for work before it ends, unless the queue
// is made with another expiry. An idle thread is not free: its stack and the
// freed memory its allocator keeps for it stay resident, and a service that
// sits idle most of the day would hold dozens of them. Making one again when
// work comes costs tens of microseconds, unless another thread is loading a
// library then: it waits for the dynamic loader. So work posted from the
// main thread has the layer's own thread (made with the application object)
// make the thread it needs; the main thread never makes one.
inline constexpr Millis kIdleThreadExpiry{2000};

// What both kinds of queue share: a label, fire-and-forget work, work whose
// result (or exception) comes back through a future, and knowing whether the
// caller runs on the queue. Destroying a queue runs what is already queued,
// then ends its threads; it may be destroyed from one of its own tasks. On
// the layer's own thread (a dropped delayed task whose captures held the
// last reference to it) it does not wait: its threads finish the queued
// work after it is gone.
class WorkerQueue;
class TaskQueue {
 public:
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  const std::string& label() const;
  void async(Task task);
  // Queues `task` once `delay` has passed (one timer thread serves every
  // queue). A task due on a queue that has been destroyed is dropped.
  void asyncAfter(Millis delay, Task task);
  template <typename F>
  auto submit(F&& f) {
    auto [task, future] = detail::packaged(std::forward<F>(f));
    async(std::move(task));
    return std::move(future);
  }
  // True when called from one of this queue's tasks.
  bool isCurrent() const;

 protected:
  // With `idleExpiry` above zero, a thread that has waited that long for
  // work ends; the next task that finds no thread waiting makes another.
  // Zero: threads wait for work as long as the queue lives.
  TaskQueue(std::string label, int maxThreads, Millis idleExpiry = Millis::zero());
  // A queue that borrows the threads of `pool` (see SerialQueue).
  TaskQueue(std::string label, const WorkerQueue& pool);
  ~TaskQueue();
  std::shared_ptr<detail::QueueCore> core_;
};

// A labelled serial queue: tasks run one at a time in the order they were
// queued, on a thread of its own (that ends after kIdleThreadExpiry or the
// queue's own idle expiry and is made again when work comes, so an idle
// queue holds none).
//
// Made on a pool, it has no thread of its own: each task takes one of the
// pool's threads for its run, one task of the queue at a time, so many such
// queues share the pool's few threads and each stays serial and in order.
// After each task the queue goes to the back of the pool's line: a queue
// with much to do takes turns with the others, and one whose task blocks
// holds one pool thread while the others go on on the rest. Its tasks must
// not wait for another queue of the same pool (every thread could end up
// waiting). Destroying it does not wait: what is queued still runs, on the
// pool, which must outlive that work.
class SerialQueue : public TaskQueue {
 public:
  explicit SerialQueue(std::string label) : TaskQueue(std::move(label), 1, kIdleThreadExpiry) {}
  SerialQueue(std::string label, Millis idleExpiry) : TaskQueue(std::move(label), 1, idleExpiry) {}
  SerialQueue(std::string label, const WorkerQueue& pool) : TaskQueue(std::move(label), pool) {}

  // Runs `task` on the queue and waits for it, rethrowing what it threw.
  // Called from the queue's own thread it runs inline (it would otherwise
  // wait for itself).
  void sync(const Task& task);
};

// How many threads the machine runs at once (at least 1): what pools are
// sized by.
int coreCount();

// A concurrent queue for background work (analysis, decoding): tasks start in
// order on up to `maxThreads` threads. Threads are made on demand and end
// once idle for `idleExpiry`.
class WorkerQueue : public TaskQueue {
 public:
  WorkerQueue(std::string label, int maxThreads, Millis idleExpiry = kIdleThreadExpiry)
      : TaskQueue(std::move(label), maxThreads, idleExpiry) {}

  // The process's shared background queue (two to four threads).
  static WorkerQueue& shared();

  int maxThreads() const;
};

// Waits for a future handed out by submit(): rethrows the task's exception,
// throws QueueEnded when the task was dropped unrun, and reports a main-thread
// wait over kSlowMainWait.
template <typename R>
R wait(std::future<R> future, const std::string& queue) {
  return detail::await(std::move(future), queue);
}

// ---------------------------------------------------------------- sources

// Calls `onReadable` on the main queue whenever `fd` has data to read (or has
// reached end of file). Does not own the descriptor. Create and destroy it on
// the main thread; destroying it (or cancel()) stops the callbacks.
class ReadSource {
 public:
  ReadSource(int fd, Task onReadable);
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  int fd() const { return fd_; }
  void cancel();
  // Stops and restarts the callbacks without dropping the source.
  void setEnabled(bool enabled);

 private:
  int fd_;
  Task onReadable_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// Delivers a signal to `onSignal` on the main queue through a signalfd. The
// signal must already be blocked in every thread (blockSignals() before any
// thread starts): a signal that is ignored or handled is never seen here.
class SignalSource {
 public:
  SignalSource(int signo, Task onSignal);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  bool isValid() const { return fd_ >= 0; }

 private:
  void drain();

  int signo_;
  int fd_ = -1;
  Task onSignal_;
  std::unique_ptr<ReadSource> source_;
};

// Blocks the given signals in the calling thread; threads started afterwards
// inherit the mask. Call from main() before any thread exists.
void blockSignals(std::initializer_list<int> signals);

// Runs the main loop until `until` returns true or `seconds` have passed.
// Returns whether the condition held. Without a condition it runs for the
// whole interval and returns true. Main queue only.
bool runMainLoopFor(double seconds, const std::function<bool()>& until = {});

// ---------------------------------------------------------------- templates

namespace detail {
template <typename R>
R await(std::future<R> future, const std::string& queue) {
  const auto since = std::chrono::steady_clock::now();
  future.wait();
  noteWait(queue, since);
  try {
    return future.get();
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) throw QueueEnded(queue);
    throw;
  }
}
}  // namespace detail

}  // namespace murla::platform
