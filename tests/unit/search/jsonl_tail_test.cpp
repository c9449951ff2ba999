#include "search/jsonl_tail.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

namespace murla::search {
namespace {

using namespace transcripts::reader_test;

TEST(JsonlTailTest, ReadsOnlyTheLastBytes) {
  using search::JsonlTail;
  const std::string path = scratch("readtail");
  put(path, "");
  EXPECT_FALSE(JsonlTail::readTail(path, JsonlTail::tailBytes).has_value());
  EXPECT_FALSE(JsonlTail::readTail(path + ".missing", JsonlTail::tailBytes).has_value());
  put(path, "0123456789");
  EXPECT_EQ(JsonlTail::readTail(path, JsonlTail::tailBytes), std::optional<std::string>("0123456789"));
  EXPECT_EQ(JsonlTail::readTail(path, 3), std::optional<std::string>("789"));
  EXPECT_FALSE(JsonlTail::readTail(path, 0).has_value());
  ::unlink(path.c_str());
}

// The head is the start of the records: an ordinary file gives exactly its
// first bytes, the record that reaches the end cut there.
TEST(JsonlTailTest, HeadOfOrdinaryRecordsIsTheFilesStart) {
  const std::string path = scratch("readhead-plain");
  std::string bytes;
  for (int i = 0; i < 500; ++i) bytes += R"({"n":)" + std::to_string(i) + R"(,"text":")" + std::string(90, 'x') + "\"}\n";
  put(path, bytes);
  const JsonlHead head = JsonlTail::readHead(path);
  EXPECT_EQ(head.bytes, bytes.substr(0, JsonlTail::headBytes));
  EXPECT_EQ(head.skipped, 0);
  // Shorter than the head: all of it, a last line without its feed too.
  put(path, "{\"a\":1}\n{\"b\":2}");
  EXPECT_EQ(JsonlTail::readHead(path).bytes, "{\"a\":1}\n{\"b\":2}");
  put(path, "");
  EXPECT_EQ(JsonlTail::readHead(path).bytes, "");
  EXPECT_EQ(JsonlTail::readHead(path + ".missing").bytes, "");
  ::unlink(path.c_str());
}

// A record longer than the head is left out whole (with its patterns
// counted in its start), wherever it stands, and the records after it fill
// the head.
TEST(JsonlTailTest, OverLongRecordsAreLeftOutWhole) {
  const std::string path = scratch("readhead-long");
  const std::string meta = R"({"type":"session_meta","role":"x","instructions":")" + std::string(90'000, 'i') + "\"}\n";
  const std::string middle = R"({"type":"message","role":"user","text":")" + std::string(40'000, 'm') + "\"}\n";
  const std::string a = "{\"role\":\"user\",\"text\":\"first\"}\n";
  const std::string b = "{\"role\":\"assistant\",\"text\":\"second\"}\n";
  put(path, meta + a + middle + b);
  static constexpr std::string_view patterns[] = {R"("role":"user")"};
  const JsonlHead head = JsonlTail::readHead(path, patterns);
  EXPECT_EQ(head.bytes, a + b);
  EXPECT_EQ(head.skipped, static_cast<std::int64_t>(meta.size() + middle.size()));
  EXPECT_EQ(head.skippedMatches, 1);  // the middle record's own turn

  // A record exactly as long as the head is kept; one byte more is not.
  const std::string exact = std::string(JsonlTail::headBytes, 'e');
  put(path, exact + "\n" + a);
  EXPECT_EQ(JsonlTail::readHead(path).bytes, exact);
  put(path, exact + "e\n" + a);
  EXPECT_EQ(JsonlTail::readHead(path).bytes, a);

  // Reading ends after the scan limit: an over-long record that runs past
  // it leaves an empty head, and its bytes read count as left out.
  put(path, std::string(200'000, 'z') + "\n" + a);
  const JsonlHead cut = JsonlTail::readHead(path, {}, JsonlTail::headBytes, 100'000);
  EXPECT_EQ(cut.bytes, "");
  EXPECT_EQ(cut.skipped, 100'000);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::search
