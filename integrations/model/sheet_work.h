#pragma once
// Slow work behind one integration sheet (the `claude` tool, the bridge
// daemon's start, the secret store) runs on that sheet's own serial queue:
// the main queue, the CPU pool and the other sheets never wait on it. An answer comes back on the main queue, and only
// while the work is still wanted: stop(), or the owner's end, drops the
// answers of everything started before and asks what runs to stop.
//
// Made, used and destroyed on the main thread. Destroying it never waits:
// the queue ends once its last task has finished.

#include "platform/dispatch.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

namespace murla::integrations {

class SheetWork {
 public:
  explicit SheetWork(std::string label) : label_(std::move(label)), stop_(std::make_shared<std::stop_source>()) {}
  ~SheetWork() { stop(); }
  SheetWork(const SheetWork&) = delete;
  SheetWork& operator=(const SheetWork&) = delete;

  // Runs `work` on the queue; hands what it returns to `done` on the main
  // queue unless stop() came first.
  template <typename R>
  void run(std::function<R(std::stop_token)> work, std::function<void(R)> done) {
    if (!queue_) queue_ = std::make_shared<platform::SerialQueue>(label_);
    queue_->async([queue = queue_, stop = stop_, work = std::move(work), done = std::move(done)]() mutable {
      if (stop->stop_requested()) return;
      auto answer = std::make_shared<R>(work(stop->get_token()));
      platform::postMain([stop, done = std::move(done), answer] {
        if (!stop->stop_requested()) done(std::move(*answer));
      });
      (void)queue;  // keeps the queue until its last task is done
    });
  }

  // Asks the running work to stop and drops every answer still to come.
  void stop() {
    stop_->request_stop();
    stop_ = std::make_shared<std::stop_source>();
  }

 private:
  std::string label_;
  std::shared_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<std::stop_source> stop_;
};

}  // namespace murla::integrations
