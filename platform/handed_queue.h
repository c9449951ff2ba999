#pragma once
// A long-lived queue of a part the whole process shares: made by the
// program's composition root and handed in before the part is first asked,
// then kept until the process ends. Any thread.

#include "platform/dispatch.h"

#include <memory>
#include <mutex>
#include <utility>

namespace murla::platform {

class HandedQueue {
 public:
  // Takes the place of one handed in before, which ends outside the lock
  // (ending a queue waits for its work).
  void use(std::shared_ptr<SerialQueue> queue) {
    std::shared_ptr<SerialQueue> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(queue_, std::move(queue));
    }
    previous.reset();
  }
  // Nothing until one is handed in.
  std::shared_ptr<SerialQueue> get() const {
    std::lock_guard lock(mutex_);
    return queue_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace murla::platform
