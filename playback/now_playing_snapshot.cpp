#include "playback/now_playing_snapshot.h"

#include "core/files.h"
#include "core/json.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace murla {

namespace {

// Positions come from the audio output; anything not finite is written as 0
// so the document stays valid JSON.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

std::int64_t wholeSeconds(double v) {
  constexpr double kLimit = 9.0e15;  // well inside int64 and exact in a double
  return static_cast<std::int64_t>(std::round(std::clamp(finiteOrZero(v), -kLimit, kLimit)));
}

const char* kindName(NowPlayingSnapshotWriter::Cursor::Kind kind) {
  switch (kind) {
    case NowPlayingSnapshotWriter::Cursor::Kind::history: return "history";
    case NowPlayingSnapshotWriter::Cursor::Kind::live: return "live";
    case NowPlayingSnapshotWriter::Cursor::Kind::idle: break;
  }
  return "idle";
}

}  // namespace

// The fields are set by the updates and read by whichever thread writes the
// file; the mutex keeps each access whole and is never held across a write.
struct NowPlayingSnapshotWriter::State {
  explicit State(std::string path) : path(std::move(path)) {}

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

  mutable std::mutex mutex;
  std::string state = "idle";
  std::string messageId;
  double elapsed = 0;
  double duration = 0;
  std::int64_t chunkIndex = 0;
  std::int64_t totalChunks = 0;
  bool synthesizing = false;
  std::string sessionId;
  Cursor cursor;
  std::int64_t newLiveCount = 0;
  std::int64_t liveMessageIndex = 0;
  std::int64_t liveTotalMessages = 0;
  std::atomic<std::int64_t> rev{0};
  std::optional<PlaybackFingerprint> lastPlaybackFingerprint;
  const std::string path;
  std::string snippet;
  bool writeQueued = false;  // a write waits on the queue; later updates join it

  Json snapshotObject();
  // Takes the lock (or waits it out) and replaces the file.
  void write();
  void writeFile();
};

std::shared_ptr<platform::SerialQueue> NowPlayingSnapshotWriter::makeWriteQueue() {
  auto queue = std::make_shared<platform::SerialQueue>("murla.now-playing");
  platform::registerExitFlush([weak = std::weak_ptr<platform::SerialQueue>(queue)] {
    if (auto q = weak.lock()) q->submit([] {}).wait_for(NowPlayingSnapshotWriter::kExitFlushLimit);
  });
  return queue;
}

const std::string& NowPlayingSnapshotWriter::defaultPath() {
  static const std::string path = platform::homeDir() + "/.claude/tts/now-playing.json";
  return path;
}

NowPlayingSnapshotWriter::NowPlayingSnapshotWriter(std::shared_ptr<platform::SerialQueue> writes, std::string path)
    : writes_(std::move(writes)), state_(std::make_shared<State>(std::move(path))) {
  if (!writes_) throw std::invalid_argument("the now-playing writer's queue is not set");
}

std::int64_t NowPlayingSnapshotWriter::rev() const { return state_->rev.load(); }

const std::string& NowPlayingSnapshotWriter::path() const { return state_->path; }

void NowPlayingSnapshotWriter::setSnippet(const std::string& snippet) {
  std::lock_guard lock(state_->mutex);
  state_->snippet = snippet;
}

std::string NowPlayingSnapshotWriter::snippet() const {
  std::lock_guard lock(state_->mutex);
  return state_->snippet;
}

void NowPlayingSnapshotWriter::updatePlayback(const std::string& state, const std::string& messageId,
                                              double elapsed, double duration,
                                              std::int64_t chunkIndex, std::int64_t totalChunks,
                                              bool synthesizing) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.state = state;
    s.messageId = messageId;
    s.synthesizing = synthesizing;
    if (state == "idle") {
      s.elapsed = s.duration = 0;
      s.chunkIndex = s.totalChunks = 0;
    } else {
      s.elapsed = finiteOrZero(elapsed);
      s.duration = finiteOrZero(duration);
      s.chunkIndex = chunkIndex;
      s.totalChunks = totalChunks;
    }
    State::PlaybackFingerprint fingerprint{s.state,       s.messageId,   wholeSeconds(s.elapsed),
                                           wholeSeconds(s.duration), s.chunkIndex, s.totalChunks,
                                           s.synthesizing};
    if (s.lastPlaybackFingerprint && *s.lastPlaybackFingerprint == fingerprint) return;
    s.lastPlaybackFingerprint = std::move(fingerprint);
  }
  write();
}

void NowPlayingSnapshotWriter::updateCursor(const std::string& sessionId, Cursor cursor,
                                            std::int64_t newLiveCount,
                                            std::int64_t liveMessageIndex,
                                            std::int64_t liveTotalMessages) {
  {
    std::lock_guard lock(state_->mutex);
    state_->sessionId = sessionId;
    state_->cursor = cursor;
    state_->newLiveCount = newLiveCount;
    state_->liveMessageIndex = liveMessageIndex;
    state_->liveTotalMessages = liveTotalMessages;
  }
  write();
}

Json NowPlayingSnapshotWriter::snapshotObject() { return state_->snapshotObject(); }

Json NowPlayingSnapshotWriter::State::snapshotObject() {
  const std::int64_t revision = ++rev;
  std::lock_guard lock(mutex);
  Json cursorObj = Json::object();
  cursorObj["chunkIndex"] = chunkIndex;
  cursorObj["totalChunks"] = totalChunks;
  cursorObj["kind"] = kindName(cursor.kind);
  switch (cursor.kind) {
    case Cursor::Kind::history:
      cursorObj["messageIndex"] = cursor.messageIndex;
      cursorObj["totalKnown"] = cursor.totalKnown;
      break;
    case Cursor::Kind::live:
      cursorObj["messageIndex"] = 0;
      cursorObj["totalKnown"] = liveTotalMessages;
      break;
    case Cursor::Kind::idle:
      cursorObj["messageIndex"] = 0;
      cursorObj["totalKnown"] = 0;
      break;
  }
  Json obj = Json::object();
  obj["schema"] = schemaVersion;
  obj["state"] = state;
  obj["messageId"] = messageId;
  obj["elapsed"] = elapsed;
  obj["duration"] = duration;
  obj["sessionId"] = sessionId;
  obj["live"] = Json{{"messageIndex", liveMessageIndex}, {"totalMessages", liveTotalMessages}};
  obj["cursor"] = std::move(cursorObj);
  obj["newLiveCount"] = newLiveCount;
  obj["snippet"] = snippet;
  obj["synthesizing"] = synthesizing;
  obj["rev"] = revision;
  return obj;
}

void NowPlayingSnapshotWriter::write() {
  if (!platform::isMainThread()) {
    // A caller off the main queue may wait for the lock itself.
    state_->write();
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->writeQueued) return;  // the waiting write will carry these values too
    state_->writeQueued = true;
  }
  writes_->async([state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->writeQueued = false;  // updates from now on need a write after this one
    }
    state->write();
  });
}

void NowPlayingSnapshotWriter::flush() { writes_->sync([] {}); }

void NowPlayingSnapshotWriter::State::write() {
  // The shared folder may not exist yet in a fresh home; without it the lock
  // file could never be created and every write would wait out the time-out.
  (void)files::makeParentFolders(path);  // a failure shows as a lost snapshot
  try {
    StateLock::withLock(path, lockTimeout, [this] { writeFile(); });
    return;
  } catch (const StateLockError&) {
    // Another holder kept the lock past the time-out: write anyway.
  }
  writeFile();
}

void NowPlayingSnapshotWriter::State::writeFile() {
  const Json obj = snapshotObject();
  const auto text = json::compact(obj);
  if (!text) return;
  // Each write takes a temporary name of its own, so a writer that went
  // ahead without the lock never interleaves with one that holds it. The
  // snapshot is rewritten about once a second while playing and losing one
  // to a power cut costs nothing: no sync to disk.
  files::writeAtomically(path, *text, {0600, files::Sync::None});
}

}  // namespace murla
