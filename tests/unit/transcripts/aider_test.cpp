// Aider replies at the start of a read or still being written, its own
// history shape, and bytes that are not UTF-8; an attached session's last
// answer, which nothing follows.
#include "selftest/transcript_suites_fixtures.h"
#include "platform/dispatch.h"
#include "transcripts/aider.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"
#include "tests/unit/transcripts/tail_read_pool.h"

#include <gtest/gtest.h>

namespace murla::transcripts {
namespace {

using namespace reader_test;
using selftest::MessagePair;

// Aider

TEST(AiderReaderTest, AReplyThatStartsRightAtTheCursorIsNarratedWithItsTurn) {
  const std::string path = scratch("start.md");
  const AiderReader reader;
  put(path, "# aider chat started at 2026-05-03 07:59:00\n\n#### 2026-05-03 08:00:00\n> do it\n\n");
  TailOffset offset = TailOffset::byte(0);
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  EXPECT_EQ(offset, TailOffset::byte(test_support::readFile(path).size()));

  // The reply arrives in a write of its own, so the next read begins with
  // its heading.
  add(path, "#### aider response\nDone, it is done.\n");
  const auto messages = readOn(reader, path, offset);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Done, it is done.");
  // The same id the whole file gives it: the turn was found before the cursor.
  EXPECT_EQ(messages[0].messageId, md5Prefix16("2026-05-03 08:00:00Done, it is done."));
  EXPECT_EQ(selftest::pagerMessagesOldestFirst(path, HistorySource::Aider),
            (std::vector<MessagePair>{{messages[0].messageId, messages[0].text}}));
}

TEST(AiderReaderTest, AReplyStillBeingWrittenIsNeitherCutNorLost) {
  const std::string path = scratch("growing.md");
  const AiderReader reader;
  put(path, "#### 2026-05-03 08:00:00\n> explain\n\n#### aider response\nThe first line is still being wri");
  TailOffset offset = TailOffset::byte(0);
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  const TailOffset stopped = offset;
  EXPECT_LT(stopped.intValue(), static_cast<std::int64_t>(test_support::readFile(path).size()));

  add(path, "tten.\nAnd a second line.\n");
  EXPECT_EQ(textsOf(readOn(reader, path, offset)),
            (std::vector<std::string>{"The first line is still being written.\nAnd a second line."}));

  // A reply cut right after a line feed: what follows is narrated too.
  add(path, "#### 2026-05-03 08:01:00\n> more\n\n#### aider response\nPart one.\n");
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Part one."}));
  add(path, "Part two.\n");
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Part two."}));
}

TEST(AiderReaderTest, AidersOwnShapeWaitsForTheEndOfAReply) {
  const std::string path = scratch("own.md");
  const AiderReader reader;
  put(path, "\n# aider chat started at 2026-05-05 10:00:00\n\n#### fix the loop  \n\nI changed the");
  TailOffset offset = TailOffset::byte(0);
  EXPECT_TRUE(readOn(reader, path, offset).empty());

  // Complete, but the file is still being written to: held back.
  add(path, " loop bound.\n\n");
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  // Quiet for longer than the settle time: taken.
  setMtimeMs(path, nowMs() - 2 * AiderReader::kSettleMs);
  auto messages = readOn(reader, path, offset);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "I changed the loop bound.");
  EXPECT_EQ(messages[0].messageId, md5Prefix16("fix the loopI changed the loop bound."));

  // A reply followed by Aider's notes is finished at once.
  add(path, "#### and the test  \n\nThe test now covers it.\n\n> Applied edit to test_loop.py  \n");
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"The test now covers it."}));
  EXPECT_EQ(offset, TailOffset::byte(test_support::readFile(path).size()));
}

TEST(AiderReaderTest, AidersOwnHistoryGivesItsRepliesOnBothRoads) {
  const std::string path = fixture("aider/chat-history-aider-own.md");
  const AiderReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  ASSERT_EQ(forward.size(), 3u);
  EXPECT_EQ(forward[0].second.rfind("I'll add the flag to the argument parser", 0), 0u);
  EXPECT_NE(forward[0].second.find(">>>>>>> REPLACE"), std::string::npos);  // the edit block is part of the reply
  EXPECT_EQ(forward[1].second, "It sleeps for ten seconds in `test_retry`; mock `time.sleep` there instead.");
  EXPECT_EQ(forward[1].first, md5Prefix16("it takes ten seconds" + forward[1].second));
  EXPECT_EQ(forward[2].second, "You're welcome.");
  EXPECT_EQ(forward, selftest::pagerMessagesOldestFirst(path, HistorySource::Aider));
}

TEST(AiderReaderTest, BytesThatAreNotUtf8NeverStopTheReader) {
  const std::string path = scratch("bytes.md");
  const AiderReader reader;
  put(path, "#### 2026-05-03 08:00:00\n> caf\xe9 \xff\n\n#### aider response\nStill read: \xc3(.\n"
            "#### 2026-05-03 08:01:00\n> next\n\n#### aider response\nAnd the next one.\n");
  TailOffset offset = TailOffset::byte(0);
  const auto texts = textsOf(readOn(reader, path, offset));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Still read: \xef\xbf\xbd(.");
  EXPECT_EQ(texts[1], "And the next one.");
}

// An attached session: the user's next prompt and Aider's answer (ended by
// its empty line) are written, and then nothing, as after a session's last
// answer. The first read comes before the file has been quiet long enough to
// take the answer; it is heard all the same, once, without a further write.
// The tailer's own poll never comes here: the read after the quiet does it.
// The answer comes in one write, or in two (the prompt, then the answer).
TEST(AiderTailer, AnAnswerNothingFollowsIsHeardWithoutAFurtherWrite) {
  const std::string before = "# aider chat started at 2026-05-05 10:00:00\n\n#### fix the loop  \n\n"
                             "I changed the loop bound.\n\n> Applied edit to loop.py  \n\n";
  const std::string prompt = "#### and now the test  \n\n";
  const std::string answer = "The test now covers the loop bound.\n\n";
  for (const bool oneWrite : {true, false}) {
    SCOPED_TRACE(oneWrite ? "prompt and answer in one write" : "the answer written after the prompt");
    const std::string path = scratch("attached.md");
    put(path, before);
    setMtimeMs(path, nowMs() - 10 * AiderReader::kSettleMs);
    std::vector<std::string> heard;
    auto tailer = SessionTailer::make(test_support::tailReadPool(), std::make_shared<AiderReader>(), "a",
                                      std::nullopt, [path] { return path; },
                                      [&](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); },
                                      {}, 3600.0);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    if (oneWrite) {
      add(path, prompt + answer);
    } else {
      add(path, prompt);
      tailer->tickNow();
      add(path, answer);
    }
    tailer->tickNow();  // at once: the answer may still grow
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !heard.empty(); })) << "the answer was never read again";
    tailer->tickNow();  // read again: nothing more
    EXPECT_EQ(heard, (std::vector<std::string>{"The test now covers the loop bound."}));
    EXPECT_EQ(tailer->offset(), TailOffset::byte(static_cast<std::int64_t>(test_support::readFile(path).size())));
    tailer->stop();
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace murla::transcripts
