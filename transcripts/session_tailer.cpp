#include "transcripts/session_tailer.h"

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/file_watch.h"
#include "transcripts/document_read.h"
#include "transcripts/jsonl.h"
#include "transcripts/session_history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace murla::transcripts {

// ---------------------------------------------------------------- poll clock

// One repeating timer for every tailer that polls at the same interval, so
// fifty attached sessions cost one wake-up a poll rather than fifty; it
// follows the main queue's beat, so that polls and the service's state tick
// share their wake-ups too. It runs only while a tailer is polling. Main
// queue only.
class SessionTailer::PollClock {
 public:
  static PollClock& at(long long ms) {
    // Kept for the whole run: a poll may drop the last tailer inside the
    // timer's own tick.
    static auto* clocks = new std::map<long long, std::unique_ptr<PollClock>>();
    auto& clock = (*clocks)[ms];
    if (!clock) clock.reset(new PollClock(ms));
    return *clock;
  }
  static std::size_t running() {
    std::size_t n = 0;
    for (const PollClock* c : all())
      if (c->timer_.isActive()) ++n;
    return n;
  }

  std::uint64_t add(std::function<void()> poll) {
    const std::uint64_t id = ++next_;
    polls_.emplace(id, std::move(poll));
    if (!timer_.isActive()) timer_.start();
    return id;
  }
  void remove(std::uint64_t id) {
    polls_.erase(id);
    if (polls_.empty()) timer_.cancel();
  }

 private:
  explicit PollClock(long long ms) : timer_(platform::Millis(ms), [this] { tick(); }, platform::OnBeat::follow) {
    all().push_back(this);
  }
  static std::vector<const PollClock*>& all() {
    static auto* clocks = new std::vector<const PollClock*>();
    return *clocks;
  }
  void tick() {
    // A poll may stop its own tailer or another: each is looked up again.
    std::vector<std::uint64_t> ids;
    ids.reserve(polls_.size());
    for (const auto& entry : polls_) ids.push_back(entry.first);
    for (const std::uint64_t id : ids) {
      const auto it = polls_.find(id);
      if (it == polls_.end()) continue;
      const auto poll = it->second;
      poll();
    }
  }

  platform::RepeatingTimer timer_;
  std::map<std::uint64_t, std::function<void()>> polls_;
  std::uint64_t next_ = 0;
};

std::size_t SessionTailer::_test_pollClocksRunning() { return PollClock::running(); }

// ---------------------------------------------------------------- cursor

namespace {

// How far back from a byte cursor its record is read for the record mark:
// a longer record is marked by its last this many bytes.
constexpr std::int64_t kRecordWindow = 1024;

// The digest of a whole window of bytes before a cursor.
std::uint64_t markOf(std::string_view window) {
  return std::stoull(digest::sha256Hex(window).substr(0, 16), nullptr, 16);
}

// The mark of the record that ends `window` (bytes read right before a
// cursor): the bytes after the last line feed ahead of its final byte, the
// final byte (a line feed where the cursor ends a line) included.
std::uint64_t recordMarkOf(std::string_view window) {
  std::string_view record = window;
  if (record.size() > 1) {
    const std::size_t feed = record.substr(0, record.size() - 1).rfind('\n');
    if (feed != std::string_view::npos) record.remove_prefix(feed + 1);
  }
  return markOf(record);
}

// The bytes before byte `n` of the file that the record mark covers;
// nothing when they cannot all be read.
std::optional<std::string> recordWindow(const std::string& path, std::int64_t n) {
  if (n <= 0) return std::nullopt;
  const std::int64_t length = std::min(n, kRecordWindow);
  auto bytes = files::readRegularRange(path, static_cast<std::uint64_t>(n - length), static_cast<std::size_t>(length));
  if (!bytes || static_cast<std::int64_t>(bytes->size()) != length) return std::nullopt;
  return std::move(bytes).value();
}

// Says that an attach waits for a document its reader could not decode
// (documentInitialOffset): otherwise a session stays silent until the
// agent's next save, with nothing to say why. Only an attach waits: a start
// from a stored cursor reads on from it.
void noteIfAttachWaits(const std::string& path, const TailOffset& initial) {
  if (initial.kind() != TailOffset::Kind::MessageIndex) return;
  if (initial.intValue() != kDocumentEndPending && !initial.recordMark()) return;
  struct stat st {};
  const std::int64_t bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  Log::shared()
      ->child({{"class", "SessionTailer"}, {"method", "start"}})
      ->warn("attach waits for a readable document", {{"input", {{"transcript", path}, {"bytes", bytes}}}});
}

// The zero cursor of `kind`: everything the reader finds is news.
TailOffset zeroOf(TailOffset::Kind kind) {
  switch (kind) {
    case TailOffset::Kind::MessageIndex:
      return TailOffset::messageIndex(0);
    case TailOffset::Kind::UnixMs:
      return TailOffset::unixMs(0);
    case TailOffset::Kind::Byte:
      break;
  }
  return TailOffset::byte(0);
}

std::atomic<double> comebackSettleSeconds{SessionTailer::kComebackSettle};
double comebackSettle() { return comebackSettleSeconds.load(); }

}  // namespace

void SessionTailer::_test_setComebackSettle(double seconds) { comebackSettleSeconds.store(seconds); }

std::optional<SessionTailer::FileAtStart> SessionTailer::FileAtStart::of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileAtStart{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size)};
}

// Everything a pass reads and moves. Made on the main queue by start() (or
// with the tailer), then touched only on the read queue, one task at a time:
// its placement first, then the passes.
class SessionTailer::Cursor {
 public:
  // `heardBefore`: the reply an earlier run heard last (setHeardBefore).
  Cursor(LiveTailReaderPtr reader, TailOffset offset, bool delivering, std::string heardBefore = {})
      : reader_(std::move(reader)), offset_(offset), delivering_(delivering), heardBefore_(std::move(heardBefore)) {}

  // Places the cursor for a fresh start and returns it. `atStart` is the
  // file as start() saw it (nothing: not there): the placement runs later,
  // on the read queue, and what was written in between is still news. When
  // the reader throws, `failure` says what; the cursor then stands at the
  // end the first pass that reads finds.
  TailOffset begin(const std::string& path, const std::optional<TailOffset>& startOffset,
                   const std::optional<FileAtStart>& atStart, std::optional<std::string>& failure);

  // One read: moves the cursor and gives the messages to hand on. A read
  // that ran out of descriptors may have missed what is there for that
  // reason alone: it moves nothing, gives nothing and sets `retry`, so the
  // pass is made again rather than what it missed being skipped. A read that
  // threw moves nothing and gives nothing either; `failure` says what it
  // threw.
  std::vector<HistoryMessage> pass(const std::string& path, bool& retry, std::optional<std::string>& failure);

  const TailOffset& offset() const { return offset_; }
  // What the last read asked of the reader's wait for quiet (TailRead).
  const std::optional<std::int64_t>& readAgainInMs() const { return readAgainInMs_; }
  // Whether begin() found that the file no longer holds what was read up to
  // the start offset, and so took it as an attach does.
  bool startRewritten() const { return startRewritten_; }
  // Whether the file at the path came back (or changed under the cursor)
  // and is not settled yet: a pass must look again even if it looks the same.
  bool waiting() const { return unsettled_.has_value(); }

 private:
  std::vector<HistoryMessage> read(const std::string& path);
  // Says once (per cause) that the file at `path` is there but cannot be
  // opened: otherwise a session would stay silent without a word.
  void noteIfUnreadable(const std::string& path);
  // The file at the path as a pass found it.
  struct Look {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtimeNs = 0;
    bool operator==(const Look&) const = default;
  };
  // A byte cursor's file came back (or changed other than by growing):
  // where reading goes on, with the newest reply to hand on first when the
  // file is taken as an attach takes one; nothing while it is not settled.
  // `settle` false decides at once (a start).
  std::optional<TailOffset> comeBack(const std::string& path, const Look& look, std::string_view how, bool settle,
                                     std::optional<HistoryMessage>& newest);
  // The newest reply the file held up to byte `end`, as an attach finds it.
  std::optional<HistoryMessage> newestReplyUpTo(const std::string& path, std::int64_t end) const;
  TailRead readAfterShrink(const std::string& path) const;
  // What was read up to the byte cursor, as it was when the cursor got there
  // (taken from the file, or restored with a stored cursor). A file that
  // came back, was rewritten in place or is another file at the path shows
  // by holding other bytes before the cursor.
  struct Held {
    std::int64_t at = -1;  // the cursor it describes; -1: nothing known
    std::string tail;      // the last few bytes: the cheap check at every append
    std::optional<std::uint64_t> window, record;
  };
  // Takes what was read up to the cursor from the file, when the cursor moved.
  void noteCursorTail(const std::string& path);
  // Whether the bytes remembered before the cursor are still there.
  bool cursorTailStillThere(const std::string& path) const;
  // Whether the file at `path` holds, before byte `n` (the cursor), what was
  // read up to it, as far as the digests taken there can tell.
  bool stillHoldsWhatWasRead(const std::string& path, std::int64_t n) const;
  static TailOffset asAtStart(const TailOffset& initial, const std::optional<FileAtStart>& atStart);

  LiveTailReaderPtr reader_;
  TailOffset offset_;
  // Whether messages go anywhere: only then do they count as delivered.
  bool delivering_;
  // The kind of cursor the reader counts in (from its initial offset).
  TailOffset::Kind readerKind_ = TailOffset::Kind::Byte;

  // The file the byte cursor counts into, so that a different file at the
  // same path (replaced by rename, deleted and recreated) is noticed.
  struct CursorFile {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  std::optional<CursorFile> cursorFile_;
  // The path a pass last found missing, until a file stands there again.
  std::optional<std::string> vanishedPath_;
  // The mark of the last record handed on since start(): after a
  // replacement, reading resumes just past the same line in the new file.
  std::optional<LineMark> lastDelivered_;
  // The id of the last message handed on since start(): the anchor in a
  // document that shrank below a message-index cursor.
  std::optional<std::string> lastDeliveredId_;
  Held held_;
  // The id of the newest reply at or before the cursor the start chose: on
  // a comeback, a file whose newest reply it is brings nothing to hear.
  std::optional<std::string> heardAtStart_;
  // The id of the reply an earlier run heard last; empty: none known. What
  // was read before a restart is not in the file that came back, nor is the
  // last line delivered: this is what still tells the reply heard.
  std::string heardBefore_;
  // A comeback not decided yet: what the file looked like, since when, and
  // how it came back.
  struct Unsettled {
    Look look;
    std::chrono::steady_clock::time_point since;
    std::string how;
  };
  std::optional<Unsettled> unsettled_;
  // The reply a start that took the file as an attach found: handed on by
  // the first pass.
  std::optional<HistoryMessage> newestAtStart_;
  bool startRewritten_ = false;
  // The reader threw at begin(): the first pass that reads places the cursor.
  bool beginPending_ = false;
  // A message its parser could give no id is never narrated: said once per
  // cursor, not once per message.
  bool toldSkippedWithoutId_ = false;
  std::optional<std::int64_t> readAgainInMs_;
  // The reply a line that is not UTF-8 text (so no JSON) holds, read with its
  // bad bytes replaced: handed on and said in the log once, however often
  // the line is read; nothing for any other record.
  std::optional<HistoryMessage> repairedReply(const std::string& path, const TranscriptRecord& record);
  std::deque<LineMark> saidNotText_;
  // Why the transcript could not be opened, as said last; empty once it was
  // read again.
  std::string unreadableSaid_;
};

TailOffset SessionTailer::Cursor::begin(const std::string& path, const std::optional<TailOffset>& startOffset,
                                        const std::optional<FileAtStart>& atStart,
                                        std::optional<std::string>& failure) {
  TailOffset initial = TailOffset::byte(0);
  try {
    initial = reader_->initialOffset(path);
  } catch (...) {
    failure = platform::describeThrown(std::current_exception());
    if (startOffset) {
      // The stored cursor says where reading stopped, and in what kind.
      offset_ = *startOffset;
      readerKind_ = startOffset->kind();
    } else {
      beginPending_ = true;
    }
    return offset_;
  }
  readerKind_ = initial.kind();
  if (!startOffset) noteIfAttachWaits(path, initial);
  initial = asAtStart(initial, atStart);
  if (!startOffset) {
    offset_ = initial;
  } else if (startOffset->isByte() && initial.isByte()) {
    const std::int64_t size = initial.intValue();
    const std::int64_t n = startOffset->intValue() >= 0 ? startOffset->intValue() : size;
    offset_ = TailOffset::byte(n);
    // What the stored cursor says was read: checked as a comeback is.
    held_ = Held{n, {}, startOffset->windowMark(), startOffset->recordMark()};
    if (!atStart) {
      vanishedPath_ = path;  // checked once the file is there again
    } else if (size == 0 && n > 0) {
      // Emptied, maybe to be written again: decided once it holds something.
      unsettled_ = Unsettled{Look{atStart->dev, atStart->ino, 0, 0}, std::chrono::steady_clock::now(), "restart"};
    } else if (n > 0 && (n > size || !stillHoldsWhatWasRead(path, n))) {
      // Cut, rewritten or replaced while nothing read: taken as an attach.
      const Look look{atStart->dev, atStart->ino, size, 0};
      offset_ = *comeBack(path, look, "while stopped", false, newestAtStart_);
      startRewritten_ = true;
    }
  } else {
    offset_ = *startOffset;
  }
  if (atStart) cursorFile_ = CursorFile{path, atStart->dev, atStart->ino};
  // What was read is taken from the file start() saw; another one there by
  // now is the first pass's to check.
  const auto now = FileAtStart::of(path);
  if (offset_.isByte() && !(atStart && now && now->dev == atStart->dev && now->ino == atStart->ino &&
                            now->size >= offset_.intValue()))
    return offset_;
  noteCursorTail(path);
  if (offset_.isByte() && readerKind_ == TailOffset::Kind::Byte && offset_.intValue() > 0 && !startRewritten_ &&
      !unsettled_ && !vanishedPath_) {
    // Read before this start (heard, or spoken at the attach): a comeback
    // whose newest reply it is brings nothing new.
    if (auto newest = newestReplyUpTo(path, offset_.intValue())) heardAtStart_ = std::move(newest->messageId);
  }
  return offset_;
}

// The reader's initial cursor, taken on the read queue after start(), as it
// was at start(): a transcript missing then is read from its start once it
// is there, and a byte cursor (a byte reader's is the file's size) stands
// where the file ended then, so what was appended since is read and a file
// replaced since is noticed by the first pass. A document or folder that
// changed in between cannot be told as it was: the cursor stands where the
// reader finds its end now, and the newest message before it is the
// attach's first look.
TailOffset SessionTailer::Cursor::asAtStart(const TailOffset& initial, const std::optional<FileAtStart>& atStart) {
  if (!atStart) return zeroOf(initial.kind());
  if (initial.isByte()) return TailOffset::byte(atStart->size);
  return initial;
}

std::vector<HistoryMessage> SessionTailer::Cursor::pass(const std::string& path, bool& retry,
                                                       std::optional<std::string>& failure) {
  const Cursor before = *this;
  readAgainInMs_.reset();
  const files::ShortageWatch shortage;
  std::vector<HistoryMessage> messages;
  try {
    messages = read(path);
  } catch (...) {
    // Whatever the reader or its parser throws (a document of a shape it
    // did not expect): this pass read nothing, and the next one starts
    // where this one did.
    failure = platform::describeThrown(std::current_exception());
    *this = before;
    return {};
  }
  retry = shortage.hit();
  if (retry) {
    *this = before;
    messages.clear();
  } else if (messages.empty() && offset_ == before.offset_) {
    noteIfUnreadable(path);
  } else {
    unreadableSaid_.clear();
  }
  return messages;
}

void SessionTailer::Cursor::noteIfUnreadable(const std::string& path) {
  // Asked only of a pass that found nothing: one open more, never on the
  // way of a pass that read something. A reader of a folder of files opens
  // its transcript as a folder.
  const bool folder = reader_->readsFolder();
  const auto opened = folder ? files::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK) : files::openRegular(path);
  const int error = opened ? 0 : opened.code();
  struct stat st {};
  // For a folder, ENOTDIR also says that a file stands at the path itself.
  const bool fileForFolder = folder && error == ENOTDIR && ::stat(path.c_str(), &st) == 0;
  if (error == 0 || error == ENOENT || (error == ENOTDIR && !fileForFolder) || error == EMFILE || error == ENFILE) {
    unreadableSaid_.clear();  // there and readable, gone, or read again at the next poll
    return;
  }
  const std::string cause = fileForFolder     ? "not a folder"
                            : error == EINVAL ? "not a regular file"
                                              : std::strerror(error);
  if (unreadableSaid_ == cause) return;
  unreadableSaid_ = cause;
  Log::shared()
      ->child({{"class", "SessionTailer"}, {"method", "pass"}})
      ->warn("transcript cannot be read; narration waits until it can",
             {{"input", {{"source", std::string(reader_->id())}, {"transcript", path}, {"cause", cause}}}});
}

std::vector<HistoryMessage> SessionTailer::Cursor::read(const std::string& path) {
  if (beginPending_) {
    // The attach could not read the transcript: its first readable state is
    // taken as the attach's, nothing of it delivered.
    const TailOffset initial = reader_->initialOffset(path);
    readerKind_ = initial.kind();
    offset_ = initial;
    beginPending_ = false;
    noteCursorTail(path);
    return {};
  }
  std::vector<HistoryMessage> messages;
  if (newestAtStart_) {
    lastDeliveredId_ = newestAtStart_->messageId;
    messages.push_back(std::move(*newestAtStart_));
    newestAtStart_.reset();
  }
  // Only a byte reader's file size says anything about a byte cursor. A
  // cursor restored from a plain number may carry a message index or a time
  // in the byte kind until the reader's first answer gives it its own kind;
  // measured against a size it would be reset and the history read again.
  if (offset_.isByte() && readerKind_ == TailOffset::Kind::Byte) {
    const std::int64_t n = offset_.intValue();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Gone for now: the cursor stands, and whatever comes back at the path
      // is checked against what was read up to it.
      cursorFile_.reset();
      vanishedPath_ = path;
      return messages;
    }
    const CursorFile now{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    const std::int64_t size = static_cast<std::int64_t>(st.st_size);
    const bool samePath = cursorFile_ && cursorFile_->path == path;
    const bool replaced = samePath && (cursorFile_->dev != now.dev || cursorFile_->ino != now.ino);
    // Only a file that grew past the cursor is read, so only then does a
    // rewrite under the cursor matter.
    const bool rewritten = samePath && !replaced && size > n && n > 0 && held_.at == n && !cursorTailStillThere(path);
    const char* how = replaced                   ? "replaced"
                      : vanishedPath_ == path    ? "back at its path"
                      : size < n                 ? "shorter than the cursor"
                      : rewritten                ? "rewritten under the cursor"
                      : unsettled_               ? unsettled_->how.c_str()
                                                 : nullptr;
    cursorFile_ = now;
    vanishedPath_.reset();
    if (how) {
      const Look look{now.dev, now.ino, size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      std::optional<HistoryMessage> newest;
      const auto from = comeBack(path, look, how, true, newest);
      if (!from) return messages;  // looked at again by the next pass
      offset_ = *from;
      if (newest) {
        lastDeliveredId_ = newest->messageId;
        messages.push_back(std::move(*newest));
      }
    }
  }

  TailRead read = reader_->readSince(path, offset_);
  readAgainInMs_ = read.readAgainInMs;
  if (offset_.kind() == TailOffset::Kind::MessageIndex && read.extent && *read.extent < offset_.intValue()) {
    // The document now holds fewer elements than were delivered (rewritten
    // shorter, or restored to an earlier turn and grown again later): carry
    // on after the last message delivered when it is still there, else from
    // the document's new end. Never from its start: that would speak answers
    // from before the attach, or ones already passed.
    read = readAfterShrink(path);
  }
  offset_ = offset_.advanced(read.newOffset);

  const HarnessParser& parser = reader_->parser();
  const TranscriptRecord* delivered = nullptr;
  for (const auto& record : read.records) {
    auto message = parser.parse(record);
    if (!message && delivering_) message = repairedReply(path, record);
    if (message && !message->messageId.empty() && delivering_) {
      lastDeliveredId_ = message->messageId;
      messages.push_back(std::move(*message));
      delivered = &record;
    } else if (message && delivering_ && !toldSkippedWithoutId_) {
      toldSkippedWithoutId_ = true;
      Log::shared()
          ->child({{"class", "SessionTailer"}, {"method", "pass"}})
          ->warn("message without an id skipped; later ones are skipped without a word",
                 {{"input", {{"source", std::string(reader_->id())}, {"transcript", path}}}});
    }
  }
  if (delivered != nullptr && delivered->isJsonl()) lastDelivered_ = LineMark::of(delivered->bytes());
  noteCursorTail(path);
  return messages;
}

std::optional<HistoryMessage> SessionTailer::Cursor::repairedReply(const std::string& path,
                                                                  const TranscriptRecord& record) {
  // Enough to keep any line handed on in a read from being handed on again
  // by the next.
  static constexpr std::size_t kMarksKept = 256;
  if (!record.isJsonl() || text::isValidUtf8(record.bytes())) return std::nullopt;
  const LineMark mark = LineMark::of(record.bytes());
  // Hashed once, not once per mark kept.
  if (std::any_of(saidNotText_.begin(), saidNotText_.end(),
                  [&](const LineMark& m) { return m.size == mark.size && m.hash == mark.hash; }))
    return std::nullopt;
  // Only a line that is a reply once its bad bytes are replaced matters.
  auto repaired = reader_->parser().parse(TranscriptRecord::jsonl(text::replacingInvalidUtf8(record.bytes())));
  if (!repaired || repaired->messageId.empty()) return std::nullopt;
  if (saidNotText_.size() == kMarksKept) saidNotText_.pop_front();
  saidNotText_.push_back(mark);
  Log::shared()
      ->child({{"class", "SessionTailer"}, {"method", "pass"}})
      ->warn("reply line is not UTF-8 text; spoken with its bad bytes replaced",
             {{"input", {{"source", std::string(reader_->id())}, {"transcript", path}, {"bytes", record.bytes().size()},
                         {"messageId", repaired->messageId}}}});
  return repaired;
}

void SessionTailer::Cursor::noteCursorTail(const std::string& path) {
  // Enough bytes to tell two transcripts apart at every append; few enough
  // to cost one small read per pass that moved the cursor.
  static constexpr std::int64_t kTailBytes = 64;
  // While the file at the path is not the one read, what it holds before the
  // cursor says nothing of what was read.
  const bool known = !unsettled_ && !vanishedPath_;
  if (offset_.isByte() && known && (offset_.intValue() != held_.at || held_.tail.empty())) {
    const std::int64_t n = offset_.intValue();
    if (auto window = recordWindow(path, n)) {
      Held now{n, window->substr(window->size() - static_cast<std::size_t>(std::min(n, kTailBytes))), {}, {}};
      if (readerKind_ == TailOffset::Kind::Byte) {
        now.window = markOf(*window);
        now.record = recordMarkOf(*window);
      }
      held_ = std::move(now);
    } else if (n != held_.at) {
      held_ = Held{};
    }
  }
  // A byte reader's cursor comes without marks: the ones taken where it
  // stands go with it, for a later run to check. Another reader's mark is
  // its own.
  if (!offset_.isByte()) return;
  const bool marked = offset_.intValue() == held_.at;
  offset_ = offset_.withRecordMark(marked ? held_.record : std::nullopt)
                .withWindowMark(marked ? held_.window : std::nullopt);
}

std::optional<TailOffset> SessionTailer::Cursor::comeBack(const std::string& path, const Look& look,
                                                          std::string_view cause, bool settle,
                                                          std::optional<HistoryMessage>& newest) {
  const std::string how(cause);  // `cause` may be the pending comeback's, replaced below
  const std::int64_t n = offset_.intValue();
  const auto say = [&](const char* what, Json fields) {
    fields["source"] = std::string(reader_->id());
    fields["transcript"] = path;
    fields["how"] = how;
    fields["cursor"] = n;
    Log::shared()->child({{"class", "SessionTailer"}, {"method", "pass"}})->info(what, {{"input", fields}});
  };
  // An agent that saves its whole transcript through a temporary file, a
  // file moved away and back, a copy put back: all still hold what stood
  // before the cursor, there. That needs no line delivered since the start,
  // so the first change after an attach or a restart is heard too.
  if (look.size >= n && stillHoldsWhatWasRead(path, n)) {
    unsettled_.reset();
    say("transcript came back holding what was read; reading on from the cursor", Json::object());
    return TailOffset::byte(n);
  }
  // Earlier lines rewritten: the last line delivered, found again, is where
  // reading goes on.
  if (lastDelivered_) {
    if (auto end = findLineEnd(path, *lastDelivered_)) {
      unsettled_.reset();
      say("transcript came back holding what was read; reading on after the last line delivered",
          {{"from", *end}});
      return TailOffset::byte(*end);
    }
  }
  // A file being written (cut, then the old lines written back; a copy on
  // its way) passes through states that hold only part of what it will: it
  // is decided once it stood still a while. An empty one holds nothing to
  // decide on.
  if (settle) {
    const auto now = std::chrono::steady_clock::now();
    if (!unsettled_ || unsettled_->look != look) {
      unsettled_ = Unsettled{look, now, how};
      if (comebackSettle() > 0 || look.size == 0) return std::nullopt;
    }
    if (look.size == 0 || now - unsettled_->since < std::chrono::duration<double>(comebackSettle()))
      return std::nullopt;
  }
  unsettled_.reset();
  // Another file: taken as an attach takes a transcript, from its end, its
  // newest reply heard once unless it was heard already; nothing older.
  if (delivering_) newest = newestReplyUpTo(path, look.size);
  const bool heard = newest && (newest->messageId == lastDeliveredId_ || newest->messageId == heardAtStart_ ||
                                (!heardBefore_.empty() && newest->messageId == heardBefore_));
  say("transcript came back without what was read; taken as at an attach",
      {{"from", look.size}, {"newest", newest ? newest->messageId : std::string()}, {"alreadyHeard", heard}});
  if (heard) newest.reset();
  return TailOffset::byte(look.size);
}

std::optional<HistoryMessage> SessionTailer::Cursor::newestReplyUpTo(const std::string& path,
                                                                     std::int64_t end) const {
  if (end <= 0) return std::nullopt;
  const auto source = historySourceFromId(reader_->id());
  if (!source) return std::nullopt;
  SessionHistory history(path, *source, SessionHistory::defaultChunkBytes, TailOffset::byte(end));
  if (!history.canPageHistory()) return std::nullopt;
  auto page = history.loadOlder(1);
  if (page.empty() || page.back().messageId.empty()) return std::nullopt;
  return std::move(page.back());
}

TailRead SessionTailer::Cursor::readAfterShrink(const std::string& path) const {
  TailRead whole = reader_->readSince(path, TailOffset::messageIndex(0));
  if (lastDeliveredId_) {
    const HarnessParser& parser = reader_->parser();
    for (std::size_t i = whole.records.size(); i-- > 0;) {
      const auto message = parser.parse(whole.records[i]);
      if (message && message->messageId == *lastDeliveredId_) {
        whole.records.erase(whole.records.begin(), whole.records.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return whole;
      }
    }
  }
  // Nothing to anchor on: what the shorter document holds was written before
  // this attach or was already passed, so narration goes on from its end.
  whole.records.clear();
  return whole;
}

bool SessionTailer::Cursor::stillHoldsWhatWasRead(const std::string& path, std::int64_t n) const {
  if (n == 0) return true;  // nothing was read: every file begins with that
  if (held_.at != n) return false;
  const auto window = recordWindow(path, n);
  if (!window) return false;
  // The window covers the record that ends at the cursor and the bytes
  // before it (the record mark alone: a cursor stored before the window
  // was; neither: one stored as a bare number, taken as it says).
  if (held_.window) return markOf(*window) == *held_.window;
  if (held_.record) return recordMarkOf(*window) == *held_.record;
  return held_.tail.empty() || window->ends_with(held_.tail);
}

bool SessionTailer::Cursor::cursorTailStillThere(const std::string& path) const {
  const auto bytes = files::readRegularRange(path, static_cast<std::uint64_t>(held_.at) - held_.tail.size(),
                                             held_.tail.size());
  // Short of descriptors nothing can be told: the pass is made again.
  if (!bytes && (bytes.code() == EMFILE || bytes.code() == ENFILE)) return true;
  return bytes && *bytes == held_.tail;
}

// ---------------------------------------------------------------- passes

struct SessionTailer::Pass {
  std::uint64_t generation = 0;
  std::vector<HistoryMessage> messages;
  TailOffset offset = TailOffset::byte(0);
  bool requested = false;  // started by requestPass()
  // The answer of the work before the first pass: no read, no cursor.
  std::function<void()> before;
  bool isBefore = false;
  bool retry = false;  // read nothing for want of descriptors: to be made again
  std::optional<std::string> failure;  // what the read threw; it moved nothing
  bool waiting = false;  // a file that came back is not settled: look again at the next poll
  // The cursor a start chose (in `offset`), and whether it found the start
  // offset's record rewritten.
  bool isPlacement = false;
  bool rewritten = false;
  // The reader holds something back until the file is quiet: read again then.
  std::optional<std::int64_t> readAgainInMs{};
};

// Passes read and not yet handed on, oldest first. The read queue adds them
// in the order it ran them; the main queue takes them.
//
// A pass that found nothing new (no message, the cursor where it was) does
// not wake the main queue: it waits here and is handed on (its cursor
// reported) before the next pass is asked for. Idle sessions then cost one
// hop per poll, not two.
struct SessionTailer::Inbox {
  std::mutex mutex;
  std::deque<Pass> passes;
  bool wakeMain = false;  // the main queue waits for the pass now reading

  // Adds a pass; true when the main queue must be woken for it.
  bool put(Pass pass, bool news) {
    std::lock_guard lock(mutex);
    passes.push_back(std::move(pass));
    const bool wake = news || wakeMain;
    wakeMain = false;
    return wake;
  }
  std::optional<Pass> take() {
    std::lock_guard lock(mutex);
    if (passes.empty()) return std::nullopt;
    Pass pass = std::move(passes.front());
    passes.pop_front();
    return pass;
  }
  // Asks for a wake when the pass now reading comes back; false when it
  // already has (nothing will wake the main queue for it).
  bool wakeWhenBack() {
    std::lock_guard lock(mutex);
    if (!passes.empty()) return false;
    wakeMain = true;
    return true;
  }
};

// ---------------------------------------------------------------- tailer

std::shared_ptr<platform::WorkerQueue> SessionTailer::makeReadPool() {
  // Idle sessions read nothing, so after a while they hold no thread at all.
  return std::make_shared<platform::WorkerQueue>("murla.tail", std::clamp(platform::coreCount(), 2, 8));
}

std::shared_ptr<SessionTailer> SessionTailer::make(std::shared_ptr<platform::WorkerQueue> readPool,
                                                   LiveTailReaderPtr reader, std::string sessionId,
                                                   std::optional<TailOffset> startOffset,
                                                   PathProvider pathProvider, Sink sink,
                                                   OffsetPersist offsetPersist, double pollInterval) {
  if (!readPool) throw std::invalid_argument("the tailer's read pool is not set");
  return std::shared_ptr<SessionTailer>(new SessionTailer(std::move(readPool), std::move(reader), std::move(sessionId),
                                                          startOffset, std::move(pathProvider), std::move(sink),
                                                          std::move(offsetPersist), pollInterval));
}

SessionTailer::SessionTailer(std::shared_ptr<platform::WorkerQueue> readPool, LiveTailReaderPtr reader,
                             std::string sessionId, std::optional<TailOffset> startOffset,
                             PathProvider pathProvider, Sink sink, OffsetPersist offsetPersist,
                             double pollInterval)
    : reader_(std::move(reader)),
      sessionId_(std::move(sessionId)),
      pathProvider_(std::move(pathProvider)),
      sink_(std::move(sink)),
      offsetPersist_(std::move(offsetPersist)),
      pollInterval_(pollInterval),
      startOffset_(startOffset),
      offset_(startOffset.value_or(TailOffset::byte(0))),
      cursor_(std::make_shared<Cursor>(reader_, offset_, static_cast<bool>(sink_))),
      inbox_(std::make_shared<Inbox>()),
      readPool_(std::move(readPool)),
      readQueue_(std::make_shared<platform::SerialQueue>("murla.tail." + text::graphemePrefix(sessionId_, 8),
                                                         *readPool_)) {}

SessionTailer::~SessionTailer() { stop(); }

const std::string& SessionTailer::queueLabel() const { return readQueue_->label(); }

void SessionTailer::start() { start(nullptr); }

void SessionTailer::start(BeforeFirstPass before, Placed placed) {
  if (started_) return;
  started_ = true;
  ++generation_;
  passAgain_ = false;
  placed_ = false;
  onPlaced_ = std::move(placed);
  lastPoll_.reset();  // the new cursor has read nothing yet
  // A fresh cursor: a pass of the last generation may still be reading with
  // the old one.
  cursor_ = std::make_shared<Cursor>(reader_, offset_, static_cast<bool>(sink_), heardBefore_);
  const std::string path = pathProvider_();
  // First on the read queue, so every pass reads from where it puts the
  // cursor; the file as it is now (a stat) says where that is.
  readQueue_->async([cursor = cursor_, inbox = inbox_, generation = generation_, path, startOffset = startOffset_,
                     atStart = FileAtStart::of(path), weak = weak_from_this()] {
    Pass pass;
    pass.generation = generation;
    pass.isPlacement = true;
    pass.offset = cursor->begin(path, startOffset, atStart, pass.failure);
    pass.rewritten = cursor->startRewritten();
    pass.waiting = cursor->waiting();
    if (inbox->put(std::move(pass), true)) {
      platform::postMain([weak] {
        if (auto self = weak.lock()) self->deliverPasses();
      });
    }
  });
  if (before) {
    // Next on the read queue: every pass comes back after its answer.
    readQueue_->async([before = std::move(before), cursor = cursor_, inbox = inbox_, generation = generation_,
                       weak = weak_from_this()] {
      const TailOffset from = cursor->offset();
      Pass pass;
      pass.generation = generation;
      pass.offset = from;
      pass.before = before(from);
      pass.isBefore = true;
      if (inbox->put(std::move(pass), true)) {
        platform::postMain([weak] {
          if (auto self = weak.lock()) self->deliverPasses();
        });
      }
    });
  }
  armWatch(path);
  armPollTimer();
}

void SessionTailer::stop() {
  started_ = false;
  ++generation_;
  disarmPoll();
  disarmWatch();
}

std::optional<std::string> SessionTailer::watchedPath() const {
  if (!watch_) return std::nullopt;
  return watch_->path();
}

void SessionTailer::armWatch(const std::string& path) {
  std::weak_ptr<SessionTailer> weak = weak_from_this();
  watch_ = platform::FileWatch::arm(path, [weak](unsigned events) {
    if (auto self = weak.lock()) self->onWatchEvent(events);
  });
}

void SessionTailer::disarmWatch() { watch_.reset(); }

void SessionTailer::armPollTimer() {
  if (pollId_) return;
  const auto ms = static_cast<long long>(std::llround(pollInterval_ * 1000.0));
  std::weak_ptr<SessionTailer> weak = weak_from_this();
  pollClockMs_ = std::max(1LL, ms);
  pollId_ = PollClock::at(pollClockMs_).add([weak] {
    if (auto self = weak.lock()) self->pollTick();
  });
}

void SessionTailer::disarmPoll() {
  if (!pollId_) return;
  PollClock::at(pollClockMs_).remove(pollId_);
  pollId_ = 0;
}

void SessionTailer::onWatchEvent(unsigned events) {
  if (!started_) return;
  requestPass();
  if (started_ && (events & (platform::kWatchRename | platform::kWatchDelete))) {
    // The watched inode is gone from the path: watch what is there now.
    disarmWatch();
    armWatch(pathProvider_());
  }
}

std::string SessionTailer::currentPath() {
  std::string path = pathProvider_();
  if (started_ && (!watch_ || watch_->path() != path || !watch_->isLive() || !watch_->stillNamesPath())) {
    disarmWatch();
    armWatch(path);
  }
  return path;
}

void SessionTailer::pollTick() {
  if (!started_) return;
  const bool reported = deliverPasses();  // what came back quietly since the last request
  if (!started_) return;                  // a sink stopped the tailer
  const std::string path = pathProvider_();
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // One stat serves the watch's check too: is it still on the file at the path?
  if (!watch_ || watch_->path() != path || !watch_->isLive() || !exists ||
      !watch_->watches(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino))) {
    disarmWatch();
    armWatch(path);
  }
  std::optional<FileSignature> now;
  if (exists && (S_ISREG(st.st_mode) || folderSeenByWatch(st))) {
    now = FileSignature{path,
                        static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    // File times come from a coarse clock: a file changed in the last moments
    // could change again and still show the same, so it is read again.
    timespec clock {};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    const std::int64_t nowNs = static_cast<std::int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
    if (nowNs - now->ctimeNs < 100'000'000) now.reset();
  }
  const bool unchanged = now && lastPoll_ == now && !passScheduled_ && !passAgain_ && !waitingOnFile_;
  lastPoll_ = now;
  if (!unchanged) {
    requestPass(path);
    return;
  }
  // Everything up to this state of the file was read by a pass that began
  // after the poll that saw it: the cursor stands, and is reported as after
  // any pass (once a poll).
  if (!reported && offsetPersist_) offsetPersist_(sessionId_, offset_);
}

bool SessionTailer::folderSeenByWatch(const struct stat& st) const {
  // A file in a folder of files changing shows in the folder's watch, which
  // asks for a pass itself; files added, removed or renamed show in the
  // folder's own stat too. Not while the cursor holds files: they wait for
  // what happens outside the folder (their other files, their time).
  const auto& held = offset_.held();
  return S_ISDIR(st.st_mode) && reader_->readsFolder() && watch_ && watch_->isLive() &&
         (offset_.kind() != TailOffset::Kind::UnixMs || !held || held->empty());
}

void SessionTailer::requestPass() {
  if (!started_) return;
  requestPass(currentPath());
}

void SessionTailer::requestPass(const std::string& path) {
  if (!started_) return;
  deliverPasses();  // what came back quietly since the last request
  if (!started_) return;  // a sink stopped the tailer
  if (passScheduled_) {
    // Still reading: one more pass once it is back.
    passAgain_ = true;
    if (!inbox_->wakeWhenBack()) deliverPasses();
    return;
  }
  passScheduled_ = true;
  // The task holds the queue: a tailer dropped while a pass reads leaves the
  // queue to end on its own thread, never making the main queue wait.
  readQueue_->async([queue = readQueue_, cursor = cursor_, inbox = inbox_, generation = generation_, path,
                     weak = weak_from_this()] {
    const TailOffset before = cursor->offset();
    bool retry = false;
    std::optional<std::string> failure;
    auto messages = cursor->pass(path, retry, failure);
    const bool news =
        !messages.empty() || !(cursor->offset() == before) || retry || failure || cursor->readAgainInMs();
    Pass pass{generation, std::move(messages), cursor->offset(), true, {}, false, retry, std::move(failure)};
    pass.waiting = cursor->waiting();
    pass.readAgainInMs = cursor->readAgainInMs();
    if (inbox->put(std::move(pass), news)) {
      platform::postMain([weak] {
        if (auto self = weak.lock()) self->deliverPasses();
      });
    }
  });
}

void SessionTailer::readAgainAfterQuiet(std::int64_t ms) {
  if (readAgainFor_ == generation_) return;  // one is on its way
  readAgainFor_ = generation_;
  platform::postMainAfter(platform::Millis(std::max<std::int64_t>(ms, 0)), [weak = weak_from_this(),
                                                                             generation = generation_] {
    const auto self = weak.lock();
    if (!self || self->readAgainFor_ != generation || self->generation_ != generation) return;
    self->readAgainFor_ = 0;
    self->requestPass();
  });
}

void SessionTailer::noteShortage(bool met) {
  if (met == shortOfDescriptors_) return;
  shortOfDescriptors_ = met;
  if (!met) return;
  // Said once until a pass reads again: the poll retries every interval.
  Log::shared()
      ->child({{"class", "SessionTailer"}, {"method", "pass"}})
      ->warn("transcript read ran out of file descriptors; reading again at the next poll",
             {{"input", {{"source", std::string(reader_->id())}, {"sessionId", sessionId_}}}});
}

void SessionTailer::noteFailedRead(const std::optional<std::string>& failure) {
  if (failure.has_value() == readFailing_) return;
  readFailing_ = failure.has_value();
  if (!failure) return;
  // Said once until a pass reads again: the file is read again at its next change.
  Log::shared()
      ->child({{"class", "SessionTailer"}, {"method", "pass"}})
      ->warn("transcript read failed; reading again at its next change",
             {{"input", {{"source", std::string(reader_->id())}, {"sessionId", sessionId_}}}, {"cause", *failure}});
}

void SessionTailer::tickNow() {
  // A sink may drop the last outside reference; finish this pass first.
  const auto keepAlive = weak_from_this().lock();
  const std::string path = currentPath();
  readQueue_->sync([cursor = cursor_, inbox = inbox_, generation = generation_, path] {
    bool retry = false;
    std::optional<std::string> failure;
    auto messages = cursor->pass(path, retry, failure);
    Pass pass{generation, std::move(messages), cursor->offset(), false, {}, false, retry, std::move(failure)};
    pass.waiting = cursor->waiting();
    pass.readAgainInMs = cursor->readAgainInMs();
    inbox->put(std::move(pass), true);
  });
  // Whatever the watch or the timer read before goes first.
  deliverPasses();
}

bool SessionTailer::deliverPasses() {
  const auto keepAlive = weak_from_this().lock();
  bool reported = false;
  while (auto pass = inbox_->take()) {
    if (pass->requested) passScheduled_ = false;
    if (pass->generation != generation_) continue;  // read before the last stop() or start()
    if (pass->isPlacement) {
      offset_ = pass->offset;
      startRewritten_ = pass->rewritten;
      waitingOnFile_ = pass->waiting;
      placed_ = true;
      noteFailedRead(pass->failure);
      if (onPlaced_) onPlaced_(offset_, startRewritten_);
      continue;
    }
    if (pass->isBefore) {
      if (pass->before) pass->before();
      continue;
    }
    if (pass->failure) {
      // The cursor stands; the poll reads again once the file changes.
      noteFailedRead(pass->failure);
      continue;
    }
    noteFailedRead(std::nullopt);
    if (pass->retry) {
      noteShortage(true);
      // The next poll reads again, whatever the file looks like.
      lastPoll_.reset();
      continue;
    }
    noteShortage(false);
    waitingOnFile_ = pass->waiting;
    if (pass->readAgainInMs) readAgainAfterQuiet(*pass->readAgainInMs);
    offset_ = pass->offset;
    bool stopped = false;
    for (const auto& message : pass->messages) {
      sink_(sessionId_, message);
      // A sink may stop the tailer: nothing after that.
      if ((stopped = pass->generation != generation_)) break;
    }
    if (!stopped && offsetPersist_) {
      offsetPersist_(sessionId_, offset_);
      reported = true;
    }
  }
  if (passAgain_ && !passScheduled_) {
    passAgain_ = false;
    requestPass();
  }
  return reported;
}

}  // namespace murla::transcripts
