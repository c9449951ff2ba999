#pragma once
// Reads one attached session's transcript as it grows and passes each new
// assistant message on. A file watch (write, rename, delete) wakes it at
// once; a repeating poll covers what the watch misses, at the cost of a stat
// when the file did not change (a folder of files, while its watch is armed
// and the cursor holds no file, costs the folder's stat; without its watch
// it is read at every poll). What a reader leaves at the file's end until
// the file has been quiet (an Aider reply nothing follows yet) is read again
// once that quiet is reached, without a further change.
// It owns the cursor,
// survives truncation, deletion, renaming and a moved path, and reports the
// cursor after each pass for the caller to store.
//
// Create, start, stop and tick it on the main queue; the sink and the offset
// callback are called there. Reading and parsing run on a serial queue of the
// tailer's own, so a huge record (a large tool result) never holds the main
// queue: a pass's messages come back to the main queue in the order of the
// passes, each message once, the cursor only moving forward. A pass still
// reading when stop() is called delivers nothing. A pass that ran out of
// file descriptors moves nothing and is made again at the next poll, so an
// append is never skipped for it. A pass whose read throws (a transcript of a
// shape its reader did not expect) moves nothing either: it is said in the
// log, once until a pass reads again, and the file is read again at its next
// change. The serial queues of all
// tailers share a few threads (sized to the cores): an idle session costs
// none, and a session whose read is slow holds one of them, not the others.
//
// The watch and the timer hold the tailer weakly; destroying it stops it.
// Tailers polling at the same interval share one timer: their polls come in
// the same wake-up.

#include "transcripts/model.h"
#include "transcripts/reader_registry.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {
class FileWatch;
class SerialQueue;
class WorkerQueue;
}  // namespace murla::platform

namespace murla::transcripts {

class SessionTailer : public std::enable_shared_from_this<SessionTailer> {
 public:
  using PathProvider = std::function<std::string()>;
  using Sink = std::function<void(const std::string& sessionId, const HistoryMessage& message)>;
  using OffsetPersist = std::function<void(const std::string& sessionId, const TailOffset& offset)>;

  static constexpr double kDefaultPollInterval = 0.75;
  // How long a file that came back without what was read must stand still
  // before it is taken as a new one (seconds): longer than the pauses of a
  // file written a piece at a time.
  static constexpr double kComebackSettle = 3.0;

  // The threads tailers read on ("murla.tail"): enough that sessions read
  // side by side on every core, and that one long read (a huge record, a
  // transcript read back at attach) leaves the others theirs; a thread idle
  // for a while ends. Tailers meant to share threads share one pool; the
  // service's is made by its composition root.
  static std::shared_ptr<platform::WorkerQueue> makeReadPool();

  // Opens and schedules nothing before start(). Reads run on a serial queue
  // of its own on `readPool`. With no start offset only what is appended
  // after start() is delivered. A byte start offset over a byte-counted
  // file that no longer holds what was read up to it (shorter than it, or
  // other bytes before it than its marks describe: cut, rewritten or
  // replaced while nothing read) is taken as a comeback is (tickNow), at
  // once; a file missing or empty at the start is checked once it is back.
  static std::shared_ptr<SessionTailer> make(std::shared_ptr<platform::WorkerQueue> readPool,
                                             LiveTailReaderPtr reader, std::string sessionId,
                                             std::optional<TailOffset> startOffset,
                                             PathProvider pathProvider, Sink sink,
                                             OffsetPersist offsetPersist = {},
                                             double pollInterval = kDefaultPollInterval);
  ~SessionTailer();
  SessionTailer(const SessionTailer&) = delete;
  SessionTailer& operator=(const SessionTailer&) = delete;

  // Arms the watch and the poll timer and has the cursor chosen: first thing
  // on the read queue, since choosing it may read the whole transcript (a
  // document's elements are counted). It is chosen as of this call: what is
  // appended to the file meanwhile is read by the first pass (a document or
  // folder that changed meanwhile is taken as it is found). A second call
  // while started does nothing; after stop() it begins anew.
  void start();
  // Work that comes before the first pass: `before` runs on the read queue,
  // ahead of every pass, given the cursor start() chose; what it returns (if
  // anything) runs on the main queue before the first pass is handed on, and
  // not at all once the tailer was stopped. `placed`, on the main queue, is
  // told the chosen cursor (and startFoundRewritten()) once it is back,
  // before that answer and every pass; not at all once the tailer was
  // stopped. Otherwise as start().
  using BeforeFirstPass = std::function<std::function<void()>(const TailOffset& start)>;
  using Placed = std::function<void(const TailOffset& start, bool rewritten)>;
  void start(BeforeFirstPass before, Placed placed = {});
  // The id of the newest reply an earlier run heard from this transcript
  // (kept with its stored cursor): a file found without what was read, at
  // the next start() or later, does not hand that reply on again as its
  // newest. Read at start(); empty: none known.
  void setHeardBefore(std::string messageId) { heardBefore_ = std::move(messageId); }
  // Neither the watch nor the timer ticks after this, and nothing more is
  // handed to the sink, not even what a pass already read.
  void stop();
  // One pass, finished before it returns (it waits behind a pass the watch
  // or the timer started): re-arm the watch if needed, move a byte cursor
  // whose file was replaced, truncated or recreated (below), read, hand on
  // every message with an id, report the cursor.
  //
  // Such a change (a comeback) is a new inode at the path, a file back after
  // a tick found the path empty, a file shorter than the cursor, or other
  // bytes just before the cursor than were there. While the path is empty
  // the cursor stands. One rule covers every comeback, also the first after
  // a start from a stored cursor: a file that still holds, before the
  // cursor, what was read up to it (the old file grown, saved whole through
  // a temporary file, moved away and back, copied back) is read on from the
  // cursor; else, when it holds the last line delivered, reading goes on
  // right after it; any other is taken as an attach takes a transcript, from
  // its end, with its newest reply handed on first unless that reply was
  // the last one handed on, the newest before the start cursor or the one
  // an earlier run heard last (setHeardBefore). That one
  // waits until the file stood still a few seconds (an empty one: until it
  // holds something), as a file written back a piece at a time passes
  // through states that hold only part of what was read. The log says which
  // of the two a comeback found.
  //
  // A whole document (a message-index cursor) that now holds fewer elements
  // than the cursor goes on after the last message delivered when it still
  // holds it, else from its new end: what it skips is never delivered.
  void tickNow();

  const std::string& sessionId() const { return sessionId_; }
  // Whether the cursor the last start() chose is back on the main queue;
  // until then offset() and startFoundRewritten() tell of the run before.
  bool isPlaced() const { return placed_; }
  // Whether the last start() found that the file no longer holds what was
  // read up to its byte start offset, and so took it as an attach does.
  bool startFoundRewritten() const { return startRewritten_; }
  // The cursor as of the last pass handed on (or the start's, once placed).
  // A byte cursor carries the mark of the record that ends at it, where one
  // could be taken.
  const TailOffset& offset() const { return offset_; }
  bool isStarted() const { return started_; }
  double pollInterval() const { return pollInterval_; }
  // The path of the armed watch; nothing when none is armed.
  std::optional<std::string> watchedPath() const;
  const LiveTailReader& reader() const { return *reader_; }
  // The label of the queue passes read on: "murla.tail." and the first 8
  // characters of the session id.
  const std::string& queueLabel() const;
  // How many shared poll timers are running (tests).
  static std::size_t _test_pollClocksRunning();
  // How long a file that came back without what was read must stand still
  // before it is taken as a new one (tests; 0: at once).
  static void _test_setComebackSettle(double seconds);

 private:
  class PollClock;
  // The cursor and what recovery needs, owned by the passes on the read queue.
  class Cursor;
  // What one pass read, on its way to the main queue.
  struct Pass;
  // The transcript's file as start() saw it; nothing when it was not there.
  struct FileAtStart {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    static std::optional<FileAtStart> of(const std::string& path);
  };
  struct Inbox;

  SessionTailer(std::shared_ptr<platform::WorkerQueue> readPool, LiveTailReaderPtr reader, std::string sessionId,
                std::optional<TailOffset> startOffset, PathProvider pathProvider, Sink sink,
                OffsetPersist offsetPersist, double pollInterval);

  void armWatch(const std::string& path);
  void disarmPoll();
  void disarmWatch();
  void armPollTimer();
  void onWatchEvent(unsigned events);
  // The transcript's path now, with the watch re-armed when it no longer
  // follows that path.
  std::string currentPath();
  // The poll: a stat of the transcript (and the path provider's own cost);
  // a pass only when the file changed since the last poll.
  void pollTick();
  // Whether the poll may go by the stat of a folder of files (`st`), its
  // watch telling of the files in it.
  bool folderSeenByWatch(const struct stat& st) const;
  // A pass for the watch or the timer: one at a time, and one more after it
  // when asked again meanwhile.
  void requestPass();
  void requestPass(const std::string& path);
  // Hands on, in order, every pass that has come back; whether a cursor was
  // reported.
  bool deliverPasses();
  // A read again in `ms` without waiting for a change: the reader holds
  // back the file's end until the file has been quiet. One at a time.
  void readAgainAfterQuiet(std::int64_t ms);
  // Whether the last pass ran out of descriptors; the first such pass is
  // logged.
  void noteShortage(bool met);
  // What the last read threw, if anything; the first of a run of failed
  // reads is logged.
  void noteFailedRead(const std::optional<std::string>& failure);

  LiveTailReaderPtr reader_;
  std::string sessionId_;
  PathProvider pathProvider_;
  Sink sink_;
  OffsetPersist offsetPersist_;
  double pollInterval_;
  std::optional<TailOffset> startOffset_;
  std::string heardBefore_;
  TailOffset offset_;
  // Raised by start() and stop(): a pass read under another generation is
  // dropped on its way back.
  std::uint64_t generation_ = 0;
  std::shared_ptr<Cursor> cursor_;  // the current generation's
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<platform::WorkerQueue> readPool_;  // outlives readQueue_, which runs on it
  std::shared_ptr<platform::SerialQueue> readQueue_;
  bool passScheduled_ = false;
  bool passAgain_ = false;
  std::unique_ptr<platform::FileWatch> watch_;
  // This tailer's place on the shared poll timer of its interval (0: none).
  std::uint64_t pollId_ = 0;
  long long pollClockMs_ = 0;
  // What the last poll found at the path; a file that still shows the same
  // is not read again by the next poll.
  struct FileSignature {
    std::string path;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileSignature&) const = default;
  };
  std::optional<FileSignature> lastPoll_;
  // The generation a read after the quiet is on its way for (0: none).
  std::uint64_t readAgainFor_ = 0;
  // The last pass found a file that came back not yet settled: the poll
  // reads again though the file looks the same.
  bool waitingOnFile_ = false;
  bool shortOfDescriptors_ = false;
  bool readFailing_ = false;
  bool started_ = false;
  bool placed_ = false;
  Placed onPlaced_;  // the current start's
  bool startRewritten_ = false;
};

}  // namespace murla::transcripts
