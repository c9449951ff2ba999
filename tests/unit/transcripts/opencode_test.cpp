// OpenCode files written within the cursor's millisecond, caught
// half-written, or named by ids that are not plain names; messages complete
// before their text part can be read.
#include "core/json.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/opencode.h"
#include "transcripts/resume_point.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/reader_test_support.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>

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


// A session's storage as OpenCode keeps it, followed by a tailer the way the
// service follows it (tickNow() stands for the poll).
struct OpenCodeSession {
  std::string storage = test_support::freshFolder("oc-replies");
  std::string folder = storage + "/message/ses_t";
  std::vector<std::string> heard;
  std::shared_ptr<SessionTailer> tailer;

  OpenCodeSession() {
    ::mkdir((storage + "/message").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((storage + "/part").c_str(), 0700);
    follow(std::nullopt);
  }
  // A new tailer in the old one's place, from `from` (a run after a restart).
  void follow(std::optional<TailOffset> from) {
    if (tailer) tailer->stop();
    tailer = SessionTailer::make(test_support::tailReadPool(), std::make_shared<OpenCodeReader>(), "ses_t", from,
                                 [f = folder] { return f; },
                                 [this](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); },
                                 {}, 3600.0);
  }
  ~OpenCodeSession() { tailer->stop(); }

  std::string partPath(const std::string& msg, const std::string& part) const {
    return storage + "/part/" + msg + "/" + part + ".json";
  }
  // Written in place, as a part is written while its text streams.
  void part(const std::string& msg, const std::string& part, const std::string& bytes) const {
    ::mkdir((storage + "/part/" + msg).c_str(), 0700);
    put(partPath(msg, part), bytes);
  }
  void textPart(const std::string& msg, const std::string& part, const std::string& text) const {
    this->part(msg, part,
               R"({"id":")" + part + R"(","messageID":")" + msg + R"(","type":"text","text":")" + text + R"("})");
  }
  void completeRecord(const std::string& msg) const {
    put(folder + "/" + msg + ".json", R"({"id":")" + msg +
                                          R"(","role":"assistant","sessionID":"ses_t","time":{"created":1,"completed":2}})");
  }
};

// A complete message whose text part is not readable when the message is
// read: each order the two files can land in is heard once, with its whole
// text, never without it.
TEST(OpenCodeRepliesTest, AReplyIsHeardOnceWhateverOrderItsFilesLandIn) {
  const std::string whole = "The parser is fixed.";
  const std::string texts[] = {whole};
  using Step = std::function<void(OpenCodeSession&)>;
  const Step record = [](OpenCodeSession& s) { s.completeRecord("msg_r1"); };
  const Step wholePart = [&](OpenCodeSession& s) { s.textPart("msg_r1", "prt_r1", whole); };
  const Step emptyPart = [](OpenCodeSession& s) { s.part("msg_r1", "prt_r1", ""); };
  const Step halfPart = [](OpenCodeSession& s) {
    s.part("msg_r1", "prt_r1", R"({"id":"prt_r1","messageID":"msg_r1","type":"text","text":"The pars)");
  };
  const Step noTextYet = [](OpenCodeSession& s) { s.textPart("msg_r1", "prt_r1", ""); };
  const struct {
    const char* order;
    std::vector<Step> before;  // written before the first read
    std::vector<Step> after;   // written after it
  } cases[] = {
      {"part before record", {wholePart, record}, {}},
      {"record before part", {record}, {wholePart}},
      {"part empty, then whole", {emptyPart, record}, {wholePart}},
      {"part half-written, then whole", {halfPart, record}, {wholePart}},
      {"part begun with no text yet, then written in place", {noTextYet, record}, {wholePart}},
      {"part whole, cut as it is written again in place, then whole",
       {wholePart, emptyPart, record},
       {halfPart, wholePart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    OpenCodeSession s;
    ASSERT_TRUE(test_support::startPlaced(*s.tailer));
    for (const auto& step : c.before) step(s);
    s.tailer->tickNow();
    if (!c.after.empty()) {
      EXPECT_TRUE(s.heard.empty()) << "heard before its text was whole: " << s.heard.front();
      for (const auto& step : c.after) {
        step(s);
        s.tailer->tickNow();
      }
    }
    s.tailer->tickNow();
    EXPECT_EQ(s.heard, std::vector<std::string>(std::begin(texts), std::end(texts)));
  }
}

// A message with two text parts, the second still being written when the
// message is read: heard once both read, with both.
TEST(OpenCodeRepliesTest, AReplyWaitsForEachOfItsTextParts) {
  OpenCodeSession s;
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.textPart("msg_r1", "prt_r1a", "First half.");
  s.part("msg_r1", "prt_r1b", R"({"id":"prt_r1b","type":"text","te)");
  s.completeRecord("msg_r1");
  s.tailer->tickNow();
  EXPECT_TRUE(s.heard.empty());
  s.textPart("msg_r1", "prt_r1b", "Second half.");
  s.tailer->tickNow();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"First half.\nSecond half."}));
}

// While one reply waits for its text, the replies after it are heard; it is
// heard once its text is there, once.
TEST(OpenCodeRepliesTest, LaterRepliesAreHeardWhileOneWaitsForItsText) {
  OpenCodeSession s;
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.completeRecord("msg_r1");
  s.tailer->tickNow();
  s.textPart("msg_r2", "prt_r2", "The second reply.");
  s.completeRecord("msg_r2");
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"The second reply."}));
  s.textPart("msg_r1", "prt_r1", "The first reply, late.");
  s.tailer->tickNow();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"The second reply.", "The first reply, late."}));
}

// A complete message whose parts all read and hold no text (tool calls
// only) is held only for a while after its last change: one changed long
// ago is let go at once, a fresh one is held.
TEST(OpenCodeRepliesTest, AMessageWithoutTextIsLetGoAWhileAfterItsLastChange) {
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old ? "changed a minute ago" : "changed just now");
    OpenCodeSession s;
    ASSERT_TRUE(test_support::startPlaced(*s.tailer));
    s.part("msg_t1", "prt_t1", R"({"id":"prt_t1","type":"tool","tool":"bash","state":{"status":"completed"}})");
    s.completeRecord("msg_t1");
    if (old) {
      const std::int64_t then = nowMs() - 60000;
      setMtimeMs(s.partPath("msg_t1", "prt_t1"), then);
      setMtimeMs(s.folder + "/msg_t1.json", then);
    }
    s.tailer->tickNow();
    const auto& held = s.tailer->offset().held();
    EXPECT_EQ(held && !held->empty(), !old);
    EXPECT_TRUE(s.heard.empty());
  }
}

// A reply still waiting for its text when the service stops is held by the
// stored resume point too: the next run hears it once its text is there.
TEST(OpenCodeRepliesTest, AReplyWaitingForItsTextAtAStopIsHeardAfterTheRestart) {
  OpenCodeSession s;
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.completeRecord("msg_r1");
  s.tailer->tickNow();
  ResumePoint point;
  point.from = s.tailer->offset();
  const auto stored = ResumePoint::fromJson(*json::parse(*json::compact(point.toJson())));
  ASSERT_TRUE(stored);
  s.follow(stored->from);
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.textPart("msg_r1", "prt_r1", "Heard after the restart.");
  s.tailer->tickNow();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"Heard after the restart."}));
}

}  // namespace
}  // namespace murla::transcripts
