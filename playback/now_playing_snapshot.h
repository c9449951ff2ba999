#pragma once
// ~/.claude/tts/now-playing.json, for the user's other programs: what the
// audio queue is playing and where the coordinator's history cursor stands,
// merged into one compact JSON object with a revision count. Every write
// takes the file's own lock ("<path>.lock") and renames a finished temporary
// file over it.

#include "core/json_fwd.h"
#include "playback/history_cursor.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace murla {

class NowPlayingSnapshotWriter {
 public:
  using Cursor = HistoryCursor;

  static constexpr int schemaVersion = 2;
  static constexpr double lockTimeout = 1.0;  // seconds
  // $HOME/.claude/tts/now-playing.json, computed once.
  static const std::string& defaultPath();

  explicit NowPlayingSnapshotWriter(std::string path = defaultPath());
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

  std::int64_t rev() const { return rev_.load(); }
  const std::string& path() const { return path_; }
  void setSnippet(const std::string& snippet);
  std::string snippet() const;

 private:
  struct PlaybackFingerprint {
    std::string state;
    std::string messageId;
    std::int64_t elapsedSec = 0;
    std::int64_t durationSec = 0;
    std::int64_t chunkIndex = 0;
    std::int64_t totalChunks = 0;
    bool synthesizing = false;
    bool operator==(const PlaybackFingerprint&) const = default;
  };

  void write();
  void writeFile();

  // Fields are written by the main queue and read by whichever thread
  // writes the file; the mutex keeps each access whole.
  mutable std::mutex mutex_;
  std::string state_ = "idle";
  std::string messageId_;
  double elapsed_ = 0;
  double duration_ = 0;
  std::int64_t chunkIndex_ = 0;
  std::int64_t totalChunks_ = 0;
  bool synthesizing_ = false;
  std::string sessionId_;
  Cursor cursor_;
  std::int64_t newLiveCount_ = 0;
  std::int64_t liveMessageIndex_ = 0;
  std::int64_t liveTotalMessages_ = 0;
  std::atomic<std::int64_t> rev_{0};
  std::optional<PlaybackFingerprint> lastPlaybackFingerprint_;
  const std::string path_;
  std::string snippet_;
};

}  // namespace murla
