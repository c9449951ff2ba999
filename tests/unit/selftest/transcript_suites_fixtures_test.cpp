// The transcript suites' fixture writers and projections.
#include "core/json.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/claude_code.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace murla::selftest {
namespace {

using test_support::readFile;

// Gives each call a fresh folder: the process id keeps parallel runs apart and the counter keeps
// calls apart, so the first call ends in "-1" and the next in "-2". The tests rely on this to
// start without leftover files, such as a t.jsonl that would spoil the -1 size check.
std::string scratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  static int counter = 0;
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/fixtures-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++counter);
  ::mkdir(dir.c_str(), 0700);
  return dir;
}


// Whole seconds times 1000 plus the nanoseconds cut to milliseconds. Nanoseconds count forward
// even before 1970, so -2500 ms is held as -3 s and 500000000 ns, and -3000 + 500 gives -2500
// back. A failed stat gives -1.
std::int64_t mtimeMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

TEST(TranscriptFixtures, AppendCreatesThenExtendsByteForByte) {
  const TranscriptFile file(scratchDir() + "/t.jsonl");
  // Constructing the object creates no file: -1 stands for a missing file, as opposed to 0 for an
  // empty one.
  EXPECT_EQ(file.fileSize(), -1);
  file.append("{\"a\":");
  // The first append stopped in the middle of an object, so a newline added by append itself would
  // show up in the text read back.
  file.append("1}\ncaf\xC3\xA9\n");
  EXPECT_EQ(readFile(file.path()), "{\"a\":1}\ncaf\xC3\xA9\n");
  // Bytes, not characters: 8 for the first line with its newline, then 3 for "caf", 2 for the
  // accented letter and 1 for the last newline.
  EXPECT_EQ(file.fileSize(), 14);
  file.writeWhole("");
  EXPECT_EQ(file.fileSize(), 0);
  EXPECT_EQ(file.urlProvider()(), file.path());
  file.remove();
  EXPECT_EQ(file.fileSize(), -1);
}

TEST(TranscriptFixtures, DocumentsAreCompactWithSortedKeys) {
  const std::string dir = scratchDir();
  // No messages still gives the "messages" key, with an empty array, and the session id falls back
  // to "wd-session".
  writeDoc({}, dir + "/doc.json");
  EXPECT_EQ(readFile(dir + "/doc.json"), R"({"messages":[],"sessionId":"wd-session"})");
  // The keys are given out of order at both levels, role before content and z before a, so the
  // expected text proves sorting inside nested objects too.
  const Json message = {{"role", "assistant"}, {"id", "x"}, {"content", {{"z", 1}, {"a", 2}}}};
  writeArr({message, message}, dir + "/arr.json");
  EXPECT_EQ(readFile(dir + "/arr.json"),
            R"([{"content":{"a":2,"z":1},"id":"x","role":"assistant"},{"content":{"a":2,"z":1},"id":"x","role":"assistant"}])");
  writeMsg(message, "005.json", 1500, dir);
  EXPECT_EQ(mtimeMs(dir + "/005.json"), 1500);
  // A time before 1970 must survive the write, fraction included.
  writeOpencode(dir, "006.json", message, clock::TimePoint(std::chrono::milliseconds(-2500)));
  EXPECT_EQ(mtimeMs(dir + "/006.json"), -2500);
}

TEST(TranscriptFixtures, Projections) {
  EXPECT_EQ(goldenEntryPair(Json{{"text", "t"}}), MessagePair("", "t"));
  // A messageId that is not a string counts as absent: 7 becomes "", not "7".
  EXPECT_EQ(goldenEntryPair(Json{{"messageId", 7}, {"text", "t"}}), MessagePair("", "t"));
  EXPECT_EQ(goldenEntryPair(Json{{"messageId", "m"}, {"text", "t"}}), MessagePair("m", "t"));

  struct PiCase {
    const char* line;
    bool expected;
  };
  // The type is compared with its case, "message" must be an object, and an array or text that is
  // no JSON gives false instead of throwing.
  for (const auto& c : std::vector<PiCase>{
           {R"({"type":"message","message":{"role":"assistant"}})", true},
           {R"({"type":"message","message":{"role":"user"}})", false},
           {R"({"type":"Message","message":{"role":"assistant"}})", false},
           {R"({"type":"message","message":"assistant"})", false},
           {R"({"type":"message"})", false},
           {R"([{"type":"message"}])", false},
           {"not json", false},
       }) {
    EXPECT_EQ(isPiAssistantLine(c.line), c.expected) << c.line;
  }
  EXPECT_TRUE(isJsonFileName(".json"));
  EXPECT_TRUE(isJsonFileName("001.json"));
  EXPECT_FALSE(isJsonFileName("001.JSON"));
  EXPECT_FALSE(isJsonFileName("001.json.bak"));

  const std::string l = transcriptLine("u-1", "Some text");
  // The id is 3 characters and occurs twice, once alone and once inside "m-u-1"; the text adds 9.
  // The other 129 are fixed, 144 in all, with no newline at the end.
  EXPECT_EQ(l.size(), 129u + 2 * 3 + 9);
  EXPECT_EQ(l.substr(l.size() - 14), "Some text\"}]}}");
  const auto parsed = transcripts::ClaudeCodeParser().parse(transcripts::TranscriptRecord::jsonl(l));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->messageId, "u-1");
  EXPECT_EQ(json::getString(*json::getObject(*json::parseObject(l), "message"), "id"), std::optional<std::string>("m-u-1"));
}

TEST(TranscriptFixtures, ParsedMessagesAndPagerAgreeOnTheFixture) {
  const char* root = MURLA_SOURCE_DIR;
  const std::string path = std::string(root) + "/tasks/fixtures/harness/claude-code/transcript.jsonl";
  const transcripts::ClaudeCodeReader reader;
  // Two ways of reading the same file must agree. The check for a non-empty list comes first
  // because two empty lists would agree as well.
  const auto forward = parsedMessages(reader, path);
  EXPECT_FALSE(forward.empty());
  EXPECT_EQ(forward, pagerMessagesOldestFirst(path, transcripts::HistorySource::ClaudeCode));
  EXPECT_TRUE(parsedMessages(reader, path + ".missing").empty());
}

}  // namespace
}  // namespace murla::selftest
