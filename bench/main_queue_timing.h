#pragma once
// The main queue timed from outside: every outermost event the main thread
// handles (posted tasks, timers, file-watch and socket notifications, window
// events) is measured in the main thread's CPU time and in wall time, and the
// longest of a stretch is kept with what it was. A heartbeat on the main
// queue (BeatGaps) finds its longest wait and says what filled it.

#include "bench/goal.h"

#include <QApplication>
#include <QEvent>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace murla::bench {

inline double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// What one stretch of the run saw on the main queue.
struct Stretch {
  long tasks = 0;
  double longestCpuMs = 0;
  double wallOfLongestCpuMs = 0;
  double longestWallMs = 0;
  std::string longestWhat;
  long beats = 0;
  double longestBeatGapMs = 0;
  std::string longestGapWhat;  // what filled the longest gap (BeatGaps)
  // The most CPU time the main queue's events took between two beats
  // (BeatGaps): one task or several back to back, the heartbeat waited for
  // all of them.
  double mostGapCpuMs = 0;
  std::string mostGapCpuWhat;
  // The longest gap less the time the main thread stood ready for a
  // processor in it (BeatGaps): what the main queue itself held the beat
  // for, its work and its waits (a lock, a file, a library loaded), without
  // what a busy machine's scheduling added.
  double longestOwnGapMs = 0;
  std::string longestOwnGapWhat;
  // The most time the main queue's events between two beats spent neither
  // running nor ready for a processor: asleep inside a task, waiting on
  // another thread, a lock or the bus (BeatGaps). The idle wait between
  // tasks is not in it.
  double longestWaitMs = 0;
  std::string longestWaitWhat;

  void merge(const Stretch& o) {
    tasks += o.tasks;
    beats += o.beats;
    if (o.longestCpuMs > longestCpuMs) {
      longestCpuMs = o.longestCpuMs;
      wallOfLongestCpuMs = o.wallOfLongestCpuMs;
      longestWhat = o.longestWhat;
    }
    longestWallMs = std::max(longestWallMs, o.longestWallMs);
    if (o.longestBeatGapMs > longestBeatGapMs) {
      longestBeatGapMs = o.longestBeatGapMs;
      longestGapWhat = o.longestGapWhat;
    }
    if (o.mostGapCpuMs > mostGapCpuMs) {
      mostGapCpuMs = o.mostGapCpuMs;
      mostGapCpuWhat = o.mostGapCpuWhat;
    }
    if (o.longestOwnGapMs > longestOwnGapMs) {
      longestOwnGapMs = o.longestOwnGapMs;
      longestOwnGapWhat = o.longestOwnGapWhat;
    }
    if (o.longestWaitMs > longestWaitMs) {
      longestWaitMs = o.longestWaitMs;
      longestWaitWhat = o.longestWaitWhat;
    }
  }
};

// How long the calling thread has stood ready for a processor without
// getting one (the kernel's run-queue delay), in ms; 0 where the kernel does
// not keep it.
inline double runQueueWaitMs() {
  std::ifstream in("/proc/thread-self/schedstat");
  double ranNs = 0;
  double waitedNs = 0;
  return in >> ranNs >> waitedNs ? waitedNs / 1e6 : 0.0;
}

// One event the main thread handled.
struct TimedEvent {
  std::string what;
  double cpuMs = 0;
  double wallMs = 0;
  double readyMs = 0;  // stood ready for a processor
  // Neither running nor ready: asleep.
  double waitMs() const { return std::max(0.0, wallMs - cpuMs - readyMs); }
};

// Times every outermost event the main thread handles: posted tasks, timers,
// file-watch and socket notifications, window events.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  Stretch* stretch = nullptr;  // where figures go; none: not measuring

  // Whether each event is kept for takeHandled() (BeatGaps asks for it).
  void keepHandled(bool keep) { keepHandled_ = keep; }
  // The events handled since the last call, while measuring.
  std::vector<TimedEvent> takeHandled() { return std::exchange(handled_, {}); }

  // Every thread's events come through here; only the main thread's are
  // timed (the figures are the main thread's and are kept unguarded).
  bool notify(QObject* receiver, QEvent* event) override {
    if (QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
    if (depth_ > 0 || !stretch) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const std::string what = std::string(receiver->metaObject()->className()) + " event " +
                             std::to_string(static_cast<int>(event->type()));
    const double cpu0 = threadCpuMs();
    const double ready0 = keepHandled_ ? runQueueWaitMs() : 0;
    const auto wall0 = std::chrono::steady_clock::now();
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    const double cpu = threadCpuMs() - cpu0;
    const double wall = msSince(wall0);
    const double ready = keepHandled_ ? runQueueWaitMs() - ready0 : 0;
    if (Stretch* s = stretch) {
      ++s->tasks;
      if (cpu > s->longestCpuMs) {
        s->longestCpuMs = cpu;
        s->wallOfLongestCpuMs = wall;
        s->longestWhat = what;
      }
      s->longestWallMs = std::max(s->longestWallMs, wall);
      if (keepHandled_) handled_.push_back({what, cpu, wall, ready});
    }
    return handled;
  }

 private:
  int depth_ = 0;
  bool keepHandled_ = false;
  std::vector<TimedEvent> handled_;
};

// A heartbeat's gaps: beat() is called by a repeating main-queue timer. The
// longest gap between two beats goes to the stretch with how much of it the
// main thread spent running (its CPU time) and in which events, and so does
// the gap whose events took the most CPU time. A gap the thread spent mostly
// off the processor was a wait (a lock, a file) or the machine's scheduling;
// the CPU time its events took is work on the main queue that kept the
// heartbeat, and anything else, waiting, whatever the machine's load. The
// gap less the time the thread stood ready for a processor (the kernel's
// run-queue delay) is what the main queue held the beat for by itself, its
// waits included: the figure a busy machine's scheduling does not stretch. (On a
// virtual machine a thread's CPU clock may also run while the host holds its
// processor; that part is not in an event and is left out of the latter.)
class BeatGaps {
 public:
  explicit BeatGaps(TimedApplication& app) : app_(app) { app_.keepHandled(true); }
  ~BeatGaps() { app_.keepHandled(false); }
  BeatGaps(const BeatGaps&) = delete;
  BeatGaps& operator=(const BeatGaps&) = delete;

  // The stretch to measure from now on (none: stop).
  void measure(Stretch* s) {
    stretch_ = s;
    app_.stretch = s;
    restart();
  }
  // A second stretch whose gaps are measured too (none: stop), from the gap
  // under way: called from a task, the gap holding that task counts.
  void alsoMeasure(Stretch* s) { also_ = s; }

  void beat() {
    const auto now = std::chrono::steady_clock::now();
    const double cpu = threadCpuMs();
    const double waited = runQueueWaitMs();
    std::vector<TimedEvent> events = app_.takeHandled();
    for (Stretch* s : {stretch_, also_}) {
      if (!s) continue;
      ++s->beats;
      const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
      const double ran = cpu - lastCpu_;
      const double own = gap - (waited - lastWaited_);
      double inEvents = 0;
      double wait = 0;
      for (const auto& e : events) {
        inEvents += e.cpuMs;
        wait += e.waitMs();
      }
      if (gap > s->longestBeatGapMs) {
        s->longestBeatGapMs = gap;
        s->longestGapWhat = describe(gap, ran, waited - lastWaited_, events);
      }
      if (inEvents > s->mostGapCpuMs) {
        s->mostGapCpuMs = inEvents;
        s->mostGapCpuWhat = describe(gap, ran, waited - lastWaited_, events);
      }
      if (own > s->longestOwnGapMs) {
        s->longestOwnGapMs = own;
        s->longestOwnGapWhat = describe(gap, ran, waited - lastWaited_, events);
      }
      if (wait > s->longestWaitMs) {
        s->longestWaitMs = wait;
        s->longestWaitWhat = describe(gap, ran, waited - lastWaited_, events);
      }
    }
    last_ = now;
    lastCpu_ = cpu;
    lastWaited_ = waited;
  }

 private:
  void restart() {
    last_ = std::chrono::steady_clock::now();
    lastCpu_ = threadCpuMs();
    lastWaited_ = runQueueWaitMs();
    app_.takeHandled();
  }

  // "a 41.0 ms gap: the main thread ran 3.2 ms of it and stood ready 30.1 ms;
  // 2 events took 9.5 ms wall, 3.1 ms CPU, the longest: <event> ..."
  static std::string describe(double gap, double cpu, double ready, std::vector<TimedEvent>& events) {
    double wall = 0;
    double inEvents = 0;
    double asleep = 0;
    for (const auto& e : events) {
      wall += e.wallMs;
      inEvents += e.cpuMs;
      asleep += e.waitMs();
    }
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.wallMs > b.wallMs; });
    char head[280];
    std::snprintf(head, sizeof head,
                  "a %.1f ms gap: the main thread ran %.1f ms of it and stood ready for a processor %.1f ms; %zu "
                  "events took %.1f ms wall, %.1f ms CPU, %.1f ms asleep",
                  gap, cpu, ready, events.size(), wall, inEvents, asleep);
    std::string out = head;
    for (std::size_t i = 0; i < events.size() && i < 3; ++i) {
      char one[200];
      std::snprintf(one, sizeof one, "%s %s %.1f ms wall (%.1f ms CPU, %.1f ms asleep)", i == 0 ? ", the longest:" : ",",
                    events[i].what.c_str(), events[i].wallMs, events[i].cpuMs, events[i].waitMs());
      out += one;
    }
    return out;
  }

  TimedApplication& app_;
  Stretch* stretch_ = nullptr;
  Stretch* also_ = nullptr;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double lastCpu_ = 0;
  double lastWaited_ = 0;
};

}  // namespace murla::bench
