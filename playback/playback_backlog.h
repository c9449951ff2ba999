#pragma once
// How far synthesis runs ahead of what plays. Narration makes each chunk
// only when fewer than `ahead` chunks wait to be played (on their way to the
// audio queue, or queued there); more are made as playback advances. A long
// answer then costs a few chunks of disk and work ahead of the listener, not
// hundreds, and a detach or a quit leaves little to clean up.
//
// The audio queue's side (chunks arriving, starting, dropped) is reported on
// the main queue; the waits happen on the narration queues.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace murla {

class PlaybackBacklog {
 public:
  static constexpr std::size_t kDefaultAhead = 3;

  explicit PlaybackBacklog(std::size_t ahead = kDefaultAhead) : ahead_(ahead == 0 ? 1 : ahead) {}

  // Any thread: a chunk was made and is on its way to the audio queue.
  void handedOn();
  // Main queue: one of them reached the queue (taken or dropped there).
  void arrived();
  // Main queue: how many chunks wait in the audio queue now.
  void setQueued(std::int64_t queued);

  // Narration queue: waits until fewer than `ahead` chunks wait. False when
  // `stop` says to give up (looked at whenever the wait wakes; wakeAll()
  // wakes it at once).
  bool waitForRoom(const std::function<bool()>& stop);
  void wakeAll();

  std::int64_t waiting() const;
  std::size_t ahead() const { return ahead_; }

 private:
  const std::size_t ahead_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t inFlight_ = 0;
  std::int64_t queued_ = 0;
};

}  // namespace murla
