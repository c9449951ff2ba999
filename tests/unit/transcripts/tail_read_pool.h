#pragma once
// One pool of tailer read threads for the whole test program, as the service
// has one: tests that count the pool's threads see every tailer's.

#include "platform/dispatch.h"
#include "transcripts/session_tailer.h"

#include <memory>

namespace murla::test_support {

inline std::shared_ptr<platform::WorkerQueue> tailReadPool() {
  static auto* pool = new std::shared_ptr<platform::WorkerQueue>(transcripts::SessionTailer::makeReadPool());
  return *pool;  // never destroyed: reads may still be queued as the program ends
}

}  // namespace murla::test_support
