#pragma once
// A state store held in memory, for parts under test that read or write the
// shared state: writes change one object (no file, no lock), and a test can
// watch or slow each of them.

#include "core/json.h"
#include "core/state_store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murla::test_support {

class MemoryStateStore final : public StateStore {
 public:
  explicit MemoryStateStore(Json initial = Json::object()) : obj_(std::move(initial)) {}

  std::optional<StateReading> reading() override {
    if (onReading) onReading();
    std::optional<StateReading> read;
    {
      std::lock_guard lock(mutex_);
      if (obj_.is_object()) read = StateReading{std::make_shared<const Json>(obj_), ServiceState::from(obj_)};
    }
    if (afterReading) afterReading();
    return read;
  }
  bool holdsNoObject() const override {
    std::lock_guard lock(mutex_);
    return !obj_.is_object();
  }
  bool update(const ServiceState::Mutation& mutation, double) override {
    Json after;
    {
      std::lock_guard lock(mutex_);
      Json next = obj_.is_object() ? obj_ : Json::object();
      mutation(next);
      obj_ = next;
      after = std::move(next);
      ++writes_;
    }
    if (onWrite) onWrite(after);
    return true;
  }
  using StateStore::update;

  // The whole object after each write, on the writer's thread, outside the
  // store's lock.
  std::function<void(const Json& after)> onWrite;
  // As each reading begins, on the reader's thread.
  std::function<void()> onReading;
  // Once a reading has taken what it returns, before it returns, on the
  // reader's thread.
  std::function<void()> afterReading;

  Json object() const {
    std::lock_guard lock(mutex_);
    return obj_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  Json obj_;
  int writes_ = 0;
};

}  // namespace murla::test_support
