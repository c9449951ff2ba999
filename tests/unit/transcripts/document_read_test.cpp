#include "transcripts/cline.h"
#include "transcripts/document_read.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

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
  tailer->start();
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

}  // namespace
}  // namespace murla::transcripts
