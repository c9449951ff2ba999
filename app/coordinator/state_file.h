#pragma once
// The coordinator's way to the shared state file, through the store the root
// hands in, with one writer. The main queue changes the service's model at
// once and hands each change to the writer as an operation on the file's raw
// object (add an entry, remove entries, set keys); the writer, on a serial
// queue of its own, applies them in the order they were made onto what the
// file holds under the lock (so other programs' keys and writes are kept) and
// keeps them until the file takes them, however long another program holds
// the lock. A refused file is never written over: its operations wait until
// it is mended or gone. The main queue never waits for the lock nor the disk.
//
// Readings are the model: the file as last parsed with the operations not
// written yet applied on top, so the tick, the menu and the captions never
// undo a change that waits.
//
// The reading marks of the sessions' entries (their cursors and resume
// points) that wait while the file does not take them are kept in a file of
// the service's own beside it (marksPath), which only this writer writes and
// which needs no lock: at a stop under a held lock they are there, and the
// next start takes them up before anything reads the sessions' entries and
// hands them to the file. It goes once the file took them.
//
// Main queue only, except where a member says otherwise.

#include "app/coordinator/session_rules.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "ports/state_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace murla::platform {
class SerialQueue;
}

namespace murla::app {

// One reading of the state file, shared by the steps of a tick.
using StateTick = StateReading;

class StateFile final : public ports::StateModel {
 public:
  // One operation of the writer.
  struct Change {
    // What the log calls it ("set", "add entry", ...).
    const char* kind = "change";
    // Its effect on the raw object; run on any thread, once per attempt to
    // write and once per new model, so it must not touch anything else.
    ServiceState::Mutation apply;
    // Whether readings show it while it waits (a tailer's offset does not
    // change what the service follows).
    bool model = true;
    // Run on the writer's queue once the change is on disk.
    std::function<void()> written;
    // For a change that only ever sets one thing to its newest value (a
    // session's reading position): what it sets. A change still waiting
    // with the same key is dropped when this one is handed (the newest
    // wins, after every change handed before it), so a file that cannot be
    // written for long keeps one change per key, not one per report. Empty:
    // never dropped.
    std::string key;
    // What the marks file keeps of it while it waits (a session's reading
    // mark, setMark()); none: nothing.
    std::shared_ptr<const Json> kept;
  };

  // How long one attempt of the writer waits for the lock before it tries
  // again (other tasks of its queue run in between).
  static constexpr double kLockSlice = 0.25;
  // A file that did not take the changes for another reason (refused, a
  // failed write) is tried again after this long.
  static constexpr double kRetryAfter = 1.0;
  // How long a quit waits for the changes still pending.
  static constexpr double kExitBound = 0.5;

  // Without `marksPath`, waiting marks are kept nowhere but in memory.
  explicit StateFile(std::shared_ptr<StateStore> store, std::string marksPath = {});
  // The marks file beside the state file at `statePath`.
  static std::string marksPathFor(const std::string& statePath);
  // Its queue ends after one last attempt at what is pending.
  ~StateFile() override;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The model now (see above); nothing when the file is missing or not an
  // object and no change waits. Any thread.
  std::optional<StateTick> read() const;
  // The typed view of the model: the defaults when it has none.
  ServiceState state() const override;
  // The model of `file` for a part that may outlive it (a window kept for
  // the whole process, a session's narration on its own queue): held weakly,
  // so it ends with its owner; once it is gone the defaults are read and
  // nothing is set.
  static std::shared_ptr<ports::StateModel> heldWeakly(const std::shared_ptr<StateFile>& file);
  // Whether the last reading found a file that is not a JSON object.
  bool holdsNoObject() const { return store_->holdsNoObject(); }
  // Whether the last reading found a file refused, unread or nested too deep
  // (StateStore::refused).
  bool refused() const { return store_->refused(); }
  // Why it was refused, while refused().
  std::string refusalCause() const { return store_->refusalCause(); }
  const std::shared_ptr<StateStore>& store() const { return store_; }
  // The two session lists of `tick`, or of a fresh reading without one.
  SessionLists sessions(const StateTick* tick) const;

  // Hands `change` to the writer, after every change handed before. Any
  // thread.
  void change(Change change);
  // The same for a change with nothing to run once written.
  void change(const char* kind, ServiceState::Mutation apply, bool model = true);
  // The service's own keys.
  void set(const StateChange& keys) override;
  // A session's entry, unless the file lists its id by then.
  void addEntry(Json entry);
  // Every entry of these ids, in one operation.
  void removeEntries(std::set<std::string> ids);
  // Sets `key` ("offset", "resume") of the entry of session `id` to `value`;
  // a newer mark of the same key and session replaces one still waiting.
  // `owner` names the entry it belongs to ({"transcript", "attachedAt"} as
  // the entry holds them): a mark taken up at the next start lands only on
  // an entry that still holds those. Not part of the model. Any thread.
  void setMark(const std::string& id, const std::string& key, Json value, Json owner);

  // How many changes wait to be written. Any thread.
  std::size_t pendingCount() const;
  // Waits until every change handed over before the call is on disk, or an
  // attempt begun after the call found that the file cannot take them
  // (refused, a failed write), or `bound` seconds passed. Whether they are
  // on disk. Tests and the quit only: it waits on the writer.
  bool flush(double bound = StateLock::defaultTimeout);
  // The quit's flush: within kExitBound, or the log says what was not
  // written.
  void flushAtExit();

  // Runs `task` on the writer's queue. Any thread.
  void onWriteQueue(std::function<void()> task);
  // The same, handed this object (which outlives the task): a reading made
  // there (a large file parsed, the model made) costs the caller's queue
  // nothing, and the next reading of an unchanged file finds it made. Any
  // thread.
  void useOnWriteQueue(std::function<void(StateFile&)> task);

 private:
  struct Writer;
  // The store's reading, shared on the main thread within one beat turn
  // while the writer has written up to `written`.
  std::optional<StateReading> fileReading(std::uint64_t written) const;

  const std::shared_ptr<StateStore> store_;
  std::unique_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<Writer> writer_;
  // Main thread only.
  struct TurnReading {
    std::uint64_t turn = 0;
    std::uint64_t writtenUpTo = 0;
    std::optional<StateReading> reading;
  };
  mutable std::optional<TurnReading> turnReading_;
};

}  // namespace murla::app
