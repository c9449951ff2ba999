#pragma once
// Watching the caption window's first show pass by pass of the event loop.

#include "captions/caption_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <unistd.h>

#include <functional>

namespace murla::test_support {

// Shows `window` and calls `look` once in each pass of the event loop (a
// pipe kept readable is looked at once a pass) until it returns true or a
// deadline passes. Whether it returned true.
inline bool showWatchingPasses(CaptionWindow& window, const std::function<bool()>& look) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  bool done = false;
  if (::write(fds[1], "x", 1) == 1) {
    QSocketNotifier readable(fds[0], QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] { done = look() || done; });
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return done;
}

}  // namespace murla::test_support
