#include "core/heap.h"
#include "transcripts/cline.h"
#include "transcripts/document_read.h"
#include "transcripts/gemini.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace murla::transcripts {
namespace {

using namespace reader_test;

// The tailer over a document that an agent rewrote shorter: it goes on
// after the last message it delivered when that is still there.
TEST(DocumentTailerTest, AShrunkDocumentResumesAfterTheLastMessageDelivered) {
  const std::string path = scratch("shrink.json");
  put(path, array({kC1}));
  std::vector<std::string> delivered;
  auto tailer = SessionTailer::make(test_support::tailReadPool(),
      std::make_shared<ClineReader>(), "s", std::nullopt, [path] { return path; },
      [&](const std::string&, const HistoryMessage& m) { delivered.push_back(m.text); }, {}, 3600.0);
  // The document is rewritten whole next: the cursor is chosen first.
  ASSERT_TRUE(test_support::startPlaced(*tailer));
  put(path, array({kC1, kC2, kC3, kC4}));
  tailer->tickNow();
  EXPECT_EQ(delivered, (std::vector<std::string>{"Two.", "Three.", "Four."}));

  // The front was compacted away and one message added: three elements, one new.
  delivered.clear();
  put(path, array({kC3, kC4, kC5}));
  tailer->tickNow();
  EXPECT_EQ(delivered, (std::vector<std::string>{"Five."}));
  EXPECT_EQ(tailer->offset(), TailOffset::messageIndex(3));

  // Restored to an earlier turn, the last message gone: nothing from before
  // is spoken again; narration goes on from the document's new end.
  delivered.clear();
  put(path, array({kC1, kC2}));
  tailer->tickNow();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(tailer->offset(), TailOffset::messageIndex(2));
  put(path, array({kC1, kC2, kC5}));
  tailer->tickNow();
  EXPECT_EQ(delivered, (std::vector<std::string>{"Five."}));
  tailer->stop();
}

// A document read again after one more answer leaves nothing of the
// elements before the cursor resident. Two things each keep it so: the tail
// parse never builds them, and heap::afterWholeRead gives back the pages a
// built tree would leave; it fails only with both taken out. Each alone has
// its own test: Json.AnArraysTailCostsWhatAFullParseCosts (nothing passed
// over is built) and SearchSummarizer.ALongDocumentLeavesNothingResidentBehind
// (the trim, where whole documents are still built).
TEST(DocumentReadMemory, AReadPastTheCursorLeavesNoTreeBehind) {
  heap::keepLargeBlocksSeparate();  // as the service runs
  constexpr int kAnswers = 30000;   // a tree of some 15 MB
  struct Kind {
    const char* name;
    std::shared_ptr<const LiveTailReader> reader;
    std::function<std::string(int)> element;
    std::string head, tail;
  };
  const Kind kinds[] = {
      {"gemini", std::make_shared<GeminiReader>(),
       [](int n) { return R"({"id":"g-)" + std::to_string(n) + R"(","type":"gemini","content":"Answer )" +
                          std::to_string(n) + R"(: the parser now reads the socket's header."})"; },
       R"({"sessionId":"s","messages":[{"id":"u","type":"user","content":"go"})", "]}"},
      {"cline", std::make_shared<ClineReader>(),
       [](int n) { return R"({"role":"assistant","ts":)" + std::to_string(n) + R"(,"content":"Answer )" +
                          std::to_string(n) + R"(: the parser now reads the socket's header."})"; },
       R"([{"role":"user","content":"go","ts":0})", "]"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::string document = kind.head;
    for (int n = 1; n <= kAnswers; ++n) document += "," + kind.element(n);
    const std::string path = scratch(std::string("memory-") + kind.name + ".json");
    put(path, document + kind.tail);
    std::string last;
    const double growth = test_support::residentGrowthOnAThread([&] {
      TailRead read = kind.reader->readSince(path, TailOffset::messageIndex(kAnswers));
      if (read.records.size() == 1) {
        if (const auto m = kind.reader->parser().parse(read.records[0])) last = m->text;
      }
      return read;
    });
    EXPECT_EQ(last, "Answer 30000: the parser now reads the socket's header.");
    EXPECT_LT(growth, 3.0) << "MB still resident after the read";
  }
}

}  // namespace
}  // namespace murla::transcripts
