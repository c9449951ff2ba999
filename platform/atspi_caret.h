#pragma once
// Where the text caret of another program is, through AT-SPI (the Linux
// accessibility bus). AT-SPI has no "focused element" query, so a thread of
// its own follows focus events and keeps the element that last took the
// focus; a query reads that element's caret with a short time-out. Elements
// of this process are never asked (a call into ourselves from that thread
// would wait on our own main queue). AT-SPI lives in a module of the
// program's (platform/atspi_caret_module.cpp), loaded and started only with a
// session bus or an accessibility bus: without one, or without the module,
// the answer is always nothing.

#include <chrono>
#include <functional>
#include <optional>

namespace murla::platform {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class AtspiCaret {
 public:
  // The process's follower, started on first use.
  static AtspiCaret& shared();

  // Whether focus events are being followed.
  bool active() const;
  // The caret's rectangle in screen pixels (y down), or nothing; `done`
  // runs on the main queue.
  void query(std::chrono::milliseconds timeout, std::function<void(std::optional<ScreenRect>)> done);

  struct State;

 private:
  AtspiCaret();
  State* state_;
};

}  // namespace murla::platform
