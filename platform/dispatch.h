#pragma once
// The queues, timers and event sources the rest of the system runs on.
// The main queue is the Qt event loop of the process: a QCoreApplication (or
// QApplication) must exist before anything is posted to it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QObject;
class QTimer;
class QSocketNotifier;

namespace murla::platform {

using Task = std::function<void()>;
using Millis = std::chrono::milliseconds;

// True on the thread that runs the Qt event loop.
bool isMainThread();

// Queues `task` to run on the main queue; safe from any thread. Tasks run in
// the order they were posted.
void postMain(Task task);

// Runs `task` on the main queue after `delay`; safe from any thread.
void postMainAfter(Millis delay, Task task);

// Runs `task` on the main queue and waits for it; runs it inline when called
// on the main thread.
void runOnMainAndWait(const Task& task);

// A repeating timer on the main queue with millisecond precision. The first
// tick comes one interval after start(). Create, start and cancel it on the
// main thread; destroying it cancels it.
class RepeatingTimer {
 public:
  RepeatingTimer(Millis interval, Task onTick);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start();
  void cancel();
  bool isActive() const;
  Millis interval() const { return interval_; }

 private:
  Millis interval_;
  Task onTick_;
  std::unique_ptr<QTimer> timer_;
};

// A labelled serial queue: one thread running tasks one at a time in the
// order they were queued. Destroying it runs what is already queued, then
// joins the thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(Task task);
  // Runs `task` on the queue and waits for it. Must not be called from the
  // queue's own thread (that would wait for itself): it then runs inline.
  void sync(const Task& task);
  // True when called from a task running on this queue.
  bool isCurrent() const;

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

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
// whole interval and returns true. Main thread only.
bool runMainLoopFor(double seconds, const std::function<bool()>& until = {});

}  // namespace murla::platform
