#pragma once
// One pool of tailer read threads for the whole test program, as the service
// has one: tests that count the pool's threads see every tailer's. And a
// start that waits for the cursor it chooses, for tests that look at it or
// rewrite a whole document right after the start.

#include "platform/dispatch.h"
#include "transcripts/session_tailer.h"

#include <memory>

namespace murla::test_support {

inline std::shared_ptr<platform::WorkerQueue> tailReadPool() {
  static auto* pool = new std::shared_ptr<platform::WorkerQueue>(transcripts::SessionTailer::makeReadPool());
  return *pool;  // never destroyed: reads may still be queued as the program ends
}

// Starts the tailer and runs the main loop until its cursor is chosen;
// false when that took longer than `bound` seconds.
inline bool startPlaced(transcripts::SessionTailer& tailer, double bound = 60.0) {
  tailer.start();
  return platform::runMainLoopFor(bound, [&] { return tailer.isPlaced(); });
}

// How long a file that came back must stand still before the tailer takes
// it as a new one, for the life of this value.
struct ComebackSettle {
  explicit ComebackSettle(double seconds) { transcripts::SessionTailer::_test_setComebackSettle(seconds); }
  ~ComebackSettle() { transcripts::SessionTailer::_test_setComebackSettle(transcripts::SessionTailer::kComebackSettle); }
  ComebackSettle(const ComebackSettle&) = delete;
  ComebackSettle& operator=(const ComebackSettle&) = delete;
};

}  // namespace murla::test_support
