/*
 * Keeps a list of named handlers and runs the matching ones on the main thread. observe() adds an
 * entry that the centre shares with the returned Observation. post() copies the matches under the
 * lock and delivers after releasing it, so a handler may observe, cancel or post without deadlock.
 */
#include "core/notification_center.h"

#include "platform/dispatch.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace murla {

struct NotificationCenter::Entry {
  std::string name;
  std::function<void()> handler;
  // Atomic because cancel() may run on another thread while the main thread delivers.
  std::atomic<bool> active{true};
};

struct NotificationCenter::Impl {
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;

  std::vector<std::shared_ptr<Entry>> observersOf(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Entry>> out;
    for (const auto& e : entries) {
      if (e->name == name) out.push_back(e);
    }
    return out;
  }

  // Static, so a queued delivery needs only the entries, which its shared pointers keep alive, and
  // not the centre.
  static void deliver(const std::vector<std::shared_ptr<Entry>>& targets) {
    for (const auto& e : targets) {
      // An observer cancelled by an earlier one in this round is skipped.
      if (e->active && e->handler) e->handler();
    }
  }

  void remove(const Entry* entry) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [entry](const auto& e) { return e.get() == entry; });
  }
};

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::move(other.center_)), entry_(std::move(other.entry_)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // Without this the old entry would stay listed and active with no Observation left to cancel
    // it.
    cancel();
    center_ = std::move(other.center_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void NotificationCenter::Observation::cancel() {
  if (!entry_) return;
  // Cleared before removal, since a delivery that has already copied the entry sees only this
  // flag.
  entry_->active = false;
  if (auto center = center_.lock()) center->remove(entry_.get());
  // Still held during remove(), so the handler's captures are not destroyed under the lock.
  entry_.reset();
  center_.reset();
}

bool NotificationCenter::Observation::active() const { return entry_ && entry_->active; }

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Observation NotificationCenter::observe(std::string name, std::function<void()> handler) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->handler = std::move(handler);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.push_back(entry);
  }
  Observation o;
  o.center_ = impl_;
  o.entry_ = std::move(entry);
  return o;
}

void NotificationCenter::post(const std::string& name) {
  auto targets = impl_->observersOf(name);
  if (targets.empty()) return;
  if (platform::isMainThread()) {
    Impl::deliver(targets);
  } else {
    platform::postMain([targets = std::move(targets)] { Impl::deliver(targets); });
  }
}

}  // namespace murla
