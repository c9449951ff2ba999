#include "playback/playback_backlog.h"

#include <algorithm>
#include <chrono>

namespace murla {

void PlaybackBacklog::handedOn() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
}

void PlaybackBacklog::arrived() {
  {
    std::lock_guard lock(mutex_);
    inFlight_ = std::max<std::int64_t>(0, inFlight_ - 1);
  }
  changed_.notify_all();
}

void PlaybackBacklog::setQueued(std::int64_t queued) {
  {
    std::lock_guard lock(mutex_);
    queued_ = std::max<std::int64_t>(0, queued);
  }
  changed_.notify_all();
}

std::int64_t PlaybackBacklog::waiting() const {
  std::lock_guard lock(mutex_);
  return inFlight_ + queued_;
}

bool PlaybackBacklog::waitForRoom(const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop && stop()) return false;
    if (inFlight_ + queued_ < static_cast<std::int64_t>(ahead_)) return true;
    // The wake of a change comes at once; the time-out only bounds how late
    // a stop is seen should nobody wake the wait.
    changed_.wait_for(lock, std::chrono::seconds(1));
  }
}

void PlaybackBacklog::wakeAll() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace murla
