#pragma once
// Where the text caret of another program is, through AT-SPI (the Linux
// accessibility bus). AT-SPI has no "focused element" query, so a thread of
// its own follows focus events and keeps the element that last took the
// focus; a query reads that element's caret with a short time-out. Elements
// of this process are never asked (a call into ourselves from that thread
// would wait on our own main queue). AT-SPI lives in a module of the
// program's (platform/atspi_caret_module.cpp), loaded and started only once
// the accessibility bus has answered (platform/bus_check.h), and never on
// the main queue: until the follower listens, and for good without a bus or
// without the module, every answer is nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace murla::platform {

class SerialQueue;

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class AtspiCaret {
 public:
  // The process's follower. Main thread.
  static AtspiCaret& shared();

  // Whether focus events are being followed.
  bool active() const;
  // The caret's rectangle in screen pixels (y down), or nothing; `done`
  // runs on the main queue, never inside this call. The first query starts
  // the follower in the background. Main thread.
  void query(std::chrono::milliseconds timeout, std::function<void(std::optional<ScreenRect>)> done);

  // The queue the follower is loaded and started on, made by
  // makeStartQueue() and handed in by the program before the first query
  // (a query before that is a programming error and throws
  // std::logic_error). Any thread.
  static void useStartQueue(std::shared_ptr<SerialQueue> queue);
  // A queue with a thread only while it starts the follower.
  static std::shared_ptr<SerialQueue> makeStartQueue();

  // Test hooks: while held, a follower being started waits before it loads
  // anything (the main queue never does); `onStart` runs on the start's
  // queue as a start begins.
  static void _test_holdStart(bool held);
  static void _test_onStart(std::function<void()> onStart);

  struct State;

 private:
  AtspiCaret();
  void start();
  State* state_;
};

}  // namespace murla::platform
