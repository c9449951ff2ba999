#pragma once
// ~/.claude/tts/now-playing.json, for the user's other programs: what the
// audio queue is playing and where the coordinator's history cursor stands,
// merged into one compact JSON object with a revision count. Every write
// takes the file's own lock ("<path>.lock") and renames a finished temporary
// file over it.
//
// The main queue never waits for that lock: an update made there is written
// a moment later on the writer's serial queue, coalesced (at most one write
// runs and one waits; it writes the values current when it runs, even after
// the writer itself is gone). An update made on any other thread writes
// before it returns. What is still to be written when the process exits
// through platform::exitProcess() is written first, waiting at most
// kExitFlushLimit.

#include "core/json_fwd.h"
#include "playback/history_cursor.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace murla::platform {
class SerialQueue;
}

namespace murla {

class NowPlayingSnapshotWriter {
 public:
  using Cursor = HistoryCursor;

  static constexpr int schemaVersion = 2;
  static constexpr double lockTimeout = 1.0;  // seconds
  // How long the exit waits for the writes still to come.
  static constexpr std::chrono::milliseconds kExitFlushLimit{1500};
  // $HOME/.claude/tts/now-playing.json, computed once.
  static const std::string& defaultPath();

  // A serial queue for writers to write on: what it still holds when the
  // process exits through platform::exitProcess() is written first (waiting
  // at most kExitFlushLimit). Writers may share one; the service's is made
  // by its composition root.
  static std::shared_ptr<platform::SerialQueue> makeWriteQueue();

  // Writes on `writes` (see makeWriteQueue).
  explicit NowPlayingSnapshotWriter(std::shared_ptr<platform::SerialQueue> writes, std::string path = defaultPath());
  NowPlayingSnapshotWriter(const NowPlayingSnapshotWriter&) = delete;
  NowPlayingSnapshotWriter& operator=(const NowPlayingSnapshotWriter&) = delete;

  // Records the playback slice; writes only when state, message id, elapsed
  // and duration to the whole second, chunk counters or the synthesizing
  // flag changed. An "idle" state zeroes the position and the counters.
  void updatePlayback(const std::string& state, const std::string& messageId, double elapsed,
                      double duration, std::int64_t chunkIndex, std::int64_t totalChunks,
                      bool synthesizing);
  // Records the cursor slice and always writes.
  void updateCursor(const std::string& sessionId, Cursor cursor, std::int64_t newLiveCount,
                    std::int64_t liveMessageIndex, std::int64_t liveTotalMessages);

  // Raises rev by one and builds the document.
  Json snapshotObject();

  // Returns once every write asked for so far on this writer's queue has
  // been made (those of other writers sharing it too).
  void flush();

  std::int64_t rev() const;
  const std::string& path() const;
  void setSnippet(const std::string& snippet);
  std::string snippet() const;

 private:
  // The slices and the bookkeeping of the writes; shared with the write
  // queue, so that a write still to come outlives the writer.
  struct State;

  void write();

  std::shared_ptr<platform::SerialQueue> writes_;
  std::shared_ptr<State> state_;
};

}  // namespace murla
