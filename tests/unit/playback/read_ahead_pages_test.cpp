// A session's earlier messages read ahead of the history's paging: once part
// of the page in hand is handed out, the next page is read without being
// asked, so a later step back is answered from memory in full.
#include "playback/read_ahead_pages.h"

#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace murla {
namespace {

// A transcript of `count` messages ("m<count-1>" newest), paged newest first;
// counts the pages read from it.
class CountedPages final : public HistoryPages {
 public:
  CountedPages(int count, std::shared_ptr<std::atomic<int>> reads) : next_(count - 1), reads_(std::move(reads)) {}
  std::vector<transcripts::HistoryMessage> loadOlder(int limit) override {
    ++*reads_;
    std::vector<transcripts::HistoryMessage> page;
    for (; limit > 0 && next_ >= 0; --limit, --next_) {
      transcripts::HistoryMessage m;
      m.messageId = "m" + std::to_string(next_);
      m.text = "text of " + m.messageId;
      page.push_back(m);
      loaded_.push_back(m);
    }
    return page;
  }
  bool isExhausted() const override { return next_ < 0; }
  const std::vector<transcripts::HistoryMessage>& loadedMessages() const override { return loaded_; }
  void forgetLoaded() override { loaded_.clear(); }

 private:
  int next_;
  std::shared_ptr<std::atomic<int>> reads_;
  std::vector<transcripts::HistoryMessage> loaded_;
};

std::vector<std::string> ids(const std::vector<transcripts::HistoryMessage>& page) {
  std::vector<std::string> out;
  for (const auto& m : page) out.push_back(m.messageId);
  return out;
}

TEST(ReadAheadPages, APageIsReadAheadOnceLessThanAPageIsLeftInHand) {
  constexpr int kPage = 16;
  struct Case {
    const char* name;
    int takenFirst;  // handed out of the first page before the next ask
  };
  // However little of the page in hand is taken, the next page is read at
  // once: the ask that follows gets a whole page, not what was left over.
  const Case cases[] = {{"one message taken", 1}, {"half a page taken", kPage / 2}, {"all but one taken", kPage - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reads = std::make_shared<std::atomic<int>>(0);
    OpenHistoryPages open = [reads](const std::string&, transcripts::HistorySource) {
      return std::make_unique<CountedPages>(100, reads);
    };
    auto queue = std::make_shared<platform::SerialQueue>("murla.test.read-ahead");
    auto pages = ReadAheadPages::open(open, "transcript", transcripts::HistorySource::ClaudeCode, queue, kPage,
                                      Log::shared());
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return pages->opened() && !pages->reading(); }));
    ASSERT_EQ(reads->load(), 1) << "the opening reads one page";

    const auto first = pages->loadOlder(c.takenFirst);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(c.takenFirst));
    EXPECT_EQ(first.front().messageId, "m99");
    // Nothing more is asked for: whatever is read now is read ahead.
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !pages->reading(); }));
    EXPECT_EQ(reads->load(), 2) << "the next page is read ahead";

    const auto second = pages->loadOlder(kPage);
    ASSERT_EQ(second.size(), static_cast<std::size_t>(kPage)) << "a whole page answered from memory";
    std::vector<std::string> expected;
    for (int i = 99 - c.takenFirst; i > 99 - c.takenFirst - kPage; --i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(ids(second), expected) << "in order, nothing skipped";
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !pages->reading(); }));
  }
}

}  // namespace
}  // namespace murla
