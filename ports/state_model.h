#pragma once
// The shared state file as the service follows it, for every part that reads
// or sets its keys (narration, dictation, the settings windows, speak
// selection). The coordinator's one writer stands behind it: a change is
// part of what state() answers at once and reaches the file in the order it
// was made, however long another program holds the file's lock. No caller
// ever waits for the lock or the disk.

#include "core/service_state.h"
#include "core/state_store.h"

namespace murla::ports {

class StateModel {
 public:
  virtual ~StateModel() = default;
  // The keys now: the file with the changes not yet written on top. Any
  // thread.
  virtual ServiceState state() const = 0;
  // Hands `keys` on, after every change handed before. Any thread.
  virtual void set(const StateChange& keys) = 0;
};

}  // namespace murla::ports
