#pragma once
// A session's earlier messages as the history queue pages them on the main
// queue: handed out from memory, read ahead on a serial queue of the
// history's own. The transcript's reader is opened and read there only (a
// document read whole, a piece of an Aider history, a history outlined
// again once rewritten under its reader: any of them would hold the main
// thread); what it reads lands here in the order read. A page is kept in
// hand beyond what was handed out, so that paging back is answered at once
// unless it outruns the reading.
//
// Main queue only; the reader is touched on the reading queue only.

#include "core/log.h"
#include "playback/history_pages.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla {

class ReadAheadPages final : public HistoryPages, public std::enable_shared_from_this<ReadAheadPages> {
 public:
  // Opens the transcript with `open` on `queue` and reads its first page
  // (`pageSize` messages) there.
  static std::shared_ptr<ReadAheadPages> open(OpenHistoryPages open, std::string transcript,
                                              transcripts::HistorySource source,
                                              std::shared_ptr<platform::SerialQueue> queue, int pageSize,
                                              LogPtr log);
  ~ReadAheadPages() override;
  ReadAheadPages(const ReadAheadPages&) = delete;
  ReadAheadPages& operator=(const ReadAheadPages&) = delete;

  // From what has landed only; empty while nothing is in hand. Once less
  // than a page is left in hand, the next one is read.
  std::vector<transcripts::HistoryMessage> loadOlder(int limit) override;
  bool isExhausted() const override { return ahead_.empty() && spent_; }
  const std::vector<transcripts::HistoryMessage>& loadedMessages() const override { return loaded_; }
  void forgetLoaded() override { std::vector<transcripts::HistoryMessage>().swap(loaded_); }

  // Nothing in hand while the reader has not run out: what is asked for
  // now is still to come.
  bool behind() const { return ahead_.empty() && !spent_; }
  // The first read (the opening) has landed.
  bool opened() const { return opened_; }
  // The transcript could be opened for reading.
  bool readable() const { return readable_; }
  bool reading() const { return reading_; }

  // Told on the main queue after each landing, before the next page is
  // asked for.
  std::function<void()> onLanded;

 private:
  struct Reader;
  ReadAheadPages(std::shared_ptr<Reader> reader, std::shared_ptr<platform::SerialQueue> queue, int pageSize);

  void read();
  void landed(std::vector<transcripts::HistoryMessage> older, bool spent, bool readable);
  void keepAPageInHand();

  std::shared_ptr<Reader> reader_;  // touched on queue_ only
  std::shared_ptr<platform::SerialQueue> queue_;
  const int pageSize_;
  std::deque<transcripts::HistoryMessage> ahead_;  // landed, not handed out; newest first
  std::vector<transcripts::HistoryMessage> loaded_;
  bool spent_ = false;
  bool reading_ = false;
  bool opened_ = false;
  bool readable_ = false;
};

}  // namespace murla
