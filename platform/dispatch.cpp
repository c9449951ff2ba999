#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace murla::platform {

namespace {

std::atomic<bool> appSeen{false};

// The application object, or nothing once it has gone at the end of the
// process (work posted then is dropped). Posting before it ever existed is a
// programming error: that work would be lost silently.
QCoreApplication* mainApp() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app) {
    appSeen.store(true, std::memory_order_relaxed);
  } else if (!appSeen.load(std::memory_order_relaxed)) {
    qFatal("murla: the main queue needs a QCoreApplication");
  }
  return app;
}

QCoreApplication* requireApp() {
  QCoreApplication* app = mainApp();
  if (!app) qFatal("murla: the main queue has ended");
  return app;
}

thread_local const SerialQueue* currentSerialQueue = nullptr;

// Hands `task` to `post` and blocks until it has run.
template <typename Post>
void postAndWait(const Task& task, Post post) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

bool isMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void postMain(Task task) {
  if (QCoreApplication* app = mainApp()) QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void postMainAfter(Millis delay, Task task) {
  // QTimer must be started on the thread that owns its context object.
  postMain([delay, task = std::move(task)]() mutable {
    if (QCoreApplication* app = mainApp()) QTimer::singleShot(delay, Qt::PreciseTimer, app, std::move(task));
  });
}

void runOnMainAndWait(const Task& task) {
  if (isMainThread()) {
    task();
    return;
  }
  postAndWait(task, [](Task t) { postMain(std::move(t)); });
}

// ---------------------------------------------------------------------------

RepeatingTimer::RepeatingTimer(Millis interval, Task onTick)
    : interval_(interval), onTick_(std::move(onTick)) {}

RepeatingTimer::~RepeatingTimer() = default;

void RepeatingTimer::start() {
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { onTick_(); });
  }
  timer_->start(interval_);
}

void RepeatingTimer::cancel() {
  if (timer_) timer_->stop();
}

bool RepeatingTimer::isActive() const { return timer_ && timer_->isActive(); }

// ---------------------------------------------------------------------------

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own task: cannot join itself
  } else {
    thread_.join();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  postAndWait(task, [this](Task t) { async(std::move(t)); });
}

bool SerialQueue::isCurrent() const { return currentSerialQueue == this; }

void SerialQueue::run() {
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  currentSerialQueue = this;
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// ---------------------------------------------------------------------------

ReadSource::ReadSource(int fd, Task onReadable) : fd_(fd), onReadable_(std::move(onReadable)) {
  requireApp();
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable_(); });
}

ReadSource::~ReadSource() = default;

void ReadSource::cancel() {
  if (notifier_) notifier_->setEnabled(false);
  notifier_.reset();
}

void ReadSource::setEnabled(bool enabled) {
  if (notifier_) notifier_->setEnabled(enabled);
}

// ---------------------------------------------------------------------------

SignalSource::SignalSource(int signo, Task onSignal) : signo_(signo), onSignal_(std::move(onSignal)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ >= 0) source_ = std::make_unique<ReadSource>(fd_, [this] { drain(); });
}

SignalSource::~SignalSource() {
  source_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void SignalSource::drain() {
  signalfd_siginfo info;
  bool delivered = false;
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) delivered = true;
  if (delivered) onSignal_();
}

void blockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------

bool runMainLoopFor(double seconds, const std::function<bool()>& until) {
  requireApp();
  if (until && until()) return true;
  QEventLoop loop;
  bool met = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer poll;
  if (until) {
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (until()) {
        met = true;
        loop.quit();
      }
    });
    poll.start(5);
  }
  deadline.start(static_cast<int>(seconds * 1000.0));
  loop.exec();
  return until ? (met || until()) : true;
}

}  // namespace murla::platform
