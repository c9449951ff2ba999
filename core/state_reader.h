#pragma once
// Reading the shared state file through one object: the composition root
// makes the file's reader and hands it to every part that asks for a
// setting, so that a user action asking several times parses the file once
// and tests can hand in a state of their own.

#include "core/json_fwd.h"
#include "core/service_state.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace murla {

// One parse of the file: the raw object (keys of other programs included)
// and the typed view of it. Readings of an unchanged file share `obj`.
struct StateReading {
  std::shared_ptr<const Json> obj;
  ServiceState state;
};

class StateReader {
 public:
  virtual ~StateReader() = default;

  // The file as it is now; nothing when it is missing, refused (see
  // ServiceState::readFileAt) or not a JSON object. Any thread.
  virtual std::optional<StateReading> reading() = 0;
  // Whether the last reading found a file that is there but holds no JSON
  // object (which the next write sets aside and starts afresh).
  virtual bool holdsNoObject() const = 0;
  // Whether the last reading found a file there that was refused unread (a
  // pipe, a device, an oversized file): nothing can be written over it.
  virtual bool refused() const { return false; }

  // The typed view now: every key's default when reading() has nothing, as
  // ServiceState::read() gives.
  ServiceState state();
};

// The reader of a file on disk. The file is parsed again only when its
// bytes changed: an unchanged identity, size and times older than the coarse
// file clock's step are trusted outright; anything else is read and compared
// with the bytes parsed last.
class FileStateReader final : public StateReader {
 public:
  explicit FileStateReader(std::string path = ServiceState::path());

  std::optional<StateReading> reading() override;
  bool holdsNoObject() const override;
  bool refused() const override;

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
  };

  const std::string path_;
  mutable std::mutex mutex_;
  std::optional<Seen> seen_;
  bool holdsNoObject_ = false;
  bool refused_ = false;
};

}  // namespace murla
