// OpenCode files written within the cursor's millisecond, caught
// half-written, or named by ids that are not plain names; messages complete
// before their text part can be read, or with a part that never reads;
// files stamped by a clock that stepped.
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/opencode.h"
#include "transcripts/resume_point.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/reader_test_support.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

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
// service follows it (tickNow() stands for the poll). The reader reads
// `clock` when one is given, else the wall clock.
struct OpenCodeSession {
  std::string storage = test_support::freshFolder("oc-replies");
  std::string folder = storage + "/message/ses_t";
  std::vector<std::string> heard;
  std::shared_ptr<SessionTailer> tailer;
  OpenCodeReader::Clock clock;

  explicit OpenCodeSession(OpenCodeReader::Clock readerClock = nullptr) : clock(std::move(readerClock)) {
    ::mkdir((storage + "/message").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((storage + "/part").c_str(), 0700);
    follow(std::nullopt);
  }
  // A new tailer in the old one's place, from `from` (a run after a restart).
  void follow(std::optional<TailOffset> from) {
    if (tailer) tailer->stop();
    auto reader = clock ? std::make_shared<OpenCodeReader>(clock) : std::make_shared<OpenCodeReader>();
    tailer = SessionTailer::make(test_support::tailReadPool(), std::move(reader), "ses_t", from,
                                 [f = folder] { return f; },
                                 [this](const std::string&, const HistoryMessage& m) { heard.push_back(m.text); },
                                 {}, 3600.0);
  }
  // A stop: the point it leaves in the state file, as the next run reads it
  // back.
  TailOffset stop() { return stopWith(tailer->offset()); }
  // The point stored at a stop, taken when the state is stored: its time
  // judged by the clock then.
  TailOffset stopWith(const TailOffset& from) {
    tailer->stop();
    ResumePoint point;
    point.from = from;
    point.clockMs = clock ? clock() : nowMs();
    lastStored = json::compact(point.toJson()).value_or("");
    const auto stored = ResumePoint::fromJson(*json::parse(lastStored));
    EXPECT_TRUE(stored);
    return stored ? stored->from : TailOffset::unixMs(0);
  }
  std::string lastStored;  // as the state file holds it
  void restart() {
    follow(stop());
    ASSERT_TRUE(test_support::startPlaced(*tailer));
  }
  std::size_t heldCount() const {
    const auto& held = tailer->offset().held();
    return held ? held->size() : 0;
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
  static std::string completeBytes(const std::string& msg) {
    return R"({"id":")" + msg + R"(","role":"assistant","sessionID":"ses_t","time":{"created":1,"completed":2}})";
  }
  void completeRecord(const std::string& msg) const { put(folder + "/" + msg + ".json", completeBytes(msg)); }
  // A reply as the agent writes it, its text part and then its complete
  // record, both stamped `stampMs` by the clock of the moment; the record
  // lands whole (renamed into place with its stamp), so no read finds it
  // stamped otherwise.
  void reply(const std::string& msg, const std::string& text, std::int64_t stampMs) const {
    textPart(msg, "prt_" + msg, text);
    setMtimeMs(partPath(msg, "prt_" + msg), stampMs);
    const std::string record = folder + "/" + msg + ".json";
    put(record + ".tmp", completeBytes(msg));
    setMtimeMs(record + ".tmp", stampMs);
    ASSERT_EQ(::rename((record + ".tmp").c_str(), record.c_str()), 0);
  }
};

// A clock the test moves; it starts at the wall clock's time.
struct MovedClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(nowMs());
  OpenCodeReader::Clock reader() const {
    return [ms = ms] { return ms->load(); };
  }
  std::int64_t now() const { return ms->load(); }
  void set(std::int64_t to) const { ms->store(to); }
};

// The log as written so far.
std::string logText() {
  const auto& sink = Log::shared()->fileSink();
  if (!sink) return {};
  sink->flush();
  return test_support::readFile(sink->filePath());
}
// The lines of the log after its first `from` bytes that say `message`,
// each as its "input"."messageId".
std::vector<std::string> loggedIds(std::size_t from, const std::string& message) {
  std::vector<std::string> ids;
  const std::string text = logText();
  std::istringstream added(text.substr(std::min(from, text.size())));
  for (std::string line; std::getline(added, line);) {
    const auto o = json::parseObject(line);
    if (!o || json::getString(*o, "msg") != message) continue;
    const Json* input = json::getObject(*o, "input");
    ids.push_back(input ? json::getString(*input, "messageId").value_or("") : "");
  }
  return ids;
}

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

// Replies written as the agent writes them, stamped as a clock that steps
// leaves them: 30 s and an hour before a reply already read, an hour ahead
// (a clock set right afterwards), then by the clock set right. Each is heard
// once, in the order written. The point stored at a stop then has the time
// stamped an hour ahead: a reply written by the right clock while nothing
// reads is heard after the restart, the others not again.
TEST(OpenCodeRepliesTest, RepliesStampedBeforeOrAheadOfOnesReadAreHeard) {
  constexpr std::int64_t kHour = 3'600'000;
  const struct {
    const char* msg;
    std::int64_t stepMs;  // how far the clock that stamps it is off
  } replies[] = {
      {"msg_c1", 0}, {"msg_c2", -30'000}, {"msg_c3", -kHour}, {"msg_c4", kHour}, {"msg_c5", 0},
  };
  OpenCodeSession s;
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  std::vector<std::string> expected;
  for (const auto& r : replies) {
    SCOPED_TRACE(r.msg);
    const std::string text = std::string("Reply ") + r.msg + ".";
    s.reply(r.msg, text, nowMs() + r.stepMs);
    s.tailer->tickNow();
    expected.push_back(text);
    EXPECT_EQ(s.heard, expected);
  }
  const TailOffset stored = s.stop();
  s.reply("msg_c6", "Written while stopped.", nowMs());
  s.follow(stored);
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.tailer->tickNow();
  expected.push_back("Written while stopped.");
  EXPECT_EQ(s.heard, expected);
  s.reply("msg_c7", "After the restart.", nowMs());
  s.tailer->tickNow();
  expected.push_back("After the restart.");
  EXPECT_EQ(s.heard, expected);
}

// A point stored by an older run (its time and the names of its millisecond
// only) reads as it always did: what is stamped after its time is heard,
// what is stamped at or before it counts as read. From there on a reply
// stamped before that time (the clock stepped back) is heard as well.
TEST(OpenCodeRepliesTest, AnOlderStoredPointReadsByItsTimeThenByWhatItRead) {
  OpenCodeSession s;
  const std::int64_t at = nowMs() - 60'000;
  s.reply("msg_o1", "Before the point.", at - 1);
  s.reply("msg_o2", "At the point.", at);
  const auto stored = ResumePoint::fromJson(*json::parse(
      R"({"from": )" + std::to_string(at) +
      R"(, "kind": "unixMs", "names": ["msg_o2.json"], "spoken": "", "next": "", "nextChunks": 0})"));
  ASSERT_TRUE(stored);
  s.follow(stored->from);
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.reply("msg_o3", "After the point.", at + 1);
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"After the point."}));
  s.reply("msg_o4", "Stamped before the point.", at - 30'000);
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"After the point.", "Stamped before the point."}));
}

// A reply whose text parts are whole is heard at once, whatever became of
// its other parts: a part of another kind cut short by a killed write.
TEST(OpenCodeRepliesTest, AReplyWhoseTextIsWholeIsHeardWhateverBecameOfItsOtherParts) {
  const struct {
    const char* what;
    const char* bytes;
  } cut[] = {
      {"tool part cut in its state", R"({"id":"prt_x","messageID":"msg_r1","sessionID":"ses_t","type":"tool","callID":"c1","tool":"bash","state":{"status":"compl)"},
      {"tool part cut right after its type", R"({"id":"prt_x","messageID":"msg_r1","type":"tool",)"},
      {"step end cut", R"({"id":"prt_x","messageID":"msg_r1","type":"step-finish","tokens":{"input":9)"},
      {"tool part whose input names a type, cut", R"({"id":"prt_x","type":"tool","state":{"input":{"type":"text","text":"x"},"out)"},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.what);
    OpenCodeSession s;
    ASSERT_TRUE(test_support::startPlaced(*s.tailer));
    s.textPart("msg_r1", "prt_a", "The tests pass.");
    s.part("msg_r1", "prt_x", c.bytes);
    s.completeRecord("msg_r1");
    s.tailer->tickNow();
    EXPECT_EQ(s.heard, (std::vector<std::string>{"The tests pass."}));
    EXPECT_EQ(s.heldCount(), 0u);
  }
}

// A reply held by a part that never reads and may be text (one cut inside a
// text part, or before its type, or left empty by a full disk): held for
// 30 s by the reader's clock from when it was first seen held, whatever its
// files' stamps (a second or ten minutes old, an hour ahead), then let go,
// said once in the log with its id: spoken with the text that reads unless
// the cut part is a text part, else never heard. The point stored after that
// holds it no more, so a restart neither holds, says nor speaks it again.
TEST(OpenCodeRepliesTest, AReplyHeldByAPartThatNeverReadsIsLetGoAfter30sAndSaidOnce) {
  const std::string unsaid = "OpenCode reply let go unsaid: a part of it never read whole within 30 s";
  const std::string spoken = "OpenCode reply spoken without a part of it that never read whole within 30 s";
  const struct {
    const char* what;
    const char* bytes;
    bool heard;  // with the text that reads
  } cut[] = {
      {"text part cut", R"({"id":"prt_x","messageID":"msg_r1","type":"text","text":"And th)", false},
      {"part cut before its type", R"({"id":"prt_x","messageID":"msg_r1","sessionID":"ses)", true},
      {"part left empty", "", true},
  };
  const struct {
    const char* what;
    std::int64_t ms;
  } stamped[] = {{"a second ago", -1000}, {"ten minutes ago", -600'000}, {"an hour ahead", 3'600'000}};
  for (const auto& c : cut) {
    for (const auto& at : stamped) {
      SCOPED_TRACE(std::string(c.what) + ", stamped " + at.what);
      const MovedClock clock;
      OpenCodeSession s(clock.reader());
      ASSERT_TRUE(test_support::startPlaced(*s.tailer));
      s.textPart("msg_r1", "prt_a", "The whole text.");
      s.part("msg_r1", "prt_x", c.bytes);
      s.completeRecord("msg_r1");
      for (const auto& path : {s.partPath("msg_r1", "prt_a"), s.partPath("msg_r1", "prt_x"), s.folder + "/msg_r1.json"})
        setMtimeMs(path, clock.now() + at.ms);
      const std::size_t logFrom = logText().size();
      const std::vector<std::string> letGo = {"msg_r1"};
      const std::vector<std::string> heard =
          c.heard ? std::vector<std::string>{"The whole text."} : std::vector<std::string>{};

      const std::int64_t seen = clock.now();
      s.tailer->tickNow();
      EXPECT_EQ(s.heldCount(), 1u);
      clock.set(seen + 29'999);
      s.tailer->tickNow();
      EXPECT_EQ(s.heldCount(), 1u);
      EXPECT_TRUE(s.heard.empty());
      EXPECT_TRUE(loggedIds(logFrom, unsaid).empty());
      EXPECT_TRUE(loggedIds(logFrom, spoken).empty());

      clock.set(seen + 30'000);
      s.tailer->tickNow();
      EXPECT_EQ(s.heldCount(), 0u);
      EXPECT_EQ(s.heard, heard);
      EXPECT_EQ(loggedIds(logFrom, c.heard ? spoken : unsaid), letGo);
      clock.set(seen + 90'000);
      s.tailer->tickNow();
      s.restart();
      s.tailer->tickNow();
      EXPECT_EQ(s.heldCount(), 0u);
      EXPECT_EQ(loggedIds(logFrom, c.heard ? spoken : unsaid), letGo) << "said once";
      EXPECT_TRUE(loggedIds(logFrom, c.heard ? unsaid : spoken).empty());
      EXPECT_EQ(s.heard, heard) << "heard once at most";
    }
  }
}

// A reply held while the reader's clock ran an hour ahead, the clock then
// set right: let go 30 s after the clock was set right, not an hour later.
TEST(OpenCodeRepliesTest, AHeldReplyIsLetGoWithin30sOfTheClockSteppingBack) {
  const std::string unsaid = "OpenCode reply let go unsaid: a part of it never read whole within 30 s";
  const MovedClock clock;
  const std::int64_t right = clock.now();
  clock.set(right + 3'600'000);
  OpenCodeSession s(clock.reader());
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.part("msg_r1", "prt_x", R"({"id":"prt_x","messageID":"msg_r1","type":"text","text":"Cut sh)");
  s.completeRecord("msg_r1");
  const std::size_t logFrom = logText().size();
  s.tailer->tickNow();
  EXPECT_EQ(s.heldCount(), 1u);
  clock.set(right);
  s.tailer->tickNow();
  clock.set(right + 29'999);
  s.tailer->tickNow();
  EXPECT_EQ(s.heldCount(), 1u);
  clock.set(right + 30'000);
  s.tailer->tickNow();
  EXPECT_EQ(s.heldCount(), 0u);
  EXPECT_EQ(loggedIds(logFrom, unsaid), (std::vector<std::string>{"msg_r1"}));
}

// A reply waiting for its text at a stop, restarted ten minutes later and
// caught while its record is written again: still waited for (not let go at
// once for its old stamps, nor said to have never read whole), and heard once
// its record and its text read.
TEST(OpenCodeRepliesTest, AHeldReplyRestoredAndCaughtMidRewriteIsStillWaitedFor) {
  const std::string unsaid = "OpenCode reply let go unsaid: a part of it never read whole within 30 s";
  const MovedClock clock;
  OpenCodeSession s(clock.reader());
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.completeRecord("msg_r1");
  s.tailer->tickNow();
  ASSERT_EQ(s.heldCount(), 1u);
  const TailOffset stored = s.stop();
  clock.set(clock.now() + 600'000);
  const std::size_t logFrom = logText().size();
  put(s.folder + "/msg_r1.json", R"({"id":"msg_r1","role":"assis)");
  s.follow(stored);
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.tailer->tickNow();
  EXPECT_EQ(s.heldCount(), 1u);
  EXPECT_TRUE(loggedIds(logFrom, unsaid).empty());
  s.textPart("msg_r1", "prt_r1", "Heard after the rewrite.");
  s.completeRecord("msg_r1");
  s.tailer->tickNow();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"Heard after the rewrite."}));
}

// The exact order of events: the reader's clock ran an hour ahead, a reply
// stamped by it was read, the clock was set right and the folder stayed
// idle (an idle read), the point was stored at a stop; a reply written while
// stopped, stamped by the clock set right, is heard after the restart. A
// restart from that point (it has a floor) followed by an idle read hears
// nothing again, and a reply after it once.
TEST(OpenCodeRepliesTest, AReplyWrittenWhileStoppedAfterTheClockWasSetRightIsHeard) {
  const MovedClock clock;
  const std::int64_t right = clock.now();
  clock.set(right + 3'600'000);
  OpenCodeSession s(clock.reader());
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.reply("msg_a1", "Read while the clock ran ahead.", clock.now());
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"Read while the clock ran ahead."}));
  clock.set(right);
  s.tailer->tickNow();  // idle
  const TailOffset stored = s.stop();
  EXPECT_NE(s.lastStored.find("\"floor\""), std::string::npos) << s.lastStored;
  clock.set(right + 60'000);
  s.reply("msg_a2", "Written while stopped.", clock.now());
  s.follow(stored);
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"Read while the clock ran ahead.", "Written while stopped."}));

  // Restarted from a point with a floor, then an idle read.
  s.restart();
  s.tailer->tickNow();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard.size(), 2u) << "nothing heard again";
  clock.set(right + 120'000);
  s.reply("msg_a3", "After the idle read.", clock.now());
  s.tailer->tickNow();
  s.restart();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"Read while the clock ran ahead.", "Written while stopped.",
                                               "After the idle read."}));
}

// 300 replies stamped a second apart from an hour ahead of the clock (the
// clock ran ahead while they were written, then was set right): the stored
// point stays small, and after a restart none of them is heard again, while
// a reply written while stopped is heard: stamped before the ones named, or
// among the ones summed up (the clock came past them while stopped).
TEST(OpenCodeRepliesTest, FilesStampedAheadOfTheClockKeepTheStoredPointSmall) {
  const struct {
    const char* what;
    std::int64_t stopMs;     // how long the stop lasts
    bool written;            // a reply is written while stopped
  } cases[] = {
      {"short stop, nothing written", 10'000, false},
      {"short stop, a reply written", 10'000, true},
      {"stop past the named ones, nothing written", 3'700'000, false},
      {"stop past the named ones, a reply written", 3'700'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MovedClock clock;
    const std::int64_t right = clock.now();
    OpenCodeSession s(clock.reader());
    for (int i = 0; i < 300; ++i) {
      const std::string msg = "msg_h" + std::to_string(1000 + i);
      s.reply(msg, "Old reply " + std::to_string(i) + ".", right + 3'600'000 + i * 1000);
    }
    s.follow(std::nullopt);
    ASSERT_TRUE(test_support::startPlaced(*s.tailer));
    s.tailer->tickNow();
    const TailOffset stored = s.stop();
    EXPECT_LT(s.lastStored.size(), 4096u) << "names kept: " << s.lastStored.size() / 30;
    clock.set(right + c.stopMs);
    if (c.written) s.reply("msg_w", "Written while stopped.", clock.now());
    s.follow(stored);
    ASSERT_TRUE(test_support::startPlaced(*s.tailer));
    s.tailer->tickNow();
    s.tailer->tickNow();
    EXPECT_EQ(s.heard, c.written ? std::vector<std::string>{"Written while stopped."} : std::vector<std::string>{});
  }
}

// Past 64 replies waiting for their text the oldest is dropped, and said
// with its id; the others are still heard once their text comes.
TEST(OpenCodeRepliesTest, TheOldestOf65WaitingRepliesIsDroppedAndSaid) {
  const std::string said = "OpenCode reply dropped unsaid: more replies wait for their text than are kept";
  const MovedClock clock;  // stands still: none is let go for its age
  OpenCodeSession s(clock.reader());
  ASSERT_TRUE(test_support::startPlaced(*s.tailer));
  const std::size_t logFrom = logText().size();
  const std::int64_t first = clock.now() - 1000;
  auto msg = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "msg_w%02d", i);
    return std::string(name);
  };
  for (int i = 0; i < 65; ++i) {
    s.completeRecord(msg(i));
    setMtimeMs(s.folder + "/" + msg(i) + ".json", first + i);
  }
  s.tailer->tickNow();
  EXPECT_EQ(s.heldCount(), 64u);
  EXPECT_EQ(loggedIds(logFrom, said), (std::vector<std::string>{"msg_w00"}));
  s.textPart(msg(0), "prt_0", "The dropped reply.");
  s.textPart(msg(1), "prt_1", "The oldest reply kept.");
  s.tailer->tickNow();
  s.tailer->tickNow();
  EXPECT_EQ(s.heard, (std::vector<std::string>{"The oldest reply kept."}));
  EXPECT_EQ(loggedIds(logFrom, said), (std::vector<std::string>{"msg_w00"}));
}

}  // namespace
}  // namespace murla::transcripts
