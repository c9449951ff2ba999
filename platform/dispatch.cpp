#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace murla::platform {

// ---------------------------------------------------------------- reporting

namespace {

std::mutex& reporterMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const DispatchReport&)>& reporterSlot() {
  static auto* slot = new std::function<void(const DispatchReport&)>();  // never destroyed
  return *slot;
}

void writeToStderr(const DispatchReport& r) {
  std::string line = "murla: queue " + r.queue + ": ";
  if (r.kind == DispatchReport::Kind::unavailable) {
    line = "murla: " + r.queue + " unavailable: " + r.detail;
  } else if (r.kind == DispatchReport::Kind::taskFailed) {
    line += "a task threw: " + r.detail;
  } else {
    line += "the main thread waited " + std::to_string(static_cast<long long>(r.millis)) + " ms";
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Runs a task nobody waits for: what it throws is reported and goes no further
// (through Qt's event loop or out of a thread it would end the process).
void runGuarded(const Task& task, const std::string& queue) {
  try {
    task();
  } catch (...) {
    report({DispatchReport::Kind::taskFailed, queue, describeThrown(std::current_exception()), 0});
  }
}

const std::string& mainLabel() {
  static const std::string label = "murla.main";
  return label;
}

}  // namespace

void setDispatchReporter(std::function<void(const DispatchReport&)> reporter) {
  std::lock_guard lock(reporterMutex());
  reporterSlot() = std::move(reporter);
}

void report(const DispatchReport& r) {
  std::function<void(const DispatchReport&)> reporter;
  {
    std::lock_guard lock(reporterMutex());
    reporter = reporterSlot();
  }
  if (!reporter) {
    writeToStderr(r);
    return;
  }
  try {
    reporter(r);
  } catch (...) {
    writeToStderr(r);
  }
}

std::string describeThrown(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

QueueEnded::QueueEnded(const std::string& queue)
    : std::runtime_error("murla: queue " + queue + " has ended; the task did not run") {}

void detail::noteWait(const std::string& queue, std::chrono::steady_clock::time_point since) {
  if (!isMainThread()) return;
  const auto waited = std::chrono::steady_clock::now() - since;
  if (waited < kSlowMainWait) return;
  report({DispatchReport::Kind::slowMainWait, queue, {},
          std::chrono::duration<double, std::milli>(waited).count()});
}

// ---------------------------------------------------------------- main queue

namespace {

// The application object, or nothing once it has gone at the end of the
// process (work posted then is dropped). Posting before it ever existed is a
// programming error: that work would be lost silently.
QCoreApplication* mainApp() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app && !QCoreApplication::closingDown()) qFatal("murla: the main queue needs a QCoreApplication");
  return app;
}

QCoreApplication* requireApp() {
  QCoreApplication* app = mainApp();
  if (!app) qFatal("murla: the main queue has ended");
  return app;
}

}  // namespace

namespace {

// The application object's thread, noted when the object is made. Workers
// compare against it rather than asking the object, which the main thread
// may be deleting under them.
std::atomic<QThread*> appThread{nullptr};
// The same known on that thread alone, without asking Qt (which would make
// its own record of every worker thread that asks).
thread_local bool onAppThread = false;

}  // namespace

bool isMainThread() {
  const QThread* main = appThread.load(std::memory_order_acquire);
  return main && QCoreApplication::instance() && QThread::currentThread() == main;
}

void mainThreadAssertionFailed(const char* file, int line, const char* function) {
  std::fprintf(stderr, "murla: %s:%d: %s must run on the main thread\n", file, line, function);
  std::abort();
}

namespace {

// A posted task travels as an event that Qt deletes on the main thread once
// it has run, so the task's captures die where they were used. (A queued
// functor call may instead be freed by the posting thread afterwards, through
// reference counts the thread sanitizer cannot see.)
class TaskEvent : public QEvent {
 public:
  explicit TaskEvent(Task task) : QEvent(type()), task_(std::move(task)) {}
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  void run() { runGuarded(task_, mainLabel()); }

 private:
  Task task_;
};

class TaskReceiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != TaskEvent::type()) return QObject::event(e);
    static_cast<TaskEvent*>(e)->run();
    return true;
  }
};

// Guards `receiver`: a post holds it across postEvent, so that once the
// queue has been ended no post is still on its way into Qt.
std::mutex receiverMutex;
TaskReceiver* receiver = nullptr;  // lives on the main thread while the queue is open

// Ends the main queue as the application object starts to go (its post
// routines run before anything of it is torn down): the tasks still queued
// are deleted unrun (a waiter's promise breaks) and later posts are dropped.
void endMainQueue() {
  TaskReceiver* gone = nullptr;
  {
    std::lock_guard lock(receiverMutex);
    std::swap(gone, receiver);
  }
  if (!gone) return;
  // Outside the lock: a dropped task's destructor may post again (and finds
  // the queue ended).
  QCoreApplication::removePostedEvents(gone);
  delete gone;
}

void startHelperThread();

// Qt's raster drawing splits a large fill over Qt's own thread pool, whose
// threads it makes on the painting thread, the main thread, whenever none
// waits: at a window's first paint and again after they sat idle for 30 s,
// and a thread made while another thread loads a library waits for the
// loader. A program with windows gives the pool its threads here instead,
// made with the application object and kept: two, enough for the few fills
// a window's frame splits. (A program without windows keeps Qt's own ways:
// a forked child that ends the application object would wait there for
// threads it does not have.)
constexpr int kQtPoolThreads = 2;

void keepQtPoolThreads(QCoreApplication* app) {
  if (!app->inherits("QGuiApplication")) return;
  QThreadPool* pool = QThreadPool::globalInstance();
  if (!pool) return;
  pool->setMaxThreadCount(kQtPoolThreads);
  pool->setExpiryTimeout(-1);
  // Each task holds its thread until every one has a thread of its own.
  // (Not the pool's waitForDone(), which ends its threads.) The latches are
  // shared: a task may still be leaving one as this returns.
  auto allThere = std::make_shared<std::latch>(kQtPoolThreads);
  auto done = std::make_shared<std::latch>(kQtPoolThreads);
  for (int i = 0; i < kQtPoolThreads; ++i) {
    pool->start([allThere, done] {
      pthread_setname_np(pthread_self(), "murla.qt.pool");
      allThere->arrive_and_wait();
      done->count_down();
    });
  }
  done->wait();
}

// Opens the main queue on the application's thread while the application
// object is being made, so that no worker ever has to touch that object.
// The layer's own thread and Qt's pool threads are made here too, before the
// queue runs anything: the main queue itself never makes a thread.
void openMainQueue() {
  QCoreApplication* app = QCoreApplication::instance();
  appThread.store(app->thread(), std::memory_order_release);
  onAppThread = app->thread() == QThread::currentThread();
  auto* made = new TaskReceiver();
  made->moveToThread(app->thread());  // when a library loaded later opens it from elsewhere
  {
    std::lock_guard lock(receiverMutex);
    std::swap(made, receiver);
  }
  delete made;  // a receiver left over from an earlier application (none normally)
  qAddPostRoutine(endMainQueue);
  startHelperThread();
  keepQtPoolThreads(app);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(openMainQueue)

void postMain(Task task) {
  if (!mainApp()) return;
  auto event = std::make_unique<TaskEvent>(std::move(task));
  {
    std::lock_guard lock(receiverMutex);
    if (receiver) {
      QCoreApplication::postEvent(receiver, event.release());
      return;
    }
  }
  // The queue has ended: the task is dropped here, outside the lock (its
  // destructor may post again).
}

void postMainAfter(Millis delay, Task task) {
  // QTimer must be started on the thread that owns its context object.
  postMain([delay, task = std::move(task)]() mutable {
    if (QCoreApplication* app = mainApp()) {
      QTimer::singleShot(delay, Qt::PreciseTimer, app, [task = std::move(task)] { runGuarded(task, mainLabel()); });
    }
  });
}

void runOnMainAndWait(const Task& task) {
  if (isMainThread()) {
    task();
    return;
  }
  if (!mainApp()) throw QueueEnded(mainLabel());
  // A task dropped unrun (the application went away first) breaks its
  // promise, which the wait turns into QueueEnded.
  auto [wrapped, future] = detail::packaged([&task] { task(); });
  postMain(std::move(wrapped));
  detail::await(std::move(future), mainLabel());
}

// ---------------------------------------------------------------------------

// The timers on the beat, and the one Qt timer that wakes the main queue for
// them, armed for the earliest tick due. Main thread only; never destroyed
// (a timer may be cancelled at the very end of the process).
class Beat {
 public:
  using Clock = std::chrono::steady_clock;

  static Beat& shared() {
    static auto* beat = new Beat();
    return *beat;
  }

  std::uint64_t turn() const { return turn_; }

  void join(RepeatingTimer* timer) {
    leave(timer);
    const auto now = Clock::now();
    const auto interval = std::max(timer->interval_, Millis(1));
    if (timer->beat_ == OnBeat::lead || !origin_) {
      origin_ = now;
      // The grid moved: every follower takes its next step on the new one.
      for (auto& m : members_) m.due = nextStep(m.interval, now);
    }
    members_.push_back(Member{timer, interval, nextStep(interval, now), ++joined_});
    arm();
  }

  void leave(RepeatingTimer* timer) {
    const auto at = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.timer == timer; });
    if (at == members_.end()) return;
    members_.erase(at);
    if (members_.empty()) {
      origin_.reset();
      if (qtTimer_) qtTimer_->stop();
      return;
    }
    arm();
  }

  bool holds(const RepeatingTimer* timer) const {
    return std::any_of(members_.begin(), members_.end(), [&](const Member& m) { return m.timer == timer; });
  }

 private:
  struct Member {
    RepeatingTimer* timer;
    Millis interval;
    Clock::time_point due;
    std::uint64_t joined;  // tells a member apart from one joined later at the same address
  };

  // The first step of `interval` on the grid after `now`.
  Clock::time_point nextStep(Millis interval, Clock::time_point now) const {
    const auto steps = (now - *origin_) / interval + 1;
    return *origin_ + steps * interval;
  }

  void arm() {
    if (members_.empty()) return;
    if (!qtTimer_) {
      qtTimer_ = new QTimer();
      qtTimer_->setSingleShot(true);
      qtTimer_->setTimerType(Qt::PreciseTimer);
      QObject::connect(qtTimer_, &QTimer::timeout, [this] { fire(); });
    }
    auto due = members_.front().due;
    for (const auto& m : members_) due = std::min(due, m.due);
    const auto wait = std::chrono::ceil<Millis>(due - Clock::now());
    qtTimer_->start(std::max(wait, Millis(0)));
  }

  void fire() {
    // Whatever is due now, within the timer's millisecond, ticks in this
    // turn, in the order the timers joined; a tick may start or cancel any
    // timer on the beat, its own included.
    const auto now = Clock::now();
    std::vector<std::pair<RepeatingTimer*, std::uint64_t>> due;
    for (const auto& m : members_)
      if (m.due <= now + Millis(1)) due.emplace_back(m.timer, m.joined);
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    turn_ = ++turns_;
    for (const auto& [timer, joined] : due) {
      const auto at = std::find_if(members_.begin(), members_.end(),
                                   [&](const Member& m) { return m.timer == timer && m.joined == joined; });
      if (at == members_.end()) continue;
      // A late turn skips the steps it missed, as Qt's own timers do.
      at->due = nextStep(at->interval, std::max(now, at->due));
      const Task tick = timer->onTick_;
      runGuarded(tick, mainLabel());
    }
    turn_ = 0;
    arm();
  }

  std::vector<Member> members_;
  std::optional<Clock::time_point> origin_;
  std::uint64_t joined_ = 0;
  std::uint64_t turns_ = 0;
  std::uint64_t turn_ = 0;  // while fire() runs the ticks
  QTimer* qtTimer_ = nullptr;
};

std::uint64_t beatTurn() {
  MURLA_ASSERT_MAIN_THREAD();
  return Beat::shared().turn();
}

RepeatingTimer::RepeatingTimer(Millis interval, Task onTick, OnBeat beat)
    : interval_(interval), onTick_(std::move(onTick)), beat_(beat) {}

RepeatingTimer::~RepeatingTimer() {
  if (beat_ != OnBeat::no) Beat::shared().leave(this);
}

void RepeatingTimer::start() {
  MURLA_ASSERT_MAIN_THREAD();
  if (beat_ != OnBeat::no) {
    Beat::shared().join(this);
    return;
  }
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { runGuarded(onTick_, mainLabel()); });
  }
  timer_->start(interval_);
}

void RepeatingTimer::cancel() {
  MURLA_ASSERT_MAIN_THREAD();
  if (beat_ != OnBeat::no) Beat::shared().leave(this);
  if (timer_) timer_->stop();
}

bool RepeatingTimer::isActive() const {
  if (beat_ != OnBeat::no) return Beat::shared().holds(this);
  return timer_ && timer_->isActive();
}

// ---------------------------------------------------------------- queues

// The state a queue's threads share with it. Threads hold it too, so a queue
// destroyed from one of its own tasks leaves them valid memory to finish in.
struct detail::QueueCore {
  QueueCore(std::string label, int maxThreads, Millis idleExpiry = Millis::zero())
      : label(std::move(label)), maxThreads(std::max(1, maxThreads)), idleExpiry(idleExpiry) {}

  const std::string label;
  const int maxThreads;
  const Millis idleExpiry;  // zero: threads wait for work as long as the queue lives
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  std::vector<std::thread> threads;
  int idle = 0;      // threads waiting for a task
  // Threads asked for and not yet in `threads`: what the queue may still
  // make, and what a queue being destroyed waits for.
  int pending = 0;
  std::condition_variable listed;  // `pending` went down
  // Threads asked for that have not begun taking tasks: each takes one.
  int arriving = 0;
  bool stopping = false;
  // Ended where it could not wait for its threads (on the layer's own
  // thread, which makes them): they finish what is queued detached, those
  // still being made too.
  bool unwaited = false;
  // A serial queue on a pool: no threads of its own; one turn at a time
  // (queued on the pool or running) takes its next task.
  std::shared_ptr<QueueCore> pool;
  bool turnQueued = false;
};

namespace {

thread_local const detail::QueueCore* currentQueue = nullptr;
// True on the layer's own thread (Helper, below).
thread_local bool onHelperThread = false;

void workLoop(std::shared_ptr<detail::QueueCore> core) {
  pthread_setname_np(pthread_self(), core->label.substr(0, 15).c_str());
  currentQueue = core.get();
  {
    // Here now: from this moment it counts as waiting (or busy), no longer
    // as on its way.
    std::lock_guard lock(core->mutex);
    --core->arriving;
  }
  for (;;) {
    Task task;
    {
      std::unique_lock lock(core->mutex);
      ++core->idle;
      const auto ready = [&] { return core->stopping || !core->tasks.empty(); };
      bool woken = true;
      if (core->idleExpiry > Millis::zero()) {
        woken = core->wake.wait_for(lock, core->idleExpiry, ready);
      } else {
        core->wake.wait(lock, ready);
      }
      --core->idle;
      if (!woken) {
        // Idle long enough: this thread goes (the queue lives on and makes
        // another for its next task). Under the lock, so that no task is
        // queued counting on it. A thread its maker has not listed yet
        // waits on: it is listed a moment later.
        const auto self = std::find_if(core->threads.begin(), core->threads.end(),
                                       [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self == core->threads.end()) continue;
        self->detach();
        core->threads.erase(self);
        break;
      }
      if (core->tasks.empty()) break;  // stopping, and everything queued has run
      task = std::move(core->tasks.front());
      core->tasks.pop_front();
    }
    runGuarded(task, core->label);
  }
  currentQueue = nullptr;
}

void enqueue(const std::shared_ptr<detail::QueueCore>& core, Task task);
// Hands the making of one of the queue's threads to the layer's own thread.
void handThreadStart(std::shared_ptr<detail::QueueCore> core);

// Makes one of the queue's threads that enqueue() asked for (`pending`
// counts it until it is listed, `arriving` until it runs). Throws what making
// it threw; the task stays queued for the next thread.
void startThread(const std::shared_ptr<detail::QueueCore>& core) {
  std::thread thread;
  try {
    thread = std::thread(workLoop, core);
  } catch (...) {
    {
      std::lock_guard lock(core->mutex);
      --core->pending;
      --core->arriving;
    }
    core->listed.notify_all();
    throw;
  }
  {
    std::lock_guard lock(core->mutex);
    if (core->unwaited) {
      thread.detach();  // nobody is left to join it
    } else {
      core->threads.push_back(std::move(thread));
    }
    --core->pending;
  }
  core->listed.notify_all();
}

// One turn of a serial queue on a pool: its oldest task, on the pool thread
// running the turn; then, when more is queued, a new turn at the back of the
// pool's line.
void runTurn(const std::shared_ptr<detail::QueueCore>& lane) {
  Task task;
  {
    std::lock_guard lock(lane->mutex);
    task = std::move(lane->tasks.front());  // a turn is queued only with a task waiting
    lane->tasks.pop_front();
  }
  const detail::QueueCore* pool = currentQueue;
  currentQueue = lane.get();
  runGuarded(task, lane->label);
  task = nullptr;  // its captures go while the turn is still the lane's
  currentQueue = pool;
  {
    std::lock_guard lock(lane->mutex);
    if (lane->tasks.empty()) {
      lane->turnQueued = false;
      return;
    }
  }
  enqueue(lane->pool, [lane] { runTurn(lane); });
}

void enqueue(const std::shared_ptr<detail::QueueCore>& core, Task task) {
  if (core->pool) {
    bool queueTurn = false;
    {
      std::lock_guard lock(core->mutex);
      core->tasks.push_back(std::move(task));
      queueTurn = !core->turnQueued;
      core->turnQueued = true;
    }
    if (queueTurn) enqueue(core->pool, [core] { runTurn(core); });
    return;
  }
  bool needThread = false;
  {
    std::lock_guard lock(core->mutex);
    core->tasks.push_back(std::move(task));
    // Threads are made when work finds none waiting: a queue that is never
    // used never costs a thread. A waiting thread that has not woken yet,
    // or one asked for that has not begun, is already promised to an
    // earlier task, so count tasks against both. A queue being destroyed
    // makes none: its threads finish what is queued.
    if (static_cast<int>(core->tasks.size()) > core->idle + core->arriving &&
        static_cast<int>(core->threads.size()) + core->pending < core->maxThreads && !core->stopping) {
      ++core->pending;
      ++core->arriving;
      needThread = true;
    }
  }
  core->wake.notify_one();
  if (!needThread) return;
  // Making a thread can wait on the dynamic loader's lock for as long as
  // another thread is loading a library: the main thread hands it over.
  if (onAppThread) {
    handThreadStart(core);
  } else {
    startThread(core);
  }
}

void shutDown(const std::shared_ptr<detail::QueueCore>& core) {
  // The layer's own thread makes the threads asked for from the main
  // thread: there a queue (the last reference to it held by a dropped
  // delayed task) cannot wait for them, nor for the work they run.
  const bool mayWait = !onHelperThread;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(core->mutex);
    core->stopping = true;
    if (mayWait) {
      // A thread asked for runs what is queued too: it is waited for.
      core->listed.wait(lock, [&] { return core->pending == 0; });
    } else {
      core->unwaited = true;
    }
    threads.swap(core->threads);
  }
  core->wake.notify_all();
  for (auto& t : threads) {
    if (!mayWait || t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the thread finishes the queue on its own
    } else {
      t.join();
    }
  }
}

}  // namespace

TaskQueue::TaskQueue(std::string label, int maxThreads, Millis idleExpiry)
    : core_(std::make_shared<detail::QueueCore>(std::move(label), maxThreads, idleExpiry)) {}

TaskQueue::TaskQueue(std::string label, const WorkerQueue& pool)
    : core_(std::make_shared<detail::QueueCore>(std::move(label), 1)) {
  core_->pool = static_cast<const TaskQueue&>(pool).core_;
}

TaskQueue::~TaskQueue() { shutDown(core_); }

const std::string& TaskQueue::label() const { return core_->label; }

void TaskQueue::async(Task task) { enqueue(core_, std::move(task)); }

namespace {

// The layer's own thread, made with the main queue and kept for the
// process: it queues the tasks whose delay has passed (asyncAfter, for every
// queue) and makes the queue threads that work posted from the main thread
// needs. Making a thread waits on the dynamic loader's lock while another
// thread loads a library (tens of milliseconds); the main queue never does.
// It holds queues weakly for their delayed tasks, so a pending task never
// keeps a queue alive.
class Helper {
 public:
  static Helper& shared() {
    std::lock_guard lock(making);
    if (!instance) {
      static const bool registered = [] {
        ::pthread_atfork([] { making.lock(); }, [] { making.unlock(); },
                         [] {
                           // Its thread did not come along into the child:
                           // the next use there makes another.
                           instance = nullptr;
                           making.unlock();
                         });
        return true;
      }();
      (void)registered;
      instance = new Helper();  // lives for the process
    }
    return *instance;
  }

  void schedule(std::chrono::steady_clock::time_point due, std::weak_ptr<detail::QueueCore> core, Task task) {
    {
      std::lock_guard lock(mutex_);
      entries_.emplace(due, Entry{std::move(core), std::move(task)});
    }
    wake_.notify_one();
  }

  void startThreadOf(std::shared_ptr<detail::QueueCore> core) {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::move(core));
    }
    wake_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<detail::QueueCore> core;
    Task task;
  };

  Helper() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    pthread_setname_np(pthread_self(), "murla.dispatch");
    onHelperThread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!starts_.empty()) {
        std::shared_ptr<detail::QueueCore> core = std::move(starts_.front());
        starts_.pop_front();
        lock.unlock();
        try {
          startThread(core);
        } catch (...) {
          report({DispatchReport::Kind::taskFailed, core->label,
                  "no thread could be made: " + describeThrown(std::current_exception()), 0});
        }
        core.reset();
        lock.lock();
        continue;
      }
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = entries_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      Entry entry = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      if (auto core = entry.core.lock()) {
        bool stopping;
        {
          std::lock_guard coreLock(core->mutex);
          stopping = core->stopping;
        }
        if (!stopping) enqueue(core, std::move(entry.task));
      }
      // A task left unqueued goes here, outside the lock: its captures may
      // hold the last reference to a queue, whose end may ask this thread
      // for something.
      entry = Entry{};
      lock.lock();
    }
  }

  static inline std::mutex making;
  static inline Helper* instance = nullptr;  // guarded by `making`

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<detail::QueueCore>> starts_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
};

void handThreadStart(std::shared_ptr<detail::QueueCore> core) { Helper::shared().startThreadOf(std::move(core)); }

void startHelperThread() { (void)Helper::shared(); }

}  // namespace

void TaskQueue::asyncAfter(Millis delay, Task task) {
  Helper::shared().schedule(std::chrono::steady_clock::now() + delay, core_, std::move(task));
}

bool TaskQueue::isCurrent() const { return currentQueue == core_.get(); }

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  detail::await(submit([&task] { task(); }), core_->label);
}

int coreCount() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

WorkerQueue& WorkerQueue::shared() {
  static auto* queue = new WorkerQueue("murla.worker", std::clamp(coreCount(), 2, 4));  // lives for the process
  return *queue;
}

int WorkerQueue::maxThreads() const { return core_->maxThreads; }

// ---------------------------------------------------------------- sources

ReadSource::ReadSource(int fd, Task onReadable) : fd_(fd), onReadable_(std::move(onReadable)) {
  requireApp();
  MURLA_ASSERT_MAIN_THREAD();
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { runGuarded(onReadable_, mainLabel()); });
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
  MURLA_ASSERT_MAIN_THREAD();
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
