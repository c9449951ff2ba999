#pragma once
// The coordinator's way to the shared state file, through the store the root
// hands in. Readings are parsed again only when the file changed; writes
// made on the main queue wait briefly for
// the lock, so a stuck peer never freezes the captions or the socket (the
// next tick re-applies the file); writes that need no answer go to a serial
// queue, in order.
//
// Main queue only, except where a member says otherwise.

#include "app/coordinator/session_rules.h"
#include "core/json_fwd.h"
#include "core/service_state.h"
#include "core/state_store.h"

#include <functional>
#include <memory>
#include <optional>

namespace murla::platform {
class SerialQueue;
}

namespace murla::app {

// One reading of the state file, shared by the steps of a tick.
using StateTick = StateReading;

class StateFile {
 public:
  // How long a write made on the main queue waits for the lock before it is
  // skipped.
  static constexpr double kMainQueueLockWait = 0.25;

  explicit StateFile(std::shared_ptr<StateStore> store);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The file as it is now; nothing when it is missing or not an object.
  std::optional<StateTick> read() const { return store_->reading(); }
  // The typed view now: the defaults when the file has none.
  ServiceState state() const { return store_->state(); }
  // Whether the last read() found a file that is not a JSON object.
  bool holdsNoObject() const { return store_->holdsNoObject(); }
  // Whether the last read() found a file refused, unread or nested too deep (StateStore::refused).
  bool refused() const { return store_->refused(); }
  // Why it was refused, while refused().
  std::string refusalCause() const { return store_->refusalCause(); }
  const std::shared_ptr<StateStore>& store() const { return store_; }
  // The two session lists of `tick`, or of a fresh reading without one.
  SessionLists sessions(const StateTick* tick) const;

  // A write made on the main queue: bounded wait for the lock. Whether it
  // was written.
  bool write(const ServiceState::Mutation& mutation) const;
  bool write(const StateChange& change) const;
  // A write made on the main queue that must not wait at all: one try at the
  // lock. Whether it was written.
  bool tryWrite(const ServiceState::Mutation& mutation) const;
  // `change` written now when the lock is free, else on the writes' queue
  // once it is.
  void writeSoon(const StateChange& change);
  // A write that needs no answer: off the main queue, after the earlier ones.
  // Any thread, like onWriteQueue.
  void writeLater(ServiceState::Mutation mutation);
  void writeLater(StateChange change);
  // A write made on the writes' queue (from onWriteQueue): the full wait
  // for the lock, as the other writes off the main queue. Whether written.
  bool writeNow(const ServiceState::Mutation& mutation) const;
  // Runs `task` on the writes' queue, after the writes handed over before.
  void onWriteQueue(std::function<void()> task);
  // Waits until every write handed off the main queue is on disk.
  void flush();

 private:
  const std::shared_ptr<StateStore> store_;
  std::unique_ptr<platform::SerialQueue> writes_;
};

}  // namespace murla::app
