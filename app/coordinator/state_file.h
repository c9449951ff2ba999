#pragma once
// The coordinator's way to the shared state file. Readings are parsed again
// only when the file changed; writes made on the main queue wait briefly for
// the lock, so a stuck peer never freezes the captions or the socket (the
// next tick re-applies the file); writes that need no answer go to a serial
// queue, in order.
//
// Main queue only, except where a member says otherwise.

#include "app/coordinator/session_rules.h"
#include "core/json_fwd.h"
#include "core/service_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace murla::platform {
class SerialQueue;
}

namespace murla::app {

// One reading of the state file, shared by the steps of a tick.
struct StateTick {
  std::shared_ptr<const Json> obj;
  ServiceState state;
};

class StateFile {
 public:
  // How long a write made on the main queue waits for the lock before it is
  // skipped.
  static constexpr double kMainQueueLockWait = 0.25;

  StateFile();
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The file as it is now; nothing when it is missing or not an object.
  std::optional<StateTick> read() const;
  // Whether the last read() found a file that is not a JSON object.
  bool holdsNoObject() const { return holdsNoObject_; }
  // The two session lists of `tick`, or of a fresh reading without one.
  SessionLists sessions(const StateTick* tick) const;

  // A write made on the main queue: bounded wait for the lock. Whether it
  // was written.
  bool write(const ServiceState::Mutation& mutation) const;
  // A write that needs no answer: off the main queue, after the earlier ones.
  void writeLater(ServiceState::Mutation mutation);
  // Runs `task` on the writes' queue, after the writes handed over before.
  void onWriteQueue(std::function<void()> task);
  // Waits until every write handed off the main queue is on disk.
  void flush();

 private:
  struct Signature {
    std::uint64_t inode = 0;
    std::int64_t size = 0, seconds = 0, nanoseconds = 0;
    bool operator==(const Signature&) const = default;
  };
  mutable std::optional<StateTick> last_;
  mutable Signature lastSignature_;
  mutable bool holdsNoObject_ = false;
  std::unique_ptr<platform::SerialQueue> writes_;
};

}  // namespace murla::app
