#include "playback/now_playing_snapshot.h"

#include "core/files.h"
#include "core/json.h"
#include "core/state_lock.h"
#include "platform/paths.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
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

const std::string& NowPlayingSnapshotWriter::defaultPath() {
  static const std::string path = platform::homeDir() + "/.claude/tts/now-playing.json";
  return path;
}

NowPlayingSnapshotWriter::NowPlayingSnapshotWriter(std::string path) : path_(std::move(path)) {}

void NowPlayingSnapshotWriter::setSnippet(const std::string& snippet) {
  std::lock_guard lock(mutex_);
  snippet_ = snippet;
}

std::string NowPlayingSnapshotWriter::snippet() const {
  std::lock_guard lock(mutex_);
  return snippet_;
}

void NowPlayingSnapshotWriter::updatePlayback(const std::string& state, const std::string& messageId,
                                              double elapsed, double duration,
                                              std::int64_t chunkIndex, std::int64_t totalChunks,
                                              bool synthesizing) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    messageId_ = messageId;
    synthesizing_ = synthesizing;
    if (state == "idle") {
      elapsed_ = duration_ = 0;
      chunkIndex_ = totalChunks_ = 0;
    } else {
      elapsed_ = finiteOrZero(elapsed);
      duration_ = finiteOrZero(duration);
      chunkIndex_ = chunkIndex;
      totalChunks_ = totalChunks;
    }
    PlaybackFingerprint fingerprint{state_,          messageId_,  wholeSeconds(elapsed_),
                                    wholeSeconds(duration_), chunkIndex_, totalChunks_,
                                    synthesizing_};
    if (lastPlaybackFingerprint_ && *lastPlaybackFingerprint_ == fingerprint) return;
    lastPlaybackFingerprint_ = std::move(fingerprint);
  }
  write();
}

void NowPlayingSnapshotWriter::updateCursor(const std::string& sessionId, Cursor cursor,
                                            std::int64_t newLiveCount,
                                            std::int64_t liveMessageIndex,
                                            std::int64_t liveTotalMessages) {
  {
    std::lock_guard lock(mutex_);
    sessionId_ = sessionId;
    cursor_ = cursor;
    newLiveCount_ = newLiveCount;
    liveMessageIndex_ = liveMessageIndex;
    liveTotalMessages_ = liveTotalMessages;
  }
  write();
}

Json NowPlayingSnapshotWriter::snapshotObject() {
  const std::int64_t rev = ++rev_;
  std::lock_guard lock(mutex_);
  Json cursor = Json::object();
  cursor["chunkIndex"] = chunkIndex_;
  cursor["totalChunks"] = totalChunks_;
  cursor["kind"] = kindName(cursor_.kind);
  switch (cursor_.kind) {
    case Cursor::Kind::history:
      cursor["messageIndex"] = cursor_.messageIndex;
      cursor["totalKnown"] = cursor_.totalKnown;
      break;
    case Cursor::Kind::live:
      cursor["messageIndex"] = 0;
      cursor["totalKnown"] = liveTotalMessages_;
      break;
    case Cursor::Kind::idle:
      cursor["messageIndex"] = 0;
      cursor["totalKnown"] = 0;
      break;
  }
  Json obj = Json::object();
  obj["schema"] = schemaVersion;
  obj["state"] = state_;
  obj["messageId"] = messageId_;
  obj["elapsed"] = elapsed_;
  obj["duration"] = duration_;
  obj["sessionId"] = sessionId_;
  obj["live"] = Json{{"messageIndex", liveMessageIndex_}, {"totalMessages", liveTotalMessages_}};
  obj["cursor"] = std::move(cursor);
  obj["newLiveCount"] = newLiveCount_;
  obj["snippet"] = snippet_;
  obj["synthesizing"] = synthesizing_;
  obj["rev"] = rev;
  return obj;
}

void NowPlayingSnapshotWriter::write() {
  // The shared folder may not exist yet in a fresh home; without it the lock
  // file could never be created and every write would wait out the time-out.
  std::error_code ec;
  const auto parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
  }
  try {
    StateLock::withLock(path_, lockTimeout, [this] { writeFile(); });
    return;
  } catch (const StateLockError&) {
    // Another holder kept the lock past the time-out: write anyway.
  }
  writeFile();
}

void NowPlayingSnapshotWriter::writeFile() {
  const Json obj = snapshotObject();
  const auto text = json::compact(obj);
  if (!text) return;
  // Each write takes a temporary name of its own, so a writer that went
  // ahead without the lock never interleaves with one that holds it. The
  // snapshot is rewritten about once a second while playing and losing one
  // to a power cut costs nothing: no sync to disk.
  files::writeAtomically(path_, *text, {0644, files::Sync::None});
}

}  // namespace murla
