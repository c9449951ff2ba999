// Backward paging: the same messages as the forward reader, newest first,
// whatever the chunk size and line lengths; reads bounded by what is asked.
#include "core/heap.h"
#include "transcripts/claude_code.h"
#include "transcripts/session_history.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace murla::transcripts {

namespace {

using reader_test::put;
using reader_test::scratchJsonl;

std::string assistantLine(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})";
}

std::string userLine(const std::string& id) {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"content":"prompt"}})";
}

std::vector<std::string> forwardIds(const std::string& path) {
  const ClaudeCodeReader reader;
  std::vector<std::string> ids;
  for (const auto& r : reader.readSince(path, TailOffset::byte(0)).records) {
    if (auto m = reader.parser().parse(r)) ids.push_back(m->messageId);
  }
  return ids;
}

std::vector<std::string> backwardIdsOldestFirst(const std::string& path, std::int64_t chunk, int limit) {
  SessionHistory history(path, HistorySource::ClaudeCode, chunk);
  std::vector<std::string> ids;
  for (int guard = 0; !history.isExhausted() && guard < 100000; ++guard) {
    for (const auto& m : history.loadOlder(limit)) ids.insert(ids.begin(), m.messageId);
  }
  return ids;
}

TEST(SessionHistoryTest, AgreesWithTheForwardReaderForAnyChunkSize) {
  // Lines of very different lengths, some far longer than a chunk, user lines
  // and blank lines between them.
  std::string file;
  for (int i = 0; i < 40; ++i) {
    const std::size_t len = (i % 7 == 0) ? 5000 + static_cast<std::size_t>(i) * 91 : static_cast<std::size_t>(i % 5) * 37 + 1;
    file += assistantLine("a-" + std::to_string(i), std::string(len, static_cast<char>('a' + i % 26))) + "\n";
    if (i % 3 == 0) file += userLine("u-" + std::to_string(i)) + "\n";
    if (i % 4 == 0) file += "\n";
  }
  const std::string path = scratchJsonl("parity");
  put(path, file);
  const auto expected = forwardIds(path);
  ASSERT_EQ(expected.size(), 40u);
  for (std::int64_t chunk : {1LL, 1024LL, 1500LL, 4096LL, 65536LL, 1LL << 22}) {
    for (int limit : {1, 3, 100}) {
      EXPECT_EQ(backwardIdsOldestFirst(path, chunk, limit), expected) << "chunk " << chunk << " limit " << limit;
    }
  }
  ::unlink(path.c_str());
}

TEST(SessionHistoryTest, PagesNewestFirstAndContinues) {
  std::string file;
  for (int i = 0; i < 10; ++i) file += assistantLine("m" + std::to_string(i), "message number " + std::to_string(i)) + "\n";
  const std::string path = scratchJsonl("pages");
  put(path, file);
  SessionHistory history(path, HistorySource::ClaudeCode, 100);
  EXPECT_EQ(history.chunkBytes(), 1024);
  EXPECT_TRUE(history.canPageHistory());
  EXPECT_TRUE(history.loadOlder(0).empty());
  EXPECT_TRUE(history.loadOlder(-3).empty());
  EXPECT_EQ(history.loadedCount(), 0u);
  auto ids = [](const std::vector<HistoryMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.messageId);
    return out;
  };
  EXPECT_EQ(ids(history.loadOlder(3)), (std::vector<std::string>{"m9", "m8", "m7"}));
  EXPECT_EQ(ids(history.loadOlder(3)), (std::vector<std::string>{"m6", "m5", "m4"}));
  EXPECT_EQ(ids(history.loadOlder(100)), (std::vector<std::string>{"m3", "m2", "m1", "m0"}));
  EXPECT_TRUE(history.isExhausted());
  EXPECT_TRUE(history.loadOlder(5).empty());
  EXPECT_EQ(history.loadedCount(), 10u);
  ::unlink(path.c_str());
}

TEST(SessionHistoryTest, UnfinishedLastLineAndAppendsAfterCreation) {
  const std::string path = scratchJsonl("unfinished");
  put(path, assistantLine("done", "complete line") + "\n" + R"({"type":"assistant","uuid":"half","mess)");
  SessionHistory history(path, HistorySource::ClaudeCode);
  std::ofstream(path, std::ios::app) << "age\":{}}\n" << assistantLine("later", "appended after creation") << "\n";
  const auto messages = history.loadOlder(10);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].messageId, "done");
  EXPECT_TRUE(history.isExhausted());
  ::unlink(path.c_str());
}

TEST(SessionHistoryTest, SourcesThatCannotPage) {
  const std::string missing = scratchJsonl("missing");
  const std::string empty = scratchJsonl("empty");
  put(empty, "");
  struct Case {
    std::string path;
    HistorySource source;
  };
  for (const auto& c : std::vector<Case>{{missing, HistorySource::ClaudeCode},
                                         {empty, HistorySource::ClaudeCode},
                                         {missing, HistorySource::Codex},
                                         {empty, HistorySource::Pi},
                                         {missing, HistorySource::OpenCode},
                                         {missing, HistorySource::Cline}}) {
    SessionHistory history(c.path, c.source);
    EXPECT_FALSE(history.canPageHistory()) << historySourceId(c.source);
    EXPECT_TRUE(history.isExhausted());
    EXPECT_TRUE(history.loadOlder(5).empty());
  }
  ::unlink(empty.c_str());
}

TEST(SessionHistoryTest, SplitLinesKeepsEmptyPieces) {
  EXPECT_EQ(SessionHistory::splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SessionHistory::splitLines(""), (std::vector<std::string>{""}));
  EXPECT_EQ(SessionHistory::md5Prefix16("abc"), "900150983cd24fb0");
}

TEST(SessionHistoryTest, TheNewestMessageOfABigFileReadsOnlyTheEnd) {
  // 8 MB of history in front of the newest message: loadOlder(1) must not
  // read further back than the chunks that hold the newest line.
  const std::string path = scratchJsonl("big");
  {
    std::ofstream out(path, std::ios::binary);
    const std::string filler = assistantLine("old", std::string(4000, 'o')) + "\n";
    for (int i = 0; i < 2000; ++i) out << filler;
    out << assistantLine("newest", "the newest message") << "\n";
  }
  SessionHistory history(path, HistorySource::ClaudeCode);
  const auto newest = history.loadOlder(1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].messageId, "newest");
  EXPECT_FALSE(history.isExhausted());
  EXPECT_LE(history.fileSize() - history.nextReadEnd(), static_cast<std::uint64_t>(SessionHistory::defaultChunkBytes));
  ::unlink(path.c_str());
}

// An Aider history is read whole. What that read parses and then drops (the
// file's sections, each reply's copy) goes back to the system once it is
// done, and all of it once the history itself is gone: a look back for the
// newest reply at an attach leaves nothing resident, and the history kept
// for paging holds no more than its replies.
TEST(SessionHistoryTest, AWholeAiderReadLeavesOnlyWhatItKeepsResident) {
  heap::keepLargeBlocksSeparate();  // as the service runs
  const std::string path = reader_test::scratch("memory.aider.chat.history.md");
  std::string reply;
  for (int w = 0; w < 300; ++w) reply += w % 12 == 11 ? "socket.\n" : "parser ";
  {
    std::ofstream out(path, std::ios::binary);
    out << "# aider chat started at 2026-05-03 07:59:00\n\n";
    for (int n = 1; n <= 5000; ++n)  // some 12 MB
      out << "#### Fix the header of request " << n << "  \n\n" << reply << n << "\n\n"
          << "> Tokens: 2.1k sent, 310 received.  \n\n";
    out << "#### And the last one  \n\nDone: the tests pass.\n\n> Tokens: 1k sent, 9 received.  \n\n";
  }

  std::string newest;
  const double lookBack = test_support::residentGrowthOnAThread([&] {
    SessionHistory history(path, HistorySource::Aider);
    const auto page = history.loadOlder(1);
    if (!page.empty()) newest = page.front().text;
    return page.size();
  });
  EXPECT_EQ(newest, "Done: the tests pass.");
  EXPECT_LT(lookBack, 3.0) << "MB still resident after the history was let go";

  std::unique_ptr<SessionHistory> kept;
  const double keeping = test_support::residentGrowthOnAThread([&] {
    kept = std::make_unique<SessionHistory>(path, HistorySource::Aider);
    return true;
  });
  std::size_t held = 0;
  for (const auto& m : kept->loadOlder(1 << 20)) held += m.text.size() + m.messageId.size();
  EXPECT_EQ(kept->loadedCount(), 5001u);
  EXPECT_LT(keeping, static_cast<double>(held) / (1024 * 1024) + 3.0)
      << "MB resident beside the " << held << " bytes of replies the history holds";
  kept.reset();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::transcripts
