#pragma once
// Reads one attached session's transcript as it grows and passes each new
// assistant message on. A file watch (write, rename, delete) wakes it at
// once; a repeating poll covers what the watch misses. It owns the cursor,
// survives truncation, deletion, renaming and a moved path, and reports the
// cursor after each pass for the caller to store.
//
// Everything runs on the main queue: create, start, stop and tick it there.
// The watch and the timer hold the tailer weakly; destroying it stops it.

#include "transcripts/model.h"
#include "transcripts/reader_registry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {
class FileWatch;
class RepeatingTimer;
}  // namespace murla::platform

namespace murla::transcripts {

class SessionTailer : public std::enable_shared_from_this<SessionTailer> {
 public:
  using PathProvider = std::function<std::string()>;
  using Sink = std::function<void(const std::string& sessionId, const HistoryMessage& message)>;
  using OffsetPersist = std::function<void(const std::string& sessionId, const TailOffset& offset)>;

  static constexpr double kDefaultPollInterval = 0.75;

  // Opens and schedules nothing before start(). With no start offset only
  // what is appended after start() is delivered.
  static std::shared_ptr<SessionTailer> make(LiveTailReaderPtr reader, std::string sessionId,
                                             std::optional<TailOffset> startOffset,
                                             PathProvider pathProvider, Sink sink,
                                             OffsetPersist offsetPersist = {},
                                             double pollInterval = kDefaultPollInterval);
  ~SessionTailer();
  SessionTailer(const SessionTailer&) = delete;
  SessionTailer& operator=(const SessionTailer&) = delete;

  // Chooses the cursor, arms the watch and the poll timer. A second call
  // while started does nothing; after stop() it begins anew.
  void start();
  // Neither the watch nor the timer ticks after this.
  void stop();
  // One pass: re-arm the watch if needed, move a byte cursor whose file was
  // replaced, truncated or recreated (below), read, hand on every message
  // with an id, report the cursor.
  //
  // Such a change is a new inode at the path, a file shorter than the cursor,
  // a file back after a tick found the path empty, or other bytes just before
  // the cursor than were there. Delivery stays forward-only across it: when
  // the new file holds the last line delivered, reading goes on right after
  // it; otherwise a file shorter than the cursor, or one back after a missing
  // tick, is read from its start, and any other from its end.
  void tickNow();

  const std::string& sessionId() const { return sessionId_; }
  const TailOffset& offset() const { return offset_; }
  bool isStarted() const { return started_; }
  double pollInterval() const { return pollInterval_; }
  // The path of the armed watch; nothing when none is armed.
  std::optional<std::string> watchedPath() const;
  const LiveTailReader& reader() const { return *reader_; }

 private:
  SessionTailer(LiveTailReaderPtr reader, std::string sessionId, std::optional<TailOffset> startOffset,
                PathProvider pathProvider, Sink sink, OffsetPersist offsetPersist, double pollInterval);

  void armWatch(const std::string& path);
  void disarmWatch();
  void armPollTimer();
  void onWatchEvent(unsigned events);

  LiveTailReaderPtr reader_;
  std::string sessionId_;
  PathProvider pathProvider_;
  Sink sink_;
  OffsetPersist offsetPersist_;
  double pollInterval_;
  TailOffset offset_;
  std::optional<TailOffset> startOffset_;
  // The kind of cursor the reader counts in (from its initial offset).
  TailOffset::Kind readerKind_ = TailOffset::Kind::Byte;
  // Where a byte cursor goes when the file under it changed other than by
  // growing (see tickNow).
  TailOffset offsetAfterDiscontinuity(const std::string& path, std::int64_t size, std::int64_t oldCursor,
                                      bool reappeared) const;

  // The file the byte cursor counts into, so that a different file at the
  // same path (replaced by rename, deleted and recreated) is noticed.
  struct CursorFile {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  std::optional<CursorFile> cursorFile_;
  // The path a tick last found missing, until a file stands there again.
  std::optional<std::string> vanishedPath_;
  // The bytes of the last record handed to the sink since start(): after a
  // replacement, reading resumes just past the same line in the new file.
  std::optional<std::string> lastDelivered_;
  // The id of the last message handed to the sink since start(): the anchor
  // in a document that shrank below a message-index cursor.
  std::optional<std::string> lastDeliveredId_;
  TailRead readAfterShrink(const std::string& path) const;
  // The last few bytes before the byte cursor as they were when the cursor
  // got there (cursorTailAt_; -1: not taken). A file rewritten in place, or
  // recreated under a reused inode number, shows by holding other bytes there.
  void noteCursorTail(const std::string& path);
  // Whether the bytes remembered before the cursor are still there.
  bool cursorTailStillThere(const std::string& path) const;
  std::string cursorTail_;
  std::int64_t cursorTailAt_ = -1;
  std::unique_ptr<platform::FileWatch> watch_;
  std::shared_ptr<platform::RepeatingTimer> pollTimer_;
  bool started_ = false;
};

}  // namespace murla::transcripts
