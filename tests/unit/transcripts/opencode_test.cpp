// OpenCode files written within the cursor's millisecond, caught
// half-written, or named by ids that are not plain names.
#include "core/json.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/opencode.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

namespace murla::transcripts {
namespace {

using namespace reader_test;

// OpenCode

TEST(OpenCodeReaderTest, AFileWrittenInTheCursorsMillisecondIsStillRead) {
  const std::string folder = scratch("oc-same-ms");
  ::mkdir(folder.c_str(), 0700);
  const OpenCodeReader reader;
  selftest::writeMsg(json::parse(R"({"id":"a1","role":"assistant","content":"First."})").value(), "a1.json", 5000, folder);
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_EQ(textsOf(readOn(reader, folder, offset)), (std::vector<std::string>{"First."}));
  EXPECT_EQ(offset, TailOffset::unixMs(5000));

  selftest::writeMsg(json::parse(R"({"id":"a2","role":"assistant","content":"Same millisecond."})").value(), "a2.json",
                     5000, folder);
  EXPECT_EQ(textsOf(readOn(reader, folder, offset)), (std::vector<std::string>{"Same millisecond."}));
  EXPECT_TRUE(readOn(reader, folder, offset).empty());
  EXPECT_EQ(offset, TailOffset::unixMs(5000));

  // A cursor restored from a plain number knows no names: its millisecond
  // counts as read.
  TailOffset restored = TailOffset::unixMs(5000);
  EXPECT_TRUE(readOn(reader, folder, restored).empty());
}

TEST(OpenCodeReaderTest, AFileCaughtHalfWrittenIsReadOnceComplete) {
  const std::string folder = scratch("oc-half");
  ::mkdir(folder.c_str(), 0700);
  const OpenCodeReader reader;
  const std::int64_t now = nowMs();
  put(folder + "/m1.json", R"({"id":"m1","role":"assist)");
  setMtimeMs(folder + "/m1.json", now);
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_TRUE(readOn(reader, folder, offset).empty());
  put(folder + "/m1.json", R"({"id":"m1","role":"assistant","content":"Whole now."})");
  setMtimeMs(folder + "/m1.json", now);  // the writer finished within the same millisecond
  EXPECT_EQ(textsOf(readOn(reader, folder, offset)), (std::vector<std::string>{"Whole now."}));
}

TEST(OpenCodeReaderTest, MessagesWithTheirTextInPartFilesAreReadWhenComplete) {
  const std::string folder = fixture("opencode/storage/message/ses_fixture");
  const OpenCodeReader reader;
  TailOffset offset = TailOffset::unixMs(0);
  const auto messages = readOn(reader, folder, offset);
  ASSERT_EQ(messages.size(), 1u);  // the user's message and the unfinished one give nothing
  EXPECT_EQ(messages[0].messageId, "msg_a002");
  EXPECT_EQ(messages[0].text, "I added GET /health, which answers 200 with the build id.\nThe route is covered by a new test.");
}

TEST(OpenCodeReaderTest, AnIdThatIsNotAPlainNameNeverLeavesTheStorage) {
  const std::string storage = scratch("oc-storage");
  const std::string folder = storage + "/message/ses_x";
  ::mkdir(storage.c_str(), 0700);
  ::mkdir((storage + "/message").c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  ::mkdir((storage + "/part").c_str(), 0700);
  ::mkdir((storage + "/secret").c_str(), 0700);
  put(storage + "/secret/p.json", R"({"type":"text","text":"must not be read"})");
  put(folder + "/m.json", R"({"id":"../secret","role":"assistant","time":{"created":1,"completed":2}})");
  const OpenCodeReader reader;
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_TRUE(readOn(reader, folder, offset).empty());
}

}  // namespace
}  // namespace murla::transcripts
