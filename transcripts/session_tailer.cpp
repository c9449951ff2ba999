#include "transcripts/session_tailer.h"

#include "platform/dispatch.h"
#include "platform/file_watch.h"

#include <sys/stat.h>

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
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    cursorFile_ = CursorFile{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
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
    // Follow whatever file now stands at the session's path.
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

  if (offset_.isByte()) {
    const std::int64_t n = offset_.intValue();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (n >= 1) offset_ = TailOffset::byte(0);
      cursorFile_.reset();
    } else {
      const CursorFile now{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      const bool replaced = cursorFile_ && cursorFile_->path == path &&
                            (cursorFile_->dev != now.dev || cursorFile_->ino != now.ino);
      if (static_cast<std::int64_t>(st.st_size) < n || replaced) offset_ = TailOffset::byte(0);
      cursorFile_ = now;
    }
  }

  TailRead read = reader_->readSince(path, offset_);
  offset_ = offset_.advanced(read.newOffset);

  const HarnessParser& parser = reader_->parser();
  for (const auto& record : read.records) {
    auto message = parser.parse(record);
    if (message && !message->messageId.empty() && sink_) sink_(sessionId_, *message);
  }
  if (offsetPersist_) offsetPersist_(sessionId_, offset_);
}

}  // namespace murla::transcripts
