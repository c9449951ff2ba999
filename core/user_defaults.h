#pragma once
// The user-defaults store: small typed settings (caption size, opacity and
// frame, hot keys, first-run flags) kept in one JSON object on disk,
// $XDG_CONFIG_HOME/Murla/defaults.json.
//
// - Numbers, strings and Booleans stay distinct: a string stored under a key
//   never reads back as a number, and true is not 1.
// - Reads see what other processes wrote: a read re-loads the file when it
//   changed on disk since the last look.
// - Writes are coalesced: a change is visible to readers at once and reaches
//   the disk through a temporary file and a rename, under the file's
//   cross-process lock, merged into what is on disk then. Every write runs on
//   the store's serial queue, so the main queue never waits for the lock or
//   the disk: a change made there is written kWriteDelay later, together with
//   whatever else changed meanwhile; a change made on another thread is on
//   disk when its setter returns. flush() returns once everything handed off
//   is on disk; the standard store is flushed (waiting at most
//   kExitFlushLimit) before the process exits through
//   platform::exitProcess().
// - A file that is not a JSON object is never overwritten: the next write
//   first renames it aside ("defaults.json.malformed-<time>-<pid>") and logs
//   where it went; until then reads find nothing in it.
//
// Safe from any thread.

#include "core/files.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murla {

class UserDefaults {
 public:
  // How long a change waits on the main thread before it is written, so a
  // burst (a window being dragged) becomes one write.
  static constexpr std::chrono::milliseconds kWriteDelay{300};
  // How long the exit waits for the standard store's last write.
  static constexpr std::chrono::milliseconds kExitFlushLimit{1500};

  // The process's store at standardPath(); made on first use, never destroyed.
  static UserDefaults& standard();
  // $XDG_CONFIG_HOME/Murla/defaults.json; nothing when no configuration
  // folder can be found (the standard store then lives in memory only).
  static std::optional<std::string> standardPath();

  // A store over `path`; an empty path keeps the values in memory only.
  explicit UserDefaults(std::string path);
  // Writes what is still pending.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& path() const;

  // Nothing when the key is missing or holds a value of another kind.
  std::optional<double> number(std::string_view key) const;  // integer or fractional
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  bool contains(std::string_view key) const;

  // A number that is not finite cannot be stored in JSON: it is refused
  // (logged) and the key keeps its value.
  void setNumber(std::string_view key, double value);
  void setString(std::string_view key, std::string_view value);
  void setBoolean(std::string_view key, bool value);
  void remove(std::string_view key);

  // Writes the pending changes now, on the store's queue, and returns once
  // they are on disk (or the write failed): what a test waits on instead of
  // sleeping. A failed write keeps them pending (and visible) for the next
  // attempt.
  Status flush();
  bool hasPendingChanges() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace murla
