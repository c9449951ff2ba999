// Backward paging: the same messages as the forward reader, newest first,
// whatever the chunk size and line lengths; reads bounded by what is asked.
#include "core/heap.h"
#include "transcripts/aider.h"
#include "transcripts/claude_code.h"
#include "transcripts/session_history.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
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

// An Aider history in Aider's own shape: `requests` prompts with `reply`
// (numbered) after each, then a last one answered "Done: the tests pass.".
void writeAiderHistory(const std::string& path, int requests, const std::string& reply) {
  std::ofstream out(path, std::ios::binary);
  out << "# aider chat started at 2026-05-03 07:59:00\n\n";
  for (int n = 1; n <= requests; ++n)
    out << "#### Fix the header of request " << n << "  \n\n" << reply << n << "\n\n"
        << "> Tokens: 2.1k sent, 310 received.  \n\n";
  out << "#### And the last one  \n\nDone: the tests pass.\n\n> Tokens: 1k sent, 9 received.  \n\n";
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
  writeAiderHistory(path, 5000, reply);  // some 12 MB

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


// ---- Aider histories paged piece by piece

using Reply = std::pair<std::string, std::string>;  // id, text

// What reading the whole file gives, oldest first.
std::vector<Reply> wholeReadReplies(const std::string& path) {
  const AiderReader reader;
  std::vector<Reply> replies;
  for (const auto& r : reader.readSince(path, TailOffset::byte(0)).records) {
    if (auto m = reader.parser().parse(r)) replies.emplace_back(m->messageId, m->text);
  }
  return replies;
}

// Everything the pager hands out, oldest first, `limit` at a time.
std::vector<Reply> pagedReplies(SessionHistory& history, int limit) {
  std::vector<Reply> replies;
  for (int guard = 0; !history.isExhausted() && guard < 100000; ++guard) {
    const auto page = history.loadOlder(limit);
    if (page.empty()) break;
    for (const auto& m : page) replies.insert(replies.begin(), Reply{m.messageId, m.text});
  }
  return replies;
}

std::string words(int n, const std::string& tag) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i % 11 == 10 ? tag + ".\n" : tag + " ");
  return out;
}

// Turns headed by time stamps; the prompt of some is long enough that the
// reply's heading falls into a later piece than the turn's stamp. Replies
// hold "#### " lines that open no section.
std::string stampedTurns(int turns) {
  std::string file = "# aider chat started at 2026-05-03 07:59:00\n\n";
  for (int t = 0; t < turns; ++t) {
    const std::string stamp = "2026-05-03 08:" + std::string(t < 10 ? "0" : "") + std::to_string(t) + ":00";
    file += "#### " + stamp + "\n> " + words(t % 3 == 0 ? 400 : 5, "ask" + std::to_string(t)) + "\n\n";
    file += "#### aider response\n" + words(30 + 50 * (t % 4), "reply" + std::to_string(t)) +
            "#### Inside the reply\nmore " + std::to_string(t) + "\n\n";
  }
  return file;
}

// Aider's own shape: prompts ending in two blanks, replies as plain text,
// notes (some of several lines) and a new session in between.
std::string aidersOwnTurns(int turns) {
  std::string file = "\n# aider chat started at 2026-05-05 10:00:00\n\n";
  for (int t = 0; t < turns; ++t) {
    file += "#### fix part " + std::to_string(t) + "  \n\n" + words(20 + 60 * (t % 5), "fix" + std::to_string(t)) + "\n";
    file += t % 4 == 1 ? "> Edited a.cpp\nand b.cpp  \n\n" : "> Tokens: 2.1k sent, 310 received.  \n\n";
    if (t % 3 == 2) file += words(15, "second" + std::to_string(t)) + "\n";
    if (t == 7) file += "# aider chat started at 2026-05-06 09:00:00\n\n";
  }
  return file;
}

// Every reply, in order and with the same ids and texts as the whole read,
// however small the pieces and however many are asked for at a time.
TEST(SessionHistoryTest, AnAiderHistoryPagedInPiecesGivesWhatTheWholeReadGives) {
  struct Case {
    std::string name;
    std::string file;
    std::size_t replies;
  };
  const std::vector<Case> cases{
      {"stamped turns across pieces", stampedTurns(24), 24},
      // The last reply is still open (no empty line after it): neither road takes it.
      {"aider's own shape across pieces", aidersOwnTurns(30), 39},
      {"both shapes, the last reply open and without a line feed",
       stampedTurns(6) + aidersOwnTurns(9) + "#### last one  \n\nThe very end, with no line feed\nafter it", 18},
      {"the last reply without a line feed",
       stampedTurns(5) + "#### 2026-05-03 09:00:00\n> q\n\n#### aider response\nFirst line\nlast line, no feed", 6},
      {"a session of one reply", "#### 2026-05-03 08:00:00\n> hi\n\n#### aider response\nOnly this.\n", 1},
  };
  for (const auto& c : cases) {
    const std::string path = reader_test::scratch("pieces.aider.chat.history.md");
    reader_test::put(path, c.file);
    reader_test::setMtimeMs(path, reader_test::nowMs() - 60'000);  // quiet: both reads take a finished end alike
    const auto expected = wholeReadReplies(path);
    EXPECT_EQ(expected.size(), c.replies) << c.name;
    for (std::int64_t chunk : {SessionHistory::minimumChunkBytes, std::int64_t{4096}, SessionHistory::defaultChunkBytes}) {
      for (int limit : {1, 3, 1000}) {
        SessionHistory history(path, HistorySource::Aider, chunk);
        EXPECT_EQ(pagedReplies(history, limit), expected) << c.name << ", pieces of " << chunk << ", " << limit;
        EXPECT_TRUE(history.isExhausted()) << c.name;
      }
    }
    ::unlink(path.c_str());
  }
}

// A history tens of megabytes long, kept for paging after the attach's read,
// holds where its pieces lie, not its replies.
TEST(SessionHistoryTest, AnAiderHistoryKeptForPagingHoldsNotItsReplies) {
  heap::keepLargeBlocksSeparate();  // as the service runs
  const std::string path = reader_test::scratch("kept.aider.chat.history.md");
  const std::string reply = words(600, "parser");  // some 4 KB
  writeAiderHistory(path, 6000, reply);  // some 25 MB
  std::unique_ptr<SessionHistory> kept;
  std::vector<HistoryMessage> firstPage;
  const double keeping = test_support::residentGrowthOnAThread([&] {
    kept = std::make_unique<SessionHistory>(path, HistorySource::Aider);
    firstPage = kept->loadOlder(5);
    return firstPage.size();
  });
  ASSERT_EQ(firstPage.size(), 5u);
  EXPECT_EQ(firstPage.front().text, "Done: the tests pass.");
  EXPECT_LT(keeping, 3.0) << "MB resident for a history of 25 MB kept for paging";
  // Paging on still reaches the oldest reply.
  std::size_t count = firstPage.size();
  std::string oldest;
  while (!kept->isExhausted()) {
    auto page = kept->loadOlder(500);
    if (page.empty()) break;
    count += page.size();
    oldest = page.back().text;
    kept->forgetLoaded();
  }
  EXPECT_EQ(count, 6001u);
  EXPECT_EQ(oldest, reply + "1");
  kept.reset();
  ::unlink(path.c_str());
}

// A history rewritten under the pager (cut short, replaced, edited in place)
// gives no reply that the file never held whole: paging goes on before the
// oldest reply handed out as the file now holds it, or ends where that reply
// is gone.
TEST(SessionHistoryTest, AnAiderHistoryRewrittenUnderThePagerGivesNoWrongReply) {
  const std::string original = stampedTurns(20);
  struct Case {
    std::string name;
    std::string rewritten;
    bool byRename;
    std::optional<std::vector<Reply>> whole;  // all that paging gives, where the rewrite decides it
  };
  std::string edited = original;
  edited.replace(edited.find("reply1 reply1"), 13, "EDIT1 EDIT1 X");  // same size, same inode
  std::string shortened = original;
  shortened.erase(shortened.find("reply2 reply2"), 400);
  const std::string editedPath = reader_test::scratch("edited.aider.chat.history.md");
  reader_test::put(editedPath, edited);
  const auto editedReplies = wholeReadReplies(editedPath);
  ::unlink(editedPath.c_str());
  const std::string originalPath = reader_test::scratch("original.aider.chat.history.md");
  reader_test::put(originalPath, original);
  const auto originalReplies = wholeReadReplies(originalPath);
  ::unlink(originalPath.c_str());
  const std::vector<Case> cases{
      {"cut short in a reply", original.substr(0, original.find("reply17") + 200), false, std::nullopt},
      {"cut short to the first turns", original.substr(0, original.find("#### 2026-05-03 08:05:00")), false,
       std::nullopt},
      {"the same bytes in a new file", original, true, originalReplies},
      {"an old reply edited in place", edited, false, editedReplies},
      {"emptied", "", false, std::nullopt},
      // Everything after what is cut moves to other offsets.
      {"the first turns dropped", original.substr(original.find("#### 2026-05-03 08:03:00")), false, std::nullopt},
      {"an early reply shortened", shortened, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = reader_test::scratch("rewritten.aider.chat.history.md");
    reader_test::put(path, original);
    const auto before = wholeReadReplies(path);
    ASSERT_EQ(before.size(), 20u);
    SessionHistory history(path, HistorySource::Aider, SessionHistory::minimumChunkBytes);
    std::vector<Reply> given;
    for (const auto& m : history.loadOlder(3)) given.insert(given.begin(), Reply{m.messageId, m.text});
    ASSERT_EQ(given, std::vector<Reply>(before.end() - 3, before.end())) << c.name;

    if (c.byRename) {
      const std::string fresh = path + ".new";
      reader_test::put(fresh, c.rewritten);
      ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
    } else {
      reader_test::put(path, c.rewritten);
    }
    const auto after = wholeReadReplies(path);
    const auto paged = pagedReplies(history, 2);
    for (const auto& reply : paged) {
      const bool whole = std::find(before.begin(), before.end() - 3, reply) != before.end() - 3 ||
                         std::find(after.begin(), after.end(), reply) != after.end();
      EXPECT_TRUE(whole) << c.name << ": a reply the file never held whole: " << reply.second.substr(0, 80);
    }
    if (c.whole) {
      auto all = paged;
      all.insert(all.end(), given.begin(), given.end());
      EXPECT_EQ(all, *c.whole) << c.name;
    }
    EXPECT_TRUE(history.isExhausted()) << c.name;
    ::unlink(path.c_str());
  }
  // Rewritten before anything was handed out: the file as it is now, from its end.
  const std::string path = reader_test::scratch("early.aider.chat.history.md");
  reader_test::put(path, original);
  SessionHistory history(path, HistorySource::Aider, SessionHistory::minimumChunkBytes);
  reader_test::put(path, shortened);
  EXPECT_EQ(pagedReplies(history, 2), wholeReadReplies(path));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::transcripts
