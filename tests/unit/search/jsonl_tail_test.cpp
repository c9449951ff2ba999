#include "search/jsonl_tail.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  const JsonlHead head = JsonlTail::readHead(path, {.patterns = patterns});
  EXPECT_EQ(head.bytes, a + b);
  EXPECT_EQ(head.skipped, static_cast<std::int64_t>(meta.size() + middle.size()));
  EXPECT_EQ(head.skippedMatches, std::vector<std::int64_t>{1});  // the middle record's own turn

  // A record exactly as long as the head is kept; one byte more is not.
  const std::string exact = std::string(JsonlTail::headBytes, 'e');
  put(path, exact + "\n" + a);
  EXPECT_EQ(JsonlTail::readHead(path).bytes, exact);
  put(path, exact + "e\n" + a);
  EXPECT_EQ(JsonlTail::readHead(path).bytes, a);

  // Reading ends after the scan limit: an over-long record that runs past
  // it leaves an empty head, and its bytes read count as left out.
  put(path, std::string(200'000, 'z') + "\n" + a);
  const JsonlHead cut = JsonlTail::readHead(path, {.scanBytes = 100'000});
  EXPECT_EQ(cut.bytes, "");
  EXPECT_EQ(cut.skipped, 100'000);
  ::unlink(path.c_str());
}

// A record of `size` bytes, its line feed included, of one kind.
std::string record(const std::string& kind, std::size_t size) {
  std::string r = R"({"kind":")" + kind + R"(","text":")";
  r += std::string(size - r.size() - 3, 'x');
  return r + "\"}\n";
}

std::string kindOf(std::string_view record) {
  const auto at = record.find(R"("kind":")") + 8;
  return std::string(record.substr(at, record.find('"', at) - at));
}

// With a visitor: the leading records it calls lead-in stay out of the
// head, and while it asks for more the reading goes on past the head's size
// with whole records kept, until it has what it looks for; records after
// that are not read.
TEST(JsonlTailTest, AVisitorKeepsTheLeadInOutAndReadsOnWhileItAsks) {
  const std::string path = scratch("readhead-visit");
  const std::string setup1 = record("setup", 22'000), setup2 = record("setup", 25'000);
  const std::string turn1 = record("turn", 20'000), turn2 = record("turn", 20'000);
  const std::string wanted = record("wanted", 300), after = record("turn", 300);
  put(path, setup1 + setup2 + turn1 + turn2 + wanted + after);
  static constexpr std::string_view patterns[] = {R"("kind":"turn")"};

  std::vector<std::string> shown;
  bool found = false;
  const JsonlHead head = JsonlTail::readHead(path, {.patterns = patterns, .visit = [&](std::string_view r) {
                                               shown.push_back(kindOf(r));
                                               found = found || kindOf(r) == "wanted";
                                               return HeadVerdict{kindOf(r) == "setup", found, !found};
                                             }});
  EXPECT_EQ(shown, (std::vector<std::string>{"setup", "setup", "turn", "turn", "wanted"}));
  EXPECT_EQ(head.leadIn, static_cast<std::int64_t>(setup1.size() + setup2.size()));
  EXPECT_EQ(head.bytes, turn1 + turn2 + wanted);
  EXPECT_EQ(head.skipped, 0);

  // A visitor that has enough at the first turn: no record is shown after
  // it, and the head is cut at its size as without a visitor.
  shown.clear();
  const JsonlHead early = JsonlTail::readHead(path, {.patterns = patterns, .visit = [&](std::string_view r) {
                                                shown.push_back(kindOf(r));
                                                return HeadVerdict{kindOf(r) == "setup", kindOf(r) != "setup", false};
                                              }});
  EXPECT_EQ(shown, (std::vector<std::string>{"setup", "setup", "turn"}));
  EXPECT_EQ(early.leadIn, head.leadIn);
  EXPECT_EQ(early.bytes, (turn1 + turn2 + wanted).substr(0, JsonlTail::headBytes));

  // A record longer than a visitor is shown is left out unseen.
  const std::string huge = record("turn", static_cast<std::size_t>(JsonlTail::headRecordBytes) + 1000);
  put(path, huge + wanted);
  shown.clear();
  const JsonlHead past = JsonlTail::readHead(path, {.patterns = patterns, .visit = [&](std::string_view r) {
                                               shown.push_back(kindOf(r));
                                               return HeadVerdict{false, false, true};
                                             }});
  EXPECT_EQ(shown, (std::vector<std::string>{"wanted"}));
  EXPECT_EQ(past.skipped, static_cast<std::int64_t>(huge.size()));
  EXPECT_EQ(past.skippedMatches, std::vector<std::int64_t>{1});
  EXPECT_EQ(past.bytes, wanted);
  ::unlink(path.c_str());
}

// Without a visitor the head is the records' first bytes: a record the scan
// limit cuts is kept only as far as it reaches the head's end, never as a
// piece that ends the head short of it.
TEST(JsonlTailTest, ARecordTheScanLimitCutsIsKeptOnlyToTheHeadsEnd) {
  const std::string path = scratch("readhead-scan-cut");
  const std::string first = record("turn", 20'000), reaching = record("turn", 30'000);
  put(path, first + reaching);
  EXPECT_EQ(JsonlTail::readHead(path, {.scanBytes = 40'000}).bytes, (first + reaching).substr(0, JsonlTail::headBytes));

  const std::string over = record("setup", 34'000), after = record("turn", 10'000);
  put(path, over + after);
  const JsonlHead head = JsonlTail::readHead(path, {.scanBytes = 40'000});
  EXPECT_EQ(head.bytes.size(), 0u);  // not the 6,000 bytes read of `after`
  EXPECT_EQ(head.skipped, static_cast<std::int64_t>(over.size()));
  ::unlink(path.c_str());
}

// A visitor that never finds what it asks for still stops at the scan
// limit: the reading is bounded whatever the file holds, and the head it
// gives holds whole records only.
TEST(JsonlTailTest, AVisitorThatAlwaysAsksStopsAtTheScanLimit) {
  const std::string path = scratch("readhead-bounded");
  const std::string setup = record("setup", 25'000), turn = record("turn", 20'000);
  std::string bytes = setup + setup;
  while (bytes.size() < 3 * static_cast<std::size_t>(JsonlTail::headScanBytes)) bytes += turn;
  put(path, bytes);
  std::int64_t shownBytes = 0;
  const JsonlHead head = JsonlTail::readHead(path, {.visit = [&](std::string_view r) {
                                               shownBytes += static_cast<std::int64_t>(r.size());
                                               return HeadVerdict{kindOf(r) == "setup", false, true};
                                             }});
  EXPECT_LE(shownBytes, JsonlTail::headScanBytes);
  EXPECT_GT(shownBytes, JsonlTail::headScanBytes - 2 * static_cast<std::int64_t>(turn.size()));
  EXPECT_EQ(head.leadIn, static_cast<std::int64_t>(2 * setup.size()));
  EXPECT_LE(static_cast<std::int64_t>(head.bytes.size()) + head.leadIn, JsonlTail::headScanBytes);
  // Read past the head's size, the records come whole: the one the scan
  // limit cuts (here 18,576 of its 20,000 bytes read) is left out.
  const std::size_t wholeTurns = (JsonlTail::headScanBytes - 2 * setup.size()) / turn.size();
  std::string expected;
  for (std::size_t i = 0; i < wholeTurns; ++i) expected += turn;
  EXPECT_EQ(head.bytes.size(), expected.size());
  EXPECT_TRUE(head.bytes == expected) << "the head ends in: " << head.bytes.substr(head.bytes.size() - std::min<std::size_t>(40, head.bytes.size()));
  ::unlink(path.c_str());
}

// A FIFO named like a transcript is never opened, neither for its head nor
// for its tail: what stands at the path is asked first (opening a FIFO or a
// device can wait, or have effects of its own). The watch sees every open.
TEST(JsonlTailTest, AFifoIsNeverOpened) {
  const std::string path = scratch("fifo") + ".jsonl";
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);

  const JsonlHead head = JsonlTail::readHead(path);
  EXPECT_TRUE(head.bytes.empty());
  EXPECT_FALSE(JsonlTail::readTail(path, JsonlTail::tailBytes));

  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  EXPECT_LT(got, 0) << "the FIFO was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::search
