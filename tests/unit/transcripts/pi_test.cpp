// Pi sessions in both of Pi's formats: entries that carry their own ids, and
// the first format's, which carry none and are named by a digest of their
// text and time, the same on every read and on both roads, so that replies
// appended to such a session are narrated once each.
#include "platform/dispatch.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/pi.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

using namespace reader_test;

constexpr double kWait = 60.0;

void appendOnce(const std::string& path, const std::string& bytes) {
  // One write() per record, as Pi appends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// An assistant entry of the first format: no "id", no "parentId".
std::string firstFormatReply(int n, const std::string& text) {
  return R"({"type":"message","timestamp":"2025-09-02T15:00:)" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
         R"(.000Z","message":{"role":"assistant","content":[{"type":"text","text":")" + text +
         R"("}],"stopReason":"stop","timestamp":1756825200000}})" + "\n";
}

TEST(PiTranscript, FirstFormatRepliesGetStableIdsOnBothRoads) {
  const std::string path = fixture("pi/transcript-v1.jsonl");
  const PiReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  std::vector<std::string> texts;
  std::set<std::string> ids;
  for (const auto& [id, text] : forward) {
    texts.push_back(text);
    ids.insert(id);
    EXPECT_EQ(id.size(), 16u) << text;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Let me look at how the renderer handles resize events.",
                       "The resize handler clears the whole screen before it draws again, so every resize shows an "
                       "empty frame.\nDrawing over the old frame and clearing only what is left fixes it.",
                       "Done.", "Done."}));
  // Two equal replies at different times are two messages.
  EXPECT_EQ(ids.size(), forward.size());
  EXPECT_EQ(forward, selftest::pagerMessagesOldestFirst(path, HistorySource::Pi));
  EXPECT_EQ(forward, selftest::parsedMessages(reader, path));
}

TEST(PiTranscript, AnEntrysOwnIdIsKept) {
  const auto own = PiParser::parseObject(Json::parse(
      R"({"type":"message","id":"deadbeef","parentId":null,"timestamp":"2026-06-04T07:20:00.000Z",)"
      R"("message":{"role":"assistant","content":[{"type":"text","text":"Late reply."}]}})"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->messageId, "deadbeef");
  const auto none = PiParser::parseObject(Json::parse(firstFormatReply(7, "Late reply.")));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->messageId, md5Prefix16("Late reply.2025-09-02T15:00:07.000Z"));
}

// What was live-tested against Pi's own sessions: replies appended to a
// first-format session after the attach, each one heard once.
TEST(PiTranscript, RepliesAppendedToAFirstFormatSessionAreEachDeliveredOnce) {
  const std::string path = scratchJsonl("pi-v1-live");
  put(path, test_support::readFile(fixture("pi/transcript-v1.jsonl")));
  std::vector<std::string> texts;
  std::vector<std::string> ids;
  auto tailer = SessionTailer::make(test_support::tailReadPool(),
      std::make_shared<PiReader>(), "pi-v1", std::nullopt, [path] { return path; },
      [&](const std::string&, const HistoryMessage& m) {
        texts.push_back(m.text);
        ids.push_back(m.messageId);
      },
      {}, 0.05);
  tailer->start();
  std::vector<std::string> sent;
  for (int n = 1; n <= 14; ++n) {
    sent.push_back("Reply number " + std::to_string(n) + " is here.");
    appendOnce(path, firstFormatReply(n, sent.back()));
  }
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return texts.size() >= sent.size(); })) << texts.size();
  tailer->tickNow();
  tailer->stop();
  EXPECT_EQ(texts, sent);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), sent.size());
}

}  // namespace
}  // namespace murla::transcripts
