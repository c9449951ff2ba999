#pragma once
// In-process notifications by name ("TTSCaptionsAppearanceChanged"): a
// poster does not know who listens, and listeners come and go. Notifications
// carry no payload; observers run on the main queue: at once, inside post(),
// when it is called there, else posted to it in order.

#include <functional>
#include <memory>
#include <string>

namespace murla {

class NotificationCenter {
  struct Impl;
  struct Entry;

 public:
  // Keeps an observer registered while it lives; destroying it (or cancel())
  // stops further calls, also one already on its way to the main queue.
  class Observation {
   public:
    Observation() = default;
    ~Observation() { cancel(); }
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

    void cancel();
    bool active() const;

   private:
    friend class NotificationCenter;
    std::weak_ptr<Impl> center_;
    std::shared_ptr<Entry> entry_;
  };

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default centre; never destroyed.
  static NotificationCenter& shared();

  [[nodiscard]] Observation observe(std::string name, std::function<void()> handler);

  // Calls every observer of `name` registered at the moment of the call,
  // in registration order. Safe from any thread.
  void post(const std::string& name);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace murla
