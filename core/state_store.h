#pragma once
// The shared state file through one object: the composition root makes the
// store of the file it chose and hands it to every part that reads or writes
// a setting. Readings parse the file once per change; writes take the state
// lock beside that file, as every other program writing it does. Tests hand
// in a store of their own.

#include "core/json_fwd.h"
#include "core/service_state.h"
#include "core/state_lock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace murla {

// One parse of the file: the raw object (keys of other programs included)
// and the typed view of it. Readings of an unchanged file share `obj`.
struct StateReading {
  std::shared_ptr<const Json> obj;
  ServiceState state;
};

// A change of the service's own keys, written in one update: each setter
// names its key (the names live in serviceStateFields), so a caller cannot
// misspell one or give it a value of another kind. Keys not set are left as
// the file holds them.
class StateChange {
 public:
  StateChange& voice(std::string id);
  StateChange& speed(double speed);
  StateChange& player(std::string player);
  StateChange& volume(int percent);
  StateChange& muted(bool on);
  StateChange& paused(bool on);
  StateChange& captions(bool on);
  StateChange& synthesizing(bool on);
  StateChange& lastSpeakError(std::string message);
  // Milliseconds since the epoch, written as a whole number.
  StateChange& lastSpeakErrorAt(std::int64_t millis);
  StateChange& duckOnDictation(bool on);
  StateChange& voiceCommandsEnabled(bool on);

  bool empty() const { return values_.empty(); }
  // Sets each key given, in the order given, on the file's raw object.
  void applyTo(Json& obj) const;

 private:
  using Value = std::variant<bool, int, std::int64_t, double, std::string>;
  StateChange& set(const char* key, Value value);
  std::vector<std::pair<const char*, Value>> values_;
};

class StateStore {
 public:
  virtual ~StateStore() = default;

  // The file as it is now; nothing when it is missing, refused (see
  // ServiceState::readFileAt) or not a JSON object. Any thread.
  virtual std::optional<StateReading> reading() = 0;
  // Whether the last reading found a file that is there but holds no JSON
  // object (which the next write sets aside and starts afresh).
  virtual bool holdsNoObject() const = 0;
  // Whether the last reading found a file there that was refused: unread (a
  // pipe, a device, an oversized file) or read and found nested too deep to
  // parse. Nothing can be written over it.
  virtual bool refused() const { return false; }
  // Why, while refused(): a few words (ServiceState::refusalCause).
  virtual std::string refusalCause() const { return {}; }

  // The typed view now: every key's default when reading() has nothing, as
  // ServiceState::read() gives.
  ServiceState state();

  // Applies `mutation` to the file's raw object under the state lock, waiting
  // at most `lockTimeout` seconds for it, as ServiceState::updateAt does
  // (keys of other programs kept; a file not holding an object set aside).
  // Whether the change is on disk. Any thread; blocks on the lock and the
  // disk.
  virtual bool update(const ServiceState::Mutation& mutation, double lockTimeout) = 0;
  bool update(const ServiceState::Mutation& mutation) { return update(mutation, StateLock::defaultTimeout); }
  // The same for a writer that keeps what the file did not take and tries
  // again: whether it is on disk, or the lock was not taken, or the file
  // did not take it for another reason. Not logged here, the caller says it
  // once: the lock not taken, and a failed write; `cause` then says why
  // (its file could not be made; the write's error), and stays empty for a
  // lock merely held or a failure that was logged (a file refused).
  enum class Outcome { written, lockBusy, notWritten };
  virtual Outcome apply(const ServiceState::Mutation& mutation, double lockTimeout, std::string& cause) {
    cause.clear();
    return update(mutation, lockTimeout) ? Outcome::written : Outcome::notWritten;
  }
  // The service's own keys, typed.
  bool write(const StateChange& change, double lockTimeout = StateLock::defaultTimeout);
  // Makes the folder of the file (and of its lock) when it is missing, for a
  // writer that may come before any other program made it.
  virtual void makeFolder() {}
};

// The store of a file on disk. The file is parsed again only when its bytes
// changed: an unchanged identity, size and times older than the coarse file
// clock's step are trusted outright; anything else is read and compared with
// the bytes parsed last. Writes go through ServiceState::updateAt on the same
// path.
class FileStateStore final : public StateStore {
 public:
  // Without `sayRefusals`, a file refused unread is not logged by this
  // store's readings (ServiceState::readFileAt).
  explicit FileStateStore(std::string path, bool sayRefusals = true);

  std::optional<StateReading> reading() override;
  bool holdsNoObject() const override;
  bool refused() const override;
  std::string refusalCause() const override;
  bool update(const ServiceState::Mutation& mutation, double lockTimeout) override;
  using StateStore::update;
  Outcome apply(const ServiceState::Mutation& mutation, double lockTimeout, std::string& cause) override;
  void makeFolder() override;

  const std::string& path() const { return path_; }

 private:
  struct Signature {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, seconds = 0, nanoseconds = 0, changeSeconds = 0, changeNanoseconds = 0;
    bool operator==(const Signature&) const = default;
  };
  // What was found at the signature: the bytes and their parse.
  struct Seen {
    Signature signature;
    std::string bytes;
    std::optional<StateReading> reading;  // nothing: the bytes hold no object
    // Nested too deep to parse: refused as a whole, as updates refuse it,
    // rather than a malformed file that the next write sets aside.
    bool tooDeep = false;
  };
  // Notes what `seen` says of the file; the mutex held.
  void take(const Seen& seen);

  const std::string path_;
  const bool sayRefusals_;
  mutable std::mutex mutex_;
  std::optional<Seen> seen_;
  bool holdsNoObject_ = false;
  bool refused_ = false;
  std::string refusalCause_;  // while refused_
};

}  // namespace murla
