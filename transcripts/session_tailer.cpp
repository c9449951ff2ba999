#include "transcripts/session_tailer.h"

#include "core/files.h"
#include "platform/dispatch.h"
#include "platform/file_watch.h"
#include "transcripts/jsonl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace murla::transcripts {

std::shared_ptr<SessionTailer> SessionTailer::make(LiveTailReaderPtr reader, std::string sessionId,
                                                   std::optional<TailOffset> startOffset,
                                                   PathProvider pathProvider, Sink sink,
                                                   OffsetPersist offsetPersist, double pollInterval) {
  return std::shared_ptr<SessionTailer>(new SessionTailer(std::move(reader), std::move(sessionId), startOffset,
                                                          std::move(pathProvider), std::move(sink),
                                                          std::move(offsetPersist), pollInterval));
}

SessionTailer::SessionTailer(LiveTailReaderPtr reader, std::string sessionId, std::optional<TailOffset> startOffset,
                             PathProvider pathProvider, Sink sink, OffsetPersist offsetPersist,
                             double pollInterval)
    : reader_(std::move(reader)),
      sessionId_(std::move(sessionId)),
      pathProvider_(std::move(pathProvider)),
      sink_(std::move(sink)),
      offsetPersist_(std::move(offsetPersist)),
      pollInterval_(pollInterval),
      offset_(startOffset.value_or(TailOffset::byte(0))),
      startOffset_(startOffset) {}

SessionTailer::~SessionTailer() {
  stop();
  if (pollTimer_) {
    // The last reference may be dropped inside the timer's own tick: let the
    // timer go once that tick has returned.
    platform::postMain([timer = std::move(pollTimer_)] {});
  }
}

void SessionTailer::start() {
  if (started_) return;
  started_ = true;
  const std::string path = pathProvider_();
  const TailOffset initial = reader_->initialOffset(path);
  readerKind_ = initial.kind();
  if (!startOffset_) {
    offset_ = initial;
  } else if (startOffset_->isByte() && initial.isByte()) {
    const std::int64_t n = startOffset_->intValue();
    const std::int64_t size = initial.intValue();
    offset_ = (n >= 0 && n <= size) ? TailOffset::byte(n) : TailOffset::byte(size);
  } else {
    offset_ = *startOffset_;
  }
  cursorFile_.reset();
  vanishedPath_.reset();
  lastDelivered_.reset();
  lastDeliveredId_.reset();
  cursorTailAt_ = -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    cursorFile_ = CursorFile{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  noteCursorTail(path);
  armWatch(path);
  armPollTimer();
}

void SessionTailer::stop() {
  started_ = false;
  if (pollTimer_) pollTimer_->cancel();  // kept until destruction: stop() may run inside its tick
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
  if (!pollTimer_) {
    const auto ms = static_cast<long long>(std::llround(pollInterval_ * 1000.0));
    std::weak_ptr<SessionTailer> weak = weak_from_this();
    pollTimer_ = std::make_shared<platform::RepeatingTimer>(platform::Millis(std::max(1LL, ms)), [weak] {
      auto self = weak.lock();
      if (self && self->started_) self->tickNow();
    });
  }
  pollTimer_->start();
}

void SessionTailer::onWatchEvent(unsigned events) {
  if (!started_) return;
  tickNow();
  if (started_ && (events & (platform::kWatchRename | platform::kWatchDelete))) {
    // The watched inode is gone from the path: watch what is there now.
    disarmWatch();
    armWatch(pathProvider_());
  }
}

void SessionTailer::tickNow() {
  // A sink may drop the last outside reference; finish this pass first.
  const auto keepAlive = weak_from_this().lock();

  const std::string path = pathProvider_();
  if (started_ && (!watch_ || watch_->path() != path || !watch_->isLive() || !watch_->stillNamesPath())) {
    disarmWatch();
    armWatch(path);
  }

  // Only a byte reader's file size says anything about a byte cursor. A
  // cursor restored from a plain number may carry a message index or a time
  // in the byte kind until the reader's first answer gives it its own kind;
  // measured against a size it would be reset and the history read again.
  if (offset_.isByte() && readerKind_ == TailOffset::Kind::Byte) {
    const std::int64_t n = offset_.intValue();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (n >= 1) offset_ = TailOffset::byte(0);
      cursorFile_.reset();
      vanishedPath_ = path;
    } else {
      const CursorFile now{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      const std::int64_t size = static_cast<std::int64_t>(st.st_size);
      const bool replaced = cursorFile_ && cursorFile_->path == path &&
                            (cursorFile_->dev != now.dev || cursorFile_->ino != now.ino);
      const bool reappeared = vanishedPath_ == path;
      // Only a file that grew past the cursor is read, so only then does a
      // rewrite under the cursor matter.
      const bool rewritten = !replaced && !reappeared && size > n && n > 0 && cursorTailAt_ == n &&
                             cursorFile_ && cursorFile_->path == path && !cursorTailStillThere(path);
      if (size < n || replaced || reappeared || rewritten) {
        offset_ = offsetAfterDiscontinuity(path, size, n, reappeared);
        cursorTailAt_ = -1;
      }
      cursorFile_ = now;
      vanishedPath_.reset();
    }
  }

  TailRead read = reader_->readSince(path, offset_);
  if (offset_.kind() == TailOffset::Kind::MessageIndex && read.extent && *read.extent < offset_.intValue()) {
    // The document now holds fewer elements than were delivered (rewritten
    // shorter, or restored to an earlier turn and grown again later): carry
    // on after the last message delivered when it is still there, else from
    // the start, as with a truncated line transcript.
    read = readAfterShrink(path);
  }
  offset_ = offset_.advanced(read.newOffset);

  const HarnessParser& parser = reader_->parser();
  const TranscriptRecord* delivered = nullptr;
  for (const auto& record : read.records) {
    auto message = parser.parse(record);
    if (message && !message->messageId.empty() && sink_) {
      lastDeliveredId_ = message->messageId;
      sink_(sessionId_, *message);
      delivered = &record;
    }
  }
  if (delivered != nullptr && delivered->isJsonl()) lastDelivered_ = delivered->bytes();
  noteCursorTail(path);
  if (offsetPersist_) offsetPersist_(sessionId_, offset_);
}

void SessionTailer::noteCursorTail(const std::string& path) {
  // Enough bytes to tell two transcripts apart; few enough to cost one small
  // read per tick that moved the cursor.
  static constexpr std::int64_t kTailBytes = 64;
  if (!offset_.isByte() || offset_.intValue() == cursorTailAt_) return;
  const std::int64_t n = offset_.intValue();
  const std::int64_t length = std::min(n, kTailBytes);
  auto bytes = files::readRange(path, static_cast<std::uint64_t>(n - length), static_cast<std::size_t>(length));
  if (n > 0 && bytes && static_cast<std::int64_t>(bytes->size()) == length) {
    cursorTail_ = std::move(bytes).value();
    cursorTailAt_ = n;
  } else {
    cursorTail_.clear();
    cursorTailAt_ = -1;
  }
}

TailOffset SessionTailer::offsetAfterDiscontinuity(const std::string& path, std::int64_t size, std::int64_t oldCursor,
                                                   bool reappeared) const {
  // The new file may repeat what was already spoken (an agent rewriting its
  // transcript through a temporary file): resume after the last line spoken.
  if (lastDelivered_) {
    if (auto end = findLineEnd(path, *lastDelivered_)) return TailOffset::byte(*end);
  }
  // Nothing to anchor on: a truncated or recreated file holds only what came
  // after the change, while a longer one cannot be told apart from what was
  // already read, so narration picks up with the next append.
  if (size < oldCursor || reappeared) return TailOffset::byte(0);
  return reader_->initialOffset(path);
}

TailRead SessionTailer::readAfterShrink(const std::string& path) const {
  TailRead whole = reader_->readSince(path, TailOffset::messageIndex(0));
  if (!lastDeliveredId_) return whole;
  const HarnessParser& parser = reader_->parser();
  for (std::size_t i = whole.records.size(); i-- > 0;) {
    const auto message = parser.parse(whole.records[i]);
    if (message && message->messageId == *lastDeliveredId_) {
      whole.records.erase(whole.records.begin(), whole.records.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return whole;
    }
  }
  return whole;
}

bool SessionTailer::cursorTailStillThere(const std::string& path) const {
  const auto bytes = files::readRange(path, static_cast<std::uint64_t>(cursorTailAt_) - cursorTail_.size(),
                                      cursorTail_.size());
  return bytes && *bytes == cursorTail_;
}

}  // namespace murla::transcripts
