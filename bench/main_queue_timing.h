#pragma once
// The main queue timed from outside: every outermost event the main thread
// handles (posted tasks, timers, file-watch and socket notifications, window
// events) is measured in the main thread's CPU time and in wall time, and the
// longest of a stretch is kept with what it was.

#include "bench/goal.h"

#include <QApplication>
#include <QEvent>

#include <algorithm>
#include <chrono>
#include <string>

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

  void merge(const Stretch& o) {
    tasks += o.tasks;
    beats += o.beats;
    if (o.longestCpuMs > longestCpuMs) {
      longestCpuMs = o.longestCpuMs;
      wallOfLongestCpuMs = o.wallOfLongestCpuMs;
      longestWhat = o.longestWhat;
    }
    longestWallMs = std::max(longestWallMs, o.longestWallMs);
    longestBeatGapMs = std::max(longestBeatGapMs, o.longestBeatGapMs);
  }
};

// Times every outermost event the main thread handles: posted tasks, timers,
// file-watch and socket notifications, window events.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  Stretch* stretch = nullptr;  // where figures go; none: not measuring

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || !stretch) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const std::string what = std::string(receiver->metaObject()->className()) + " event " +
                             std::to_string(static_cast<int>(event->type()));
    const double cpu0 = threadCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    const double cpu = threadCpuMs() - cpu0;
    const double wall = msSince(wall0);
    if (Stretch* s = stretch) {
      ++s->tasks;
      if (cpu > s->longestCpuMs) {
        s->longestCpuMs = cpu;
        s->wallOfLongestCpuMs = wall;
        s->longestWhat = what;
      }
      s->longestWallMs = std::max(s->longestWallMs, wall);
    }
    return handled;
  }

 private:
  int depth_ = 0;
};

}  // namespace murla::bench
