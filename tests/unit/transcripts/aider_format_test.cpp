// Aider's chat history as Aider writes it: notes of several lines (only the
// first quoted, the last ending in two blanks) are never narrated, and a
// "#### " heading inside a reply (no two blanks, unlike a prompt line) stays
// part of the reply. Read whole, read in pieces as it is written, and paged
// backwards, the replies are the same.
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/aider.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

const std::string kReplyWithHeadings =
    "Here is the plan.\n"
    "\n"
    "#### Step one\n"
    "Read the config.\n"
    "\n"
    "#### Step two\n"
    "Write the tests.";

// One session: a note of three lines after the prompt, a reply with "#### "
// headings of its own, then a note of two lines and a single-line note.
const std::string kHistory =
    "\n# aider chat started at 2026-05-05 10:00:00\n\n"
    "> Aider v0.86.1  \n"
    "#### plan the work  \n"
    "\n"
    "> Repo-map can't include /src/big.bin\n"
    "Has it been deleted from the file system but not from git?\n"
    "Skipping it for now.  \n"
    "\n" +
    kReplyWithHeadings +
    "\n\n"
    "> Tokens: 2.1k sent, 180 received.\n"
    "Cost: $0.01 message, $0.01 session.  \n"
    "> Applied edit to plan.md  \n"
    "\n"
    "#### thanks  \n"
    "\n"
    "> Reply quoted in markdown.\n"
    "\n"
    "You're welcome.\n"
    "\n";

std::vector<std::string> pairTexts(const std::vector<selftest::MessagePair>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.second);
  return texts;
}

// The replies read when the history grows by `writes`, one read after each.
std::vector<std::string> heardWrittenPieceByPiece(const std::string& path, const std::vector<std::string>& writes) {
  const AiderReader reader;
  TailOffset offset = TailOffset::byte(0);
  std::vector<std::string> heard;
  std::string whole;
  for (const auto& w : writes) {
    whole += w;
    test_support::writeFile(path, whole);
    const auto read = reader.readSince(path, offset);
    offset = offset.advanced(read.newOffset);
    for (const auto& record : read.records)
      if (auto m = reader.parser().parse(record)) heard.push_back(m->text);
  }
  return heard;
}

// A history file holding `bytes`, quiet for a long while, so that its last
// reply counts as finished.
std::string quietHistory(const std::string& folder, const std::string& bytes) {
  const std::string path = test_support::freshFolder(folder) + "/.aider.chat.history.md";
  test_support::writeFile(path, bytes);
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return path;
}

TEST(AiderFormat, NotesOfSeveralLinesAreNotRepliesAndHeadingsStayInTheReply) {
  const std::string path = quietHistory("aider-format", kHistory);
  const AiderReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  EXPECT_EQ(pairTexts(forward),
            (std::vector<std::string>{kReplyWithHeadings, "> Reply quoted in markdown.\n\nYou're welcome."}));
  ASSERT_FALSE(forward.empty());
  EXPECT_EQ(forward[0].first, md5Prefix16("plan the work" + kReplyWithHeadings));
  EXPECT_EQ(forward, selftest::pagerMessagesOldestFirst(path, HistorySource::Aider));
}

TEST(AiderFormat, WrittenPieceByPieceTheRepliesAreTheSame) {
  // Aider writes each prompt, note and reply with one write; a read may fall
  // between any two of them, including at a heading inside a reply.
  const std::string path = test_support::freshFolder("aider-format-live") + "/.aider.chat.history.md";
  const std::vector<std::string> writes = {
      "\n# aider chat started at 2026-05-05 10:00:00\n\n",
      "#### plan the work  \n",
      "\n> Repo-map can't include /src/big.bin\nHas it been deleted?\nSkipping it for now.  \n",
      "\nHere is the plan.\n\n",
      "#### Step one\nRead the config.\n\n",
      "#### Step two\nWrite the tests.\n\n",
      "> Tokens: 2.1k sent, 180 received.\nCost: $0.01 message.  \n",
  };
  EXPECT_EQ(heardWrittenPieceByPiece(path, writes), std::vector<std::string>{kReplyWithHeadings});
}

TEST(AiderFormat, TheTimeStampShapeKeepsReplyHeadingsToo) {
  const std::string path = test_support::freshFolder("aider-format-stamped") + "/history.md";
  test_support::writeFile(path,
                          "#### 2026-05-03 08:00:00\n> plan it\n\n#### aider response\n" + kReplyWithHeadings + "\n");
  const AiderReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_EQ(forward[0].second, kReplyWithHeadings);
  EXPECT_EQ(forward[0].first, md5Prefix16("2026-05-03 08:00:00" + kReplyWithHeadings));
}

// A history where an edit failed: Aider reports it in a note of many lines
// that quotes the edit block (">>>>>>> REPLACE" among them) and the file's
// own lines, then the model answers again. The report is Aider's, not a
// reply: read whole, written as Aider writes it, or paged backwards.
TEST(AiderFormat, AFailedEditReportIsNotAReply) {
  const std::string history = test_support::readFile(
      std::string(MURLA_SOURCE_DIR) + "/tasks/fixtures/harness/aider/chat-history-failed-edit.md");
  ASSERT_NE(history.find("> # 1 SEARCH/REPLACE block failed to match!\n"), std::string::npos);
  const std::string path = quietHistory("aider-failed-edit", history);
  const AiderReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  const auto texts = pairTexts(forward);
  ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind("I'll change `greet()` to take the name.", 0), 0u);
  EXPECT_EQ(texts[1].rfind("The function has a return annotation and a docstring", 0), 0u);
  EXPECT_EQ(texts[2], "You're welcome.");
  for (const auto& text : texts) EXPECT_EQ(text.find("failed to match"), std::string::npos) << text;
  EXPECT_EQ(forward, selftest::pagerMessagesOldestFirst(path, HistorySource::Aider));

  // Each of Aider's writes (a note, a prompt, a reply) lands on its own and
  // is read before the next.
  std::vector<std::string> writes;
  for (std::size_t at = 0; at < history.size();) {
    std::size_t next = at;
    do {
      next = history.find('\n', next);
      next = next == std::string::npos ? history.size() : next + 1;
    } while (next < history.size() && history.compare(next, 2, "> ") != 0 &&
             history.compare(next, 5, "#### ") != 0);
    writes.push_back(history.substr(at, next - at));
    at = next;
  }
  const std::string live = test_support::freshFolder("aider-failed-edit-live") + "/.aider.chat.history.md";
  EXPECT_EQ(heardWrittenPieceByPiece(live, writes), texts);
}

}  // namespace
}  // namespace murla::transcripts
