// The six agents' readers beyond what their self-test suites pin down: the
// faults the readers mend (Aider replies at the start of a read or still
// being written, OpenCode files written within the cursor's millisecond,
// Cline files caught half-written), cursors restored from a plain number,
// documents that shrink below the cursor, bad input, and the agents' current
// file shapes.
#include "core/json.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/aider.h"
#include "transcripts/cline.h"
#include "transcripts/codex.h"
#include "transcripts/document_read.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/pi.h"
#include "transcripts/session_history.h"
#include "transcripts/session_tailer.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace murla::transcripts {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// TailOffset and not in the unnamed one below. With it a failed EXPECT_EQ on two cursors prints
// their description().
inline void PrintTo(const TailOffset& offset, std::ostream* os) { *os << offset.description(); }

namespace {

using selftest::MessagePair;

// Gives a new path on each call and creates nothing. The process id keeps test programs running
// side by side apart, the counter keeps the calls within one program apart. `name` goes last so
// that its ending survives, which matters where a reader tells formats apart by it, as
// GeminiReader::isDocumentPath does.
std::string scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  static int counter = 0;
  return std::string(tmp ? tmp : "/tmp") + "/readers-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + "-" + name;
}

// Writes in place (same inode, not by rename), as the agents do.
void put(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
  // read that follows sees all the bytes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Puts `bytes` after what the file holds, so a byte cursor taken earlier still points at the same
// place.
void add(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Sets the modification time alone; UTIME_OMIT leaves the access time as it is. The milliseconds
// are split into seconds and nanoseconds: 5000 becomes 5 s and 0 ns, 1234 becomes 1 s and
// 234000000 ns. `ms` must not be negative, or the nanoseconds would be too.
void setMtimeMs(const std::string& path, std::int64_t ms) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Counts from the Unix epoch, the scale of file times, so the result can be handed to setMtimeMs.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads from `offset`, moves it, and returns the messages with their texts.
std::vector<HistoryMessage> readOn(const LiveTailReader& reader, const std::string& path, TailOffset& offset) {
  // readSince takes the cursor but does not move it; the caller's `offset` moves only by the
  // assignment below. It moves by the whole read, so a record that parses to no message is passed
  // over and does not come back next time.
  const auto read = reader.readSince(path, offset);
  offset = offset.advanced(read.newOffset);
  std::vector<HistoryMessage> messages;
  for (const auto& record : read.records) {
    if (auto message = reader.parser().parse(record)) messages.push_back(*message);
  }
  return messages;
}

std::vector<std::string> textsOf(const std::vector<HistoryMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text);
  return texts;
}

// These files lie in the source tree and are shared by all runs, so tests only read them. A test
// that writes takes a path from scratch().
std::string fixture(const std::string& relative) {
  return std::string(MURLA_SOURCE_DIR) + "/tasks/fixtures/harness/" + relative;
}

// ---------------------------------------------------------------------------
// Aider

TEST(AiderReaderTest, AReplyThatStartsRightAtTheCursorIsNarratedWithItsTurn) {
  // Splits a turn between two reads: the first takes the question and moves the cursor to the end
  // of the file, the second sees only the reply. The reader has to look back before the cursor for
  // the turn, because the message id is made from it.
  const std::string path = scratch("start.md");
  const AiderReader reader;
  put(path, "# aider chat started at 2026-05-03 07:59:00\n\n#### 2026-05-03 08:00:00\n> do it\n\n");
  TailOffset offset = TailOffset::byte(0);
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  EXPECT_EQ(offset, TailOffset::byte(test_support::readFile(path).size()));

  // The reply arrives in a write of its own, so the next read begins with
  // its heading.
  add(path, "#### aider response\nDone, it is done.\n");
  // The reply's only line ends in a line feed, which is enough under an "#### aider response"
  // heading: it is given although the file was written a moment ago. Aider's own shape, tested
  // further down, has to wait in the same situation.
  const auto messages = readOn(reader, path, offset);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Done, it is done.");
  // The same id the whole file gives it: the turn was found before the cursor.
  EXPECT_EQ(messages[0].messageId, md5Prefix16("2026-05-03 08:00:00Done, it is done."));
  // The history pager reads the same file by another road and must arrive at the same id and text
  // as the live read.
  EXPECT_EQ(selftest::pagerMessagesOldestFirst(path, HistorySource::Aider),
            (std::vector<MessagePair>{{messages[0].messageId, messages[0].text}}));
}

TEST(AiderReaderTest, AReplyStillBeingWrittenIsNeitherCutNorLost) {
  const std::string path = scratch("growing.md");
  const AiderReader reader;
  // The last line has no line feed and stops in the middle of "written", so nothing of this reply
  // may be given yet.
  put(path, "#### 2026-05-03 08:00:00\n> explain\n\n#### aider response\nThe first line is still being wri");
  TailOffset offset = TailOffset::byte(0);
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  // The cursor has to stay short of the end of the file. If it moved past the half line, the next
  // read would start at "tten." and the beginning would be gone.
  const TailOffset stopped = offset;
  EXPECT_LT(stopped.intValue(), static_cast<std::int64_t>(test_support::readFile(path).size()));

  add(path, "tten.\nAnd a second line.\n");
  // Both parts come back as one message, with the broken word whole again.
  EXPECT_EQ(textsOf(readOn(reader, path, offset)),
            (std::vector<std::string>{"The first line is still being written.\nAnd a second line."}));

  // A reply cut right after a line feed: what follows is narrated too.
  add(path, "#### 2026-05-03 08:01:00\n> more\n\n#### aider response\nPart one.\n");
  // A finished line is given at once, without knowing whether more follows. The cursor is then
  // behind "Part one.", so the later line comes as a message of its own and the first is not
  // repeated.
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Part one."}));
  add(path, "Part two.\n");
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Part two."}));
}

// In this shape the "####" heading holds the user's prompt and the reply stands below it as plain
// text, with no heading of its own. Nothing marks the end of the last reply, so the reader goes by
// one of two signs: a file left alone for the settle time, or a note line beginning with ">".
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
  // The id is the hash of prompt and reply joined with nothing between them. The two spaces that
  // end the heading in the file are not part of it.
  EXPECT_EQ(messages[0].messageId, md5Prefix16("fix the loopI changed the loop bound."));

  // A reply followed by Aider's notes is finished at once.
  add(path, "#### and the test  \n\nThe test now covers it.\n\n> Applied edit to test_loop.py  \n");
  // The file's time is fresh again after the append, so it is the "> Applied edit" line that ends
  // the reply here. The note itself is not part of the text, yet the cursor moves past it to the
  // end of the file.
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"The test now covers it."}));
  EXPECT_EQ(offset, TailOffset::byte(test_support::readFile(path).size()));
}

TEST(AiderReaderTest, AidersOwnHistoryGivesItsRepliesOnBothRoads) {
  const std::string path = fixture("aider/chat-history-aider-own.md");
  const AiderReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  ASSERT_EQ(forward.size(), 3u);
  // rfind with position 0 looks for a match at the very start only, so this tests that the text
  // begins with these words.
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
  // The bytes are wrong in different ways: \xff occurs nowhere in UTF-8, while \xe9 and \xc3 open
  // longer sequences whose next byte does not fit. They stand both in the question and in the
  // reply, and a second turn follows to show that reading goes on.
  put(path, "#### 2026-05-03 08:00:00\n> caf\xe9 \xff\n\n#### aider response\nStill read: \xc3(.\n"
            "#### 2026-05-03 08:01:00\n> next\n\n#### aider response\nAnd the next one.\n");
  TailOffset offset = TailOffset::byte(0);
  const auto texts = textsOf(readOn(reader, path, offset));
  ASSERT_EQ(texts.size(), 2u);
  // Only the stray \xc3 becomes the replacement character U+FFFD, whose bytes are EF BF BD. The
  // "(" after it is kept.
  EXPECT_EQ(texts[0], "Still read: \xef\xbf\xbd(.");
  EXPECT_EQ(texts[1], "And the next one.");
}

// ---------------------------------------------------------------------------
// OpenCode

TEST(OpenCodeReaderTest, AFileWrittenInTheCursorsMillisecondIsStillRead) {
  // A folder cursor is a modification time, and two files can share one. Reading only files later
  // than the cursor would lose the second, reading those equal to it would repeat the first, so
  // the cursor also remembers which names of its millisecond were read.
  const std::string folder = scratch("oc-same-ms");
  ::mkdir(folder.c_str(), 0700);
  const OpenCodeReader reader;
  selftest::writeMsg(json::parse(R"({"id":"a1","role":"assistant","content":"First."})").value(), "a1.json", 5000, folder);
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_EQ(textsOf(readOn(reader, folder, offset)), (std::vector<std::string>{"First."}));
  // Equal to a cursor built from the bare number, so the remembered names do not show in this
  // comparison.
  EXPECT_EQ(offset, TailOffset::unixMs(5000));

  selftest::writeMsg(json::parse(R"({"id":"a2","role":"assistant","content":"Same millisecond."})").value(), "a2.json",
                     5000, folder);
  EXPECT_EQ(textsOf(readOn(reader, folder, offset)), (std::vector<std::string>{"Same millisecond."}));
  // Both files still bear the cursor's time 5000; neither is given again.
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
  // Taken once and set after both writes, so that the file's time does not tell the half version
  // from the whole one. The reader must not count a file that failed to decode as read, or the
  // second read would give nothing.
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

// Joined to the part folder, the id "../secret" would lead to the sibling folder made below, which
// holds a well-formed text part. Real folders and a readable file are needed: without them the
// result would be empty whatever the reader did with the id.
TEST(OpenCodeReaderTest, AnIdThatIsNotAPlainNameNeverLeavesTheStorage) {
  const std::string storage = scratch("oc-storage");
  const std::string folder = storage + "/message/ses_x";
  ::mkdir(storage.c_str(), 0700);
  ::mkdir((storage + "/message").c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  ::mkdir((storage + "/part").c_str(), 0700);
  ::mkdir((storage + "/secret").c_str(), 0700);
  put(storage + "/secret/p.json", R"({"type":"text","text":"must not be read"})");
  // The message has a completion time, so it is not held back as unfinished, and the empty result
  // comes from the id.
  put(folder + "/m.json", R"({"id":"../secret","role":"assistant","time":{"created":1,"completed":2}})");
  const OpenCodeReader reader;
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_TRUE(readOn(reader, folder, offset).empty());
}

// ---------------------------------------------------------------------------
// Cline and the whole-document readers

const std::string kC1 = R"({"role":"user","content":"go"})";
// The number in each text is the element's number, so the texts delivered show which elements were
// read. kC1 is the user's and gives no text, but it counts as an element: a cursor behind kC1, kC2
// and kC3 is 3, not 2.
const std::string kC2 = R"({"role":"assistant","content":"Two.","ts":2})";
const std::string kC3 = R"({"role":"assistant","content":"Three.","ts":3})";
const std::string kC4 = R"({"role":"assistant","content":"Four.","ts":4})";
const std::string kC5 = R"({"role":"assistant","content":"Five.","ts":5})";

// Joins the elements into one JSON array, with a comma before each but the first; an empty list
// gives "[]". The elements must already be JSON, as nothing is quoted here.
std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

TEST(ClineReaderTest, AFileCaughtHalfWrittenIsReadAgainNeverTakenAsEmpty) {
  const std::string path = scratch("task.json");
  const ClineReader reader;
  const std::string whole = array({kC1, kC2, kC3});
  // Attached while the agent rewrites the file: its end is not known yet.
  put(path, whole.substr(0, whole.size() / 2));
  // Half the text does not decode, so the number of messages is unknown. Starting at 0 would later
  // narrate the whole old conversation as new; the pending mark puts off the choice until a read
  // succeeds.
  TailOffset offset = reader.initialOffset(path);
  EXPECT_EQ(offset, TailOffset::messageIndex(kDocumentEndPending));
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  // Once it decodes, what it holds counts as already there.
  put(path, whole);
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  EXPECT_EQ(offset, TailOffset::messageIndex(3));

  // Caught half-written while following: nothing, and the cursor stays.
  const std::string grown = array({kC1, kC2, kC3, kC4});
  // Cutting ten bytes takes away the closing quote after "Four." and all that follows, so the
  // document ends inside a string and cannot decode.
  put(path, grown.substr(0, grown.size() - 10));
  EXPECT_TRUE(readOn(reader, path, offset).empty());
  EXPECT_EQ(offset, TailOffset::messageIndex(3));
  put(path, grown);
  EXPECT_EQ(textsOf(readOn(reader, path, offset)), (std::vector<std::string>{"Four."}));

  // A missing file is an empty conversation: all of it is new once written.
  const std::string later = scratch("later.json");
  // Unlike a file that does not decode, a missing one has a known length of 0. So "Two." counts as
  // new here, while the same message was passed over above, where it was there from the start.
  TailOffset fresh = reader.initialOffset(later);
  EXPECT_EQ(fresh, TailOffset::messageIndex(0));
  put(later, array({kC1, kC2}));
  EXPECT_EQ(textsOf(readOn(reader, later, fresh)), (std::vector<std::string>{"Two."}));
}

// Cline speaks through tools too: the result of attempt_completion and the question of
// ask_followup_question count as text, joined to text parts by a space. Other tool calls and
// thinking give nothing, and tool tags inside plain text are cut out with their content, in upper
// or lower case.
TEST(ClineParserTest, NativeToolCallsAndMalformedEntries) {
  const ClineParser parser;
  struct Case {
    const char* entry;
    const char* text;  // nullptr: nothing
  };
  for (const auto& c : std::vector<Case>{
           {R"({"role":"assistant","content":[{"type":"tool_use","name":"attempt_completion","input":{"result":"All set."}}]})",
            "All set."},
           {R"({"role":"assistant","content":[{"type":"text","text":"Hm."},{"type":"tool_use","name":"ask_followup_question","input":{"question":"Which file?"}}]})",
            "Hm. Which file?"},
           {R"({"role":"assistant","content":[{"type":"tool_use","name":"read_file","input":{"path":"a"}}]})", nullptr},
           {R"({"role":"assistant","content":[{"type":"thinking","thinking":"secret"}]})", nullptr},
           {R"({"content":"no role"})", nullptr},
           {R"({"role":"assistant"})", nullptr},
           {R"({"role":"assistant","content":42})", nullptr},
           {R"({"role":"assistant","content":"<Execute_Command><command>ls</command></Execute_Command>  Listed.","ts":"x"})",
            "Listed."},
       }) {
    const auto message = parser.parse(TranscriptRecord::jsonl(c.entry));
    if (c.text == nullptr) {
      EXPECT_FALSE(message) << c.entry;
    } else {
      // Must be ASSERT: the next line dereferences the message, which may be empty.
      ASSERT_TRUE(message) << c.entry;
      EXPECT_EQ(message->text, c.text);
    }
  }
  EXPECT_FALSE(parser.parse(TranscriptRecord::jsonl("[not json")));
}

TEST(ClineParserTest, TimestampTextForms) {
  struct Case {
    const char* ts;
    const char* text;
  };
  // Zero gives the same empty text as a missing value. 1780470000000 keeps its plain digits, but
  // 10000000000000000 comes out as 1e+16. The last row is 2^64-1, which a double cannot hold; the
  // nearest one is 2^64, hence the ending 16 in place of 15.
  for (const auto& c : std::vector<Case>{{"0", ""},
                                         {"1780470000000", "1780470000000"},
                                         {"-42", "-42"},
                                         {"2000.0", "2000"},
                                         {"1.5", "1.5"},
                                         {"\"abc\"", "abc"},
                                         {"null", ""},
                                         {"true", ""},
                                         {"[1]", ""},
                                         {"10000000000000000", "1e+16"},
                                         {"18446744073709551615", "18446744073709551616"}}) {
    const auto value = json::parse(c.ts).value();
    EXPECT_EQ(ClineParser::timestampText(&value), c.text) << c.ts;
  }
  EXPECT_EQ(ClineParser::timestampText(nullptr), "");
}

// The tailer over a document that an agent rewrote shorter: it goes on
// after the last message it delivered when that is still there.
TEST(DocumentTailerTest, AShrunkDocumentResumesAfterTheLastMessageDelivered) {
  const std::string path = scratch("shrink.json");
  put(path, array({kC1}));
  std::vector<std::string> delivered;
  // The callback holds `delivered` by reference, so the vector is declared before the tailer and
  // outlives it. The steps below are driven by tickNow(), not by waiting for the tailer's own
  // interval.
  auto tailer = SessionTailer::make(
      std::make_shared<ClineReader>(), "s", std::nullopt, [path] { return path; },
      [&](const std::string&, const HistoryMessage& m) { delivered.push_back(m.text); }, {}, 3600.0);
  tailer->start();
  put(path, array({kC1, kC2, kC3, kC4}));
  tailer->tickNow();
  EXPECT_EQ(delivered, (std::vector<std::string>{"Two.", "Three.", "Four."}));

  // The front was compacted away and one message added: three elements, one new.
  delivered.clear();
  // The cursor stands at 4 and the document now has 3 elements, which shows that it shrank.
  // "Four.", the last message delivered, is found as the second element, so reading goes on with
  // the third. Keeping 4 would miss "Five."; going back to 0 would repeat two messages.
  put(path, array({kC3, kC4, kC5}));
  tailer->tickNow();
  EXPECT_EQ(delivered, (std::vector<std::string>{"Five."}));
  EXPECT_EQ(tailer->offset(), TailOffset::messageIndex(3));

  // Restored to an earlier turn, the last message gone: nothing from before
  // is spoken again; narration goes on from the document's new end.
  delivered.clear();
  // Now the cursor is 3, the document has 2 elements and "Five." is not among them, so there is no
  // place to resume from. The cursor drops to 2 and "Two." stays unspoken.
  put(path, array({kC1, kC2}));
  tailer->tickNow();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(tailer->offset(), TailOffset::messageIndex(2));
  put(path, array({kC1, kC2, kC5}));
  tailer->tickNow();
  // "Five." was delivered once before and comes again, because it now stands after the cursor at
  // 2. Position decides here, not a list of texts already spoken.
  EXPECT_EQ(delivered, (std::vector<std::string>{"Five."}));
  tailer->stop();
}

TEST(GeminiReaderTest, CurrentLineSessionsAndThoughtParts) {
  const std::string path = fixture("gemini/transcript.jsonl");
  const GeminiReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  // Header, "$set" and "$rewindTo" lines, user, info and error messages and a
  // message holding only tool calls give nothing; thoughts are left out.
  std::vector<std::string> texts;
  for (const auto& p : forward) texts.push_back(p.second);
  EXPECT_EQ(texts, (std::vector<std::string>{"I'll list the source folder first.",
                                             "There are three modules:\ncli.ts, core.ts and util.ts.",
                                             "core.ts holds the parser you asked about.",
                                             "I'll list the source folder first.",
                                             "Done: the parser now accepts comments."}));
  // The reader gives both copies and does not filter them; the equal id is what lets a consumer
  // see that they are one message.
  EXPECT_EQ(forward[0].first, forward[3].first);  // one message written twice keeps its id
  EXPECT_EQ(forward, selftest::pagerMessagesOldestFirst(path, HistorySource::Gemini));
  // Chooses between a session kept as one JSON document and one kept as lines. The ending is
  // matched in upper or lower case, and a name that is nothing but the ending does not count.
  EXPECT_TRUE(GeminiReader::isDocumentPath("/x/session-1.JSON"));
  EXPECT_FALSE(GeminiReader::isDocumentPath("/x/session-1.jsonl"));
  EXPECT_FALSE(GeminiReader::isDocumentPath("/x/.json"));
}

// ---------------------------------------------------------------------------
// Every agent

struct AgentCase {
  const char* name;
  // One reader object serves both tailers of a case in the restart test, so a position has to live
  // in the cursor and not in the reader.
  std::shared_ptr<const LiveTailReader> reader;
  std::string path;
  // Called with a growing n. The messages written before must come out exactly as they were, or a
  // saved cursor would no longer point at the same place.
  std::function<void(int)> writeMessages;  // the transcript with messages 1..n
};

// The lambdas copy their paths, because these strings are gone once the function returns.
std::vector<AgentCase> agentCases() {
  std::vector<AgentCase> cases;
  const std::string codex = scratch("codex.jsonl");
  cases.push_back({"codex", std::make_shared<CodexReader>(), codex, [codex](int n) {
                     std::string all;
                     for (int i = 1; i <= n; ++i) {
                       // The number fills the last digit of the seconds, so n must stay below 10;
                       // the Aider case below has the same limit. The tests go up to 4.
                       all += R"({"timestamp":"2026-05-02T09:00:0)" + std::to_string(i) +
                              R"(.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Codex )" +
                              std::to_string(i) + R"("}]}})" + "\n";
                     }
                     put(codex, all);
                   }});
  const std::string pi = scratch("pi.jsonl");
  cases.push_back({"pi", std::make_shared<PiReader>(), pi, [pi](int n) {
                     std::string all;
                     for (int i = 1; i <= n; ++i) {
                       all += R"({"type":"message","id":"p)" + std::to_string(i) +
                              R"(","message":{"role":"assistant","content":[{"type":"text","text":"Pi )" +
                              std::to_string(i) + R"("}]}})" + "\n";
                     }
                     put(pi, all);
                   }});
  const std::string gemini = scratch("gemini.json");
  cases.push_back({"gemini document", std::make_shared<GeminiReader>(), gemini, [gemini](int n) {
                     std::vector<Json> messages;
                     for (int i = 1; i <= n; ++i) {
                       messages.push_back(Json{{"type", "gemini"}, {"id", "g" + std::to_string(i)},
                                               {"content", "Gemini " + std::to_string(i)}});
                     }
                     selftest::writeDoc(messages, gemini);
                   }});
  const std::string aider = scratch("aider.md");
  cases.push_back({"aider", std::make_shared<AiderReader>(), aider, [aider](int n) {
                     std::string all;
                     for (int i = 1; i <= n; ++i) {
                       // This shape ends each reply with a line feed under its own heading, so the
                       // newest one is given without waiting for the settle time.
                       all += "#### 2026-05-03 08:00:0" + std::to_string(i) + "\n> q\n\n#### aider response\nAider " +
                              std::to_string(i) + "\n";
                     }
                     put(aider, all);
                   }});
  const std::string cline = scratch("cline.json");
  cases.push_back({"cline", std::make_shared<ClineReader>(), cline, [cline](int n) {
                     std::vector<std::string> items;
                     for (int i = 1; i <= n; ++i) {
                       items.push_back(R"({"role":"assistant","content":"Cline )" + std::to_string(i) + R"("})");
                     }
                     put(cline, array(items));
                   }});
  const std::string opencode = scratch("opencode");
  ::mkdir(opencode.c_str(), 0700);
  cases.push_back({"opencode", std::make_shared<OpenCodeReader>(), opencode, [opencode](int n) {
                     for (int i = 1; i <= n; ++i) {
                       const std::string name = "m" + std::to_string(i) + ".json";
                       struct stat st {};
                       // An agent adds a file for each message, so files already there are left
                       // alone.
                       if (::stat((opencode + "/" + name).c_str(), &st) == 0) continue;
                       // The times lie a second apart, 1001000 for the first message and 1004000
                       // for the fourth. That keeps every new file later than a cursor restored
                       // from its bare number, which would take a file of its own millisecond as
                       // read.
                       selftest::writeMsg(Json{{"id", "o" + std::to_string(i)}, {"role", "assistant"},
                                               {"content", "OpenCode " + std::to_string(i)}},
                                          name, 1000000 + i * 1000, opencode);
                     }
                   }});
  return cases;
}

// A tailer restarted from the number it persisted (the kind is not stored)
// delivers nothing twice and misses nothing.
TEST(AgentReadersTest, PositionsOfEveryKindSurviveARestart) {
  for (auto& c : agentCases()) {
    SCOPED_TRACE(c.name);
    c.writeMessages(2);
    std::vector<std::string> delivered;
    std::int64_t saved = -1;
    auto sink = [&](const std::string&, const HistoryMessage& m) { delivered.push_back(m.text); };
    // Keeps the number and drops the kind, as the real store does. For three messages that is 3 in
    // the Cline case and 1003000 in the OpenCode case.
    auto persist = [&](const std::string&, const TailOffset& o) { saved = o.intValue(); };
    const std::string path = c.path;
    auto first = SessionTailer::make(c.reader, "s", std::nullopt, [path] { return path; }, sink, persist, 3600.0);
    first->start();
    c.writeMessages(3);
    first->tickNow();
    ASSERT_EQ(delivered.size(), 1u);
    first->stop();
    // Both tailers report into the same vector, so the first is stopped and let go before the
    // vector is emptied for the second.
    first.reset();

    delivered.clear();
    // The number goes in as a byte position whatever the agent, so the tailer has to read it in
    // the reader's own kind: a message index for a document, milliseconds for a folder.
    auto second = SessionTailer::make(c.reader, "s", TailOffset::byte(saved), [path] { return path; }, sink, persist,
                                      3600.0);
    second->start();
    second->tickNow();
    EXPECT_TRUE(delivered.empty());
    c.writeMessages(4);
    second->tickNow();
    ASSERT_EQ(delivered.size(), 1u);
    // None of the agents' names holds a 4, so the digit can only come from the fourth message.
    EXPECT_NE(delivered[0].find('4'), std::string::npos);
    second->stop();
  }
}

// Lines or files that are not JSON, not UTF-8, of unknown types or missing
// fields are passed over; what follows them is read.
TEST(AgentReadersTest, BadInputIsSkippedNeverFatal) {
  // The bad lines all come before the good one, so a reader that gave up at any of them would miss
  // "ok". The last has a type Pi uses but lacks everything else.
  const std::string junk = "not json\n\xff\xfe\x01\n{\"type\":\"unknown\"}\n{}\n[1,2]\n{\"type\":\"message\"}\n";
  struct LineCase {
    const char* name;
    std::shared_ptr<const LiveTailReader> reader;
    std::string good;
  };
  for (const auto& c : std::vector<LineCase>{
           {"codex", std::make_shared<CodexReader>(),
            R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})"},
           {"pi", std::make_shared<PiReader>(),
            R"({"type":"message","id":"x","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})"},
           {"gemini lines", std::make_shared<GeminiReader>(), R"({"type":"gemini","content":"ok"})"}}) {
    SCOPED_TRACE(c.name);
    // The ending matters for Gemini: with .json the reader would take the file as one document and
    // not as lines.
    const std::string path = scratch(std::string(c.name) + ".jsonl");
    put(path, junk + c.good + "\n");
    TailOffset offset = TailOffset::byte(0);
    EXPECT_EQ(textsOf(readOn(*c.reader, path, offset)), (std::vector<std::string>{"ok"}));
  }
  const std::string folder = scratch("oc-bad");
  ::mkdir(folder.c_str(), 0700);
  // The files differ in why they give nothing: a.json does not decode, b.json has no content, and
  // d.txt is a good message under the wrong ending.
  put(folder + "/a.json", "\xff{");
  put(folder + "/b.json", R"({"role":"assistant"})");
  put(folder + "/c.json", R"({"role":"assistant","content":"ok"})");
  put(folder + "/d.txt", R"({"role":"assistant","content":"not a message file"})");
  // With one time for all, later than the cursor at 0, no file is left out because of its age, and
  // the bad ones share the good one's millisecond.
  for (const char* name : {"a.json", "b.json", "c.json", "d.txt"}) setMtimeMs(folder + "/" + name, 1000);
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_EQ(textsOf(readOn(OpenCodeReader(), folder, offset)), (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace murla::transcripts
