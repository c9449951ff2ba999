#include "playback/read_ahead_pages.h"

#include "core/json.h"
#include "platform/dispatch.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace murla {

// The reading side: the transcript's reader, opened by the first read.
struct ReadAheadPages::Reader {
  struct Read {
    std::vector<transcripts::HistoryMessage> messages;  // newest first
    bool spent = false;
    bool readable = false;
  };

  OpenHistoryPages open;
  std::string transcript;
  transcripts::HistorySource source;
  LogPtr log;
  bool tried = false;
  std::unique_ptr<HistoryPages> pages;

  // The next page. What the reader throws ends the reading there (said),
  // as a transcript with nothing older would.
  Read readOn(int pageSize) {
    if (!tried) {
      tried = true;
      try {
        pages = open ? open(transcript, source) : nullptr;
      } catch (const std::exception& e) {
        log->warn("history pages not opened",
                  {{"method", "open"}, {"cause", e.what()}, {"input", {{"source", static_cast<int>(source)}}}});
      }
    }
    Read got;
    got.readable = pages != nullptr;
    if (!pages) {
      got.spent = true;
      return got;
    }
    try {
      got.messages = pages->loadOlder(pageSize);
      // Its own copies go: the main queue keeps what was read from here on.
      pages->forgetLoaded();
      // A reader that gives nothing has nothing older, whatever it says.
      got.spent = got.messages.empty() || pages->isExhausted();
    } catch (const std::exception& e) {
      log->warn("history page not read", {{"method", "loadOlder"}, {"cause", e.what()}});
      pages.reset();
      got.spent = true;
    }
    return got;
  }
};

std::shared_ptr<ReadAheadPages> ReadAheadPages::open(OpenHistoryPages open, std::string transcript,
                                                     transcripts::HistorySource source,
                                                     std::shared_ptr<platform::SerialQueue> queue, int pageSize,
                                                     LogPtr log) {
  auto reader = std::make_shared<Reader>();
  reader->open = std::move(open);
  reader->transcript = std::move(transcript);
  reader->source = source;
  reader->log = std::move(log);
  auto pages = std::shared_ptr<ReadAheadPages>(new ReadAheadPages(std::move(reader), std::move(queue), pageSize));
  pages->read();
  return pages;
}

ReadAheadPages::ReadAheadPages(std::shared_ptr<Reader> reader, std::shared_ptr<platform::SerialQueue> queue,
                               int pageSize)
    : reader_(std::move(reader)), queue_(std::move(queue)), pageSize_(std::max(pageSize, 1)) {}

ReadAheadPages::~ReadAheadPages() {
  // The reader is let go where it reads: one that read a document whole
  // gives its pages back to the system there, never on the main queue.
  queue_->async([queue = queue_, reader = std::move(reader_)]() mutable { reader.reset(); });
}

std::vector<transcripts::HistoryMessage> ReadAheadPages::loadOlder(int limit) {
  std::vector<transcripts::HistoryMessage> page;
  for (; limit > 0 && !ahead_.empty(); --limit) {
    loaded_.push_back(std::move(ahead_.front()));
    ahead_.pop_front();
    page.push_back(loaded_.back());
  }
  keepAPageInHand();
  return page;
}

void ReadAheadPages::read() {
  reading_ = true;
  queue_->async([queue = queue_, reader = reader_, weak = weak_from_this(), pageSize = pageSize_] {
    auto got = reader->readOn(pageSize);
    platform::postMain([weak, got = std::move(got)]() mutable {
      // Pages whose session was left are dropped with it.
      if (const auto self = weak.lock()) self->landed(std::move(got.messages), got.spent, got.readable);
    });
  });
}

void ReadAheadPages::landed(std::vector<transcripts::HistoryMessage> older, bool spent, bool readable) {
  reading_ = false;
  if (!opened_) {
    opened_ = true;
    readable_ = readable;
  }
  spent_ = spent_ || spent;
  for (auto& m : older) ahead_.push_back(std::move(m));
  if (onLanded) onLanded();
  keepAPageInHand();
}

void ReadAheadPages::keepAPageInHand() {
  if (!reading_ && !spent_ && ahead_.size() < static_cast<std::size_t>(pageSize_)) read();
}

}  // namespace murla
