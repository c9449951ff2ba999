/*
 * Feeds hand-written JSONL lines and scratch files to the Claude Code reader, parser and record
 * decoder and checks what comes out. The reader turns the bytes after a cursor into records plus a
 * new cursor, and the parser then turns one record into a message or into nothing. File tests
 * write a scratch file, read it from a chosen offset and unlink it at the end. Later tests require
 * history paging and the search tail to agree with that forward path. The scan tests measure work
 * through a running count of decoded bytes, so they compare differences and not absolute values.
 */
#include "core/json.h"
#include "search/jsonl_tail.h"
#include "transcripts/claude_code.h"
#include "transcripts/jsonl.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_history.h"
#include "tests/unit/transcripts/reader_test_support.h"
#include "tests/unit/transcripts/tailer_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

using namespace reader_test;

// The cast cuts off anything finer than a millisecond, so .123456 s counts as 123. The epoch gives
// 0, which the timestamp table uses to mean that no time could be read.
std::int64_t millis(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Copies each record's bytes in the order read, so a whole read can be compared with a list of
// strings in one check.
std::vector<std::string> recordBytes(const TailRead& read) {
  std::vector<std::string> out;
  for (const auto& r : read.records) out.push_back(r.bytes());
  return out;
}

// Lookup is by the exact id: a capital letter, a trailing space or an empty id finds no reader
// instead of being tidied up first.
TEST(ClaudeCodeReaderTest, RegistryHasTheClaudeCodeReader) {
  const auto reader = LiveTailReaderRegistry::reader("claude-code");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->parser().id(), "claude-code");
  // Order matters here: this reader must be the first one the registry lists, not merely one of
  // them.
  EXPECT_EQ(LiveTailReaderRegistry::all().front()->id(), "claude-code");
  for (const char* bad : {"Claude-code", "claude-code ", "", "nope"}) EXPECT_FALSE(LiveTailReaderRegistry::reader(bad));
}

TEST(ClaudeCodeReaderTest, TrimToCompleteUtf8) {
  struct Case {
    std::string data;
    std::size_t expected;
  };
  // Only a character cut off at the end is trimmed. In "ab" E2 80 the lead byte E2 announces three
  // bytes and two are there, so the answer is 2; with A6 added it is 5. Bytes that no further
  // input could complete are kept: five continuation bytes without a lead stay 5, and FF after "a"
  // stays 2. A cut character with nothing in front of it leaves 0.
  const std::vector<Case> cases = {
      {"abc", 3},
      {"ab\xE2\x80", 2},
      {"ab\xE2\x80\xA6", 5},
      {"\xC3", 0},
      {std::string(5, '\x80'), 5},
      {"a\xFF", 2},
      {"", 0},
      {"\xF0\x9F\x98", 0},
      {"x\xF0\x9F\x98\x80", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(trimToCompleteUtf8(c.data), c.expected) << c.data.size();
}

TEST(ClaudeCodeReaderTest, TimestampForms) {
  struct Case {
    const char* text;
    std::int64_t ms;  // 0: the epoch
  };
  // An offset is subtracted to get UTC: 12:00:00.5+02:00 is 10:00:00.5Z, so it equals the first
  // row plus 500 ms. The forms that give the epoch lack the T, lack a zone, name a day that does
  // not exist, or write the offset without its colon.
  const std::vector<Case> cases = {
      {"2026-05-01T10:00:00.000Z", 1777629600000},
      {"2026-06-01T00:00:00Z", 1780272000000},
      {"2026-05-01T12:00:00.5+02:00", 1777629600500},
      {"2026-05-01T10:00:00.123456Z", 1777629600123},
      {"2026-05-01 10:00:00", 0},
      {"2026-05-01T10:00:00", 0},
      {"2026-02-30T10:00:00Z", 0},
      {"2026-05-01T10:00:00+0200", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const Json value = c.text;
    EXPECT_EQ(millis(parseTimestamp(&value)), c.ms) << c.text;
  }
  // A number is refused even when it would be a plausible count of seconds, since only text is
  // read as a timestamp. A null pointer stands for an absent field and also gives the epoch.
  const Json number = 1777629600;
  EXPECT_EQ(millis(parseTimestamp(&number)), 0);
  EXPECT_EQ(millis(parseTimestamp(nullptr)), 0);
}

TEST(ClaudeCodeParserTest, RecordRules) {
  struct Case {
    const char* name;
    std::string line;
    // An empty id with a text is still a message; only nullopt means that the line gives nothing.
    std::optional<std::pair<std::string, std::string>> expected;  // id, text
  };
  // Text parts are joined with a line feed first and trimmed afterwards, at the outer ends only: "
  // Two " and "parts.\n" become "Two \nparts.", with the space before the inner line feed kept.
  // Tool calls between them add nothing. Only the boolean true marks a side conversation, so the
  // string "yes" is still narrated. One stray string in the content array rejects the whole
  // message, even beside a good text part.
  const std::vector<Case> cases = {
      {"uuid wins over message id",
       R"({"type":"assistant","uuid":"u-1","message":{"id":"m-1","content":[{"type":"text","text":"Hi."}]}})",
       std::make_pair("u-1", "Hi.")},
      {"message id when no uuid", R"({"type":"assistant","message":{"id":"m-1","content":[{"type":"text","text":"Hi."}]}})",
       std::make_pair("m-1", "Hi.")},
      {"no id at all", R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi."}]}})",
       std::make_pair("", "Hi.")},
      {"parts joined and trimmed",
       R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"text","text":"  Two "},{"type":"tool_use","id":"t"},{"type":"text","text":"parts.\n"}]}})",
       std::make_pair("u", "Two \nparts.")},
      {"sidechain false narrated",
       R"({"type":"assistant","isSidechain":false,"uuid":"u","message":{"content":[{"type":"text","text":"x"}]}})",
       std::make_pair("u", "x")},
      {"sidechain string narrated",
       R"({"type":"assistant","isSidechain":"yes","uuid":"u","message":{"content":[{"type":"text","text":"x"}]}})",
       std::make_pair("u", "x")},
      {"sidechain true", R"({"type":"assistant","isSidechain":true,"uuid":"u","message":{"content":[{"type":"text","text":"x"}]}})",
       std::nullopt},
      {"user line", R"({"type":"user","uuid":"u","message":{"content":[{"type":"text","text":"x"}]}})", std::nullopt},
      {"type in capitals", R"({"type":"Assistant","uuid":"u","message":{"content":[{"type":"text","text":"x"}]}})",
       std::nullopt},
      {"content is a string", R"({"type":"assistant","uuid":"u","message":{"content":"x"}})", std::nullopt},
      {"content holds a string", R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"text","text":"x"},"y"]}})",
       std::nullopt},
      {"only tool use", R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"tool_use","id":"t"}]}})",
       std::nullopt},
      {"blank text", R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"text","text":" \n\t"}]}})",
       std::nullopt},
      {"message not an object", R"({"type":"assistant","uuid":"u","message":[1]})", std::nullopt},
      {"not JSON", "{\"type\":\"assistant\",", std::nullopt},
      {"array at top level", "[1,2]", std::nullopt},
      {"blank line", "   ", std::nullopt},
      {"invalid UTF-8 inside a string",
       "{\"type\":\"assistant\",\"uuid\":\"u\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\xC3\x28\"}]}}",
       std::nullopt},
      {"carriage return before line feed kept by the reader is harmless",
       "{\"type\":\"assistant\",\"uuid\":\"u\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}}\r",
       std::make_pair("u", "x")},
  };
  const ClaudeCodeParser parser;
  for (const auto& c : cases) {
    const auto message = parser.parse(TranscriptRecord::jsonl(c.line));
    // This has to be an ASSERT: the checks below dereference both optionals, which is valid only
    // once they agree on holding a value.
    ASSERT_EQ(message.has_value(), c.expected.has_value()) << c.name;
    if (message) {
      EXPECT_EQ(message->messageId, c.expected->first) << c.name;
      EXPECT_EQ(message->text, c.expected->second) << c.name;
    }
  }
  // The object form goes through the same rules.
  const auto obj = json::parseObject(R"({"type":"assistant","uuid":"o","message":{"content":[{"type":"text","text":"obj"}]}})");
  ASSERT_TRUE(obj);
  const auto fromObject = parser.parse(TranscriptRecord::jsonObject(*obj));
  ASSERT_TRUE(fromObject);
  EXPECT_EQ(fromObject->messageId, "o");
  // An empty line must give nothing, just as a blank one does.
  EXPECT_FALSE(parser.parse(TranscriptRecord::jsonl("")));
}

// The facts the session summaries read from a Claude Code record.
TEST(ClaudeCodeRecordDecoderTest, Facts) {
  using Role = RecordFacts::Role;
  using Blocks = std::optional<std::vector<std::string_view>>;
  struct Case {
    const char* line;
    Role role;
    bool sidechain;
    std::string_view cwd, branch;
    std::optional<std::string_view> plainText;
    // An empty list and nullopt differ. A content array without text blocks, such as one holding
    // only a tool result, gives an empty list; content that is a plain string, or an array with a
    // stray element, gives nullopt.
    Blocks blocks;
  };
  // Fields of the wrong type fall back instead of failing: in the last row isSidechain 1 counts as
  // false, cwd 7 and a null branch read as empty, and an unknown type gives Role::None.
  const Case cases[] = {
      {R"({"type":"user","cwd":"/w","gitBranch":"main","message":{"content":"hi"}})", Role::User, false, "/w", "main",
       "hi", std::nullopt},
      {R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}})",
       Role::Assistant, true, "", "", std::nullopt, Blocks{{"a", "b"}}},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})", Role::User, false, "", "",
       std::nullopt, Blocks{std::vector<std::string_view>{}}},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},"stray"]}})", Role::Assistant, false,
       "", "", std::nullopt, std::nullopt},
      {R"({"type":"summary","isSidechain":1,"cwd":7,"gitBranch":null,"message":"text"})", Role::None, false, "", "",
       std::nullopt, std::nullopt},
  };
  const ClaudeCodeRecordDecoder decoder;
  for (const auto& c : cases) {
    // The decoded object stays in a local until the checks are done, because the text blocks in
    // the facts are views and not copies.
    const auto object = json::parseObject(c.line);
    ASSERT_TRUE(object) << c.line;
    const RecordFacts facts = decoder.facts(*object);
    EXPECT_EQ(facts.role, c.role) << c.line;
    EXPECT_EQ(facts.sidechain, c.sidechain) << c.line;
    EXPECT_EQ(facts.cwd, c.cwd) << c.line;
    EXPECT_EQ(facts.gitBranch, c.branch) << c.line;
    EXPECT_EQ(facts.plainText, c.plainText) << c.line;
    EXPECT_EQ(facts.textBlocks, c.blocks) << c.line;
  }
  EXPECT_EQ(decoder.source(), HistorySource::ClaudeCode);
  EXPECT_TRUE(decoder.mayHoldAssistantTurn(R"({"type":"assistant"})"));
  EXPECT_TRUE(decoder.mayHoldAssistantTurn(R"({"type":"\u0061ssistant"})"));
  EXPECT_FALSE(decoder.mayHoldAssistantTurn(R"({"type":"user"})"));
}

TEST(ClaudeCodeReaderTest, ByteTailConsumesOnlyCompleteLines) {
  const std::string path = scratch("tail");
  const ClaudeCodeReader reader;
  // Missing file: no records, cursor unchanged (of its own kind too).
  EXPECT_EQ(reader.initialOffset(path), TailOffset::byte(0));
  auto read = reader.readSince(path, TailOffset::byte(7));
  EXPECT_TRUE(read.records.empty());
  // The cursor is handed back as given and not reset to 0, although there is no file to hold seven
  // bytes.
  EXPECT_EQ(read.newOffset, TailOffset::byte(7));

  put(path, "a\n\n  \nb\r\n\nlast-without-lf");
  read = reader.readSince(path, TailOffset::byte(0));
  // Empty lines are dropped, but a line of two spaces is a record and the carriage return stays on
  // "b". Making sense of either is left to the parser. The complete lines take 2 + 1 + 3 + 3 + 1 =
  // 10 bytes, which is where the cursor lands.
  EXPECT_EQ(recordBytes(read), (std::vector<std::string>{"a", "  ", "b\r"}));
  EXPECT_EQ(read.newOffset, TailOffset::byte(10));  // in front of the unfinished line

  // Only line feeds: consumed, nothing returned.
  put(path, "\n\n\n");
  read = reader.readSince(path, TailOffset::byte(1));
  EXPECT_TRUE(read.records.empty());
  EXPECT_EQ(read.newOffset, TailOffset::byte(3));

  // Negative and past-the-end cursors read nothing.
  for (std::int64_t n : {-5LL, 3LL, 50LL}) {
    // The file is three bytes long, so 3 is exactly its end and 50 lies beyond it. None of these
    // cursors is clamped to the file.
    read = reader.readSince(path, TailOffset::byte(n));
    EXPECT_TRUE(read.records.empty());
    EXPECT_EQ(read.newOffset, TailOffset::byte(n));
  }
  ::unlink(path.c_str());
}

TEST(ClaudeCodeReaderTest, MalformedLinesAreConsumedButNeverStopTheRead) {
  const std::string path = scratch("malformed");
  const std::string good =
      R"({"type":"assistant","uuid":"u-good","message":{"content":[{"type":"text","text":"fine"}]}})";
  put(path, "not json\n\xFF\xFE\xFD\n{\"type\":\"mystery\"}\n" + good + "\n");
  const ClaudeCodeReader reader;
  const auto read = reader.readSince(path, TailOffset::byte(0));
  // The reader returns all four lines, including the one with invalid UTF-8, because it judges
  // only where lines end. Dropping the three useless ones is the parser's job in the loop below.
  ASSERT_EQ(read.records.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& r : read.records) {
    if (auto m = reader.parser().parse(r)) ids.push_back(m->messageId);
  }
  EXPECT_EQ(ids, std::vector<std::string>{"u-good"});
  // The cursor must pass the bad lines too; if it stopped at one, each later read would meet it
  // again.
  EXPECT_EQ(read.newOffset, TailOffset::byte(currentFileSize(path)));
  ::unlink(path.c_str());
}

TEST(ClaudeCodeReaderTest, LinesLongerThanOneReadBlockComeOutWhole) {
  const std::string path = scratch("long");
  // With the six bytes of "first\n" in front, this line ends 23 bytes past 3 MiB, so its end does
  // not fall on a round boundary.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  const std::string cut = "ab\xE2\x80";  // a multi-byte character split at the end
  put(path, "first\n" + big + "\nsecond\n" + cut);
  const ClaudeCodeReader reader;
  auto read = reader.readSince(path, TailOffset::byte(0));
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[1].bytes().size(), big.size());
  EXPECT_EQ(read.records[2].bytes(), "second");
  // The four bytes of the unfinished line are not consumed, so the cursor stands at the start of
  // that line and not in the middle of its split character.
  const std::int64_t before = currentFileSize(path) - static_cast<std::int64_t>(cut.size());
  EXPECT_EQ(read.newOffset, TailOffset::byte(before));
  // One byte completes the character and the line feed completes the line. Reading on from the
  // returned cursor covers the four held bytes again, so the record comes out whole.
  add(path, "\xA6\n");
  read = reader.readSince(path, read.newOffset);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].bytes(), "ab\xE2\x80\xA6");
  ::unlink(path.c_str());
}

TEST(ClaudeCodeReaderTest, LoneSurrogateLineIsReadOnEveryRoad) {
  // A JavaScript writer cut a reply inside an emoji: the line holds the high
  // half of a surrogate pair alone. It must still be narrated and paged.
  const std::string path = scratch("surrogate") + ".jsonl";
  // The raw string keeps the backslash, so the file holds the JSON escape itself. Decoding turns
  // the lone half into U+FFFD, bytes EF BF BD, while the full pair in the next line becomes the
  // four-byte emoji.
  const std::string cut =
      R"({"type":"assistant","uuid":"u-cut","message":{"content":[{"type":"text","text":"Done \ud83d"}]}})";
  const std::string whole =
      R"({"type":"assistant","uuid":"u-whole","message":{"content":[{"type":"text","text":"Fine \ud83d\ude00"}]}})";
  put(path, cut + "\n" + whole + "\n");
  const std::vector<std::pair<std::string, std::string>> expected = {{"u-cut", "Done \xEF\xBF\xBD"},
                                                                     {"u-whole", "Fine \xF0\x9F\x98\x80"}};

  const ClaudeCodeReader reader;
  std::vector<std::pair<std::string, std::string>> forward;
  for (const auto& record : reader.readSince(path, TailOffset::byte(0)).records) {
    if (auto m = reader.parser().parse(record)) forward.emplace_back(m->messageId, m->text);
  }
  EXPECT_EQ(forward, expected);

  SessionHistory history(path, HistorySource::ClaudeCode);
  std::vector<std::pair<std::string, std::string>> backward;
  // Paging returns the newest message first, so each one is put in front to get the oldest-first
  // order of the forward read.
  for (const auto& m : history.loadOlder(10)) backward.emplace(backward.begin(), m.messageId, m.text);
  EXPECT_EQ(backward, expected);

  const auto tail = search::JsonlTail::readTail(path, search::JsonlTail::tailBytes);
  ASSERT_TRUE(tail);
  // The small file is expected to fit into the tail, so the text up to the first line feed is the
  // complete line with the lone surrogate.
  const auto first = json::parseObject(tail->substr(0, tail->find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ(json::getString(*first, "uuid"), std::optional<std::string>("u-cut"));
  ::unlink(path.c_str());
}


// ---------------------------------------------------------------- what is decoded in full
// Only the lines that may be an assistant turn of the main conversation are
// decoded in full; every other line, however long, is stepped over, and
// parsing gives the same messages as decoding all.
namespace scan {

// A user record with a filler of the given size. Its stdout quotes {"type":"assistant"} inside a
// string, a decoy that must not be mistaken for the type of the record.
std::string toolResult(std::size_t bytes) {
  return R"({"parentUuid":"p","isSidechain":false,"type":"user","uuid":"t-1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":")" +
         std::string(bytes, 'r') + R"("}]},"toolUseResult":{"stdout":"{\"type\":\"assistant\"}"}})";
}

// The head is placed right after the opening brace and must end with a comma, because the uuid
// follows directly. It decides which type or side conversation fields come first.
std::string assistant(const std::string& head, const std::string& id = "a-1") {
  return "{" + head + R"("uuid":")" + id + R"(","message":{"content":[{"type":"text","text":"Spoken words."}]}})";
}

struct Case {
  const char* name;
  std::string line;
  // A line can be decoded and still give no message, as the one cut short does. The reverse does
  // not occur in the table: each row with a message id is also decoded.
  bool decoded;                        // handed to the full decoding
  std::optional<std::string> message;  // the id of the message it gives
};

TEST(ClaudeCodeParserScan, OnlyPossibleAssistantTurnsAreDecoded) {
  const Case cases[] = {
      {"a 6 MiB tool result", toolResult(6 << 20), false, std::nullopt},
      {"an assistant turn", assistant(R"("type":"assistant",)"), true, "a-1"},
      {"its type after its message", R"({"uuid":"a-2","message":{"content":[{"type":"text","text":"Late type."}]},"type":"assistant"})",
       true, "a-2"},
      {"a side conversation", assistant(R"("isSidechain":true,"type":"assistant",)"), false, std::nullopt},
      {"not a side conversation", assistant(R"("isSidechain":false,"type":"assistant",)"), true, "a-1"},
      {"an escaped type", assistant(R"("type":"\u0061ssistant",)"), true, "a-1"},
      {"assistant only inside the message", R"({"type":"user","message":{"role":"assistant","content":"quoted"}})", false,
       std::nullopt},
      {"no type", R"({"uuid":"x","message":{"content":[{"type":"text","text":"Untyped."}]}})", false, std::nullopt},
      {"a type that is not a string", R"({"type":["assistant"],"uuid":"x"})", false, std::nullopt},
      {"a line cut short", R"({"type":"assistant","message":{"content":[{"type":"te)", true, std::nullopt},
  };
  const ClaudeCodeParser parser;
  for (const auto& c : cases) {
    // The count is static and keeps growing across calls, so only the difference around one parse
    // says anything. It must be the full size of the line or exactly 0.
    const auto before = ClaudeCodeParser::_test_bytesDecoded();
    const auto message = parser.parse(TranscriptRecord::jsonl(c.line));
    EXPECT_EQ(ClaudeCodeParser::_test_bytesDecoded() - before, c.decoded ? c.line.size() : 0) << c.name;
    EXPECT_EQ(message ? std::optional<std::string>(message->messageId) : std::nullopt, c.message) << c.name;
    // The same answer as decoding the line and applying the record rules.
    const auto object = json::parseObject(c.line);
    // A line that does not decode counts as giving no message, which lets the cut line be compared
    // like the others.
    const auto whole = object ? ClaudeCodeParser::parseObject(*object) : std::nullopt;
    EXPECT_EQ(message.has_value(), whole.has_value()) << c.name;
  }
}

TEST(ClaudeCodeParserScan, ANewestPageDecodesOnlyItsAssistantLines) {
  // Sixteen replies, each followed by the tool's output, one of them 6 MiB:
  // the page decodes the sixteen replies' bytes and nothing of the rest,
  // the same count however large the tool results are.
  const std::string path = tailer_fixtures::scratchPath("page-6mib");
  std::string file;
  std::size_t replies = 0;
  for (int k = 0; k < 16; ++k) {
    const std::string reply = assistant(R"("type":"assistant",)", "a-" + std::to_string(k));
    // Only the reply's own bytes are added, without the line feed, since the count covers the line
    // passed to the parser.
    replies += reply.size();
    file += reply + "\n" + toolResult(k == 5 ? std::size_t{6} << 20 : 30000) + "\n";
  }
  tailer_fixtures::writeFile(path, file);
  const auto before = ClaudeCodeParser::_test_bytesDecoded();
  SessionHistory history(path, HistorySource::ClaudeCode);
  // Asking for exactly as many messages as there are replies forces the page back to the first
  // line, past every tool result, including the 6 MiB one after a-5.
  const auto page = history.loadOlder(16);
  ASSERT_EQ(page.size(), 16u);
  EXPECT_EQ(page.front().messageId, "a-15");
  EXPECT_EQ(page.back().messageId, "a-0");
  // Equality also rules out decoding a reply twice on the way back, which a check for an upper
  // bound of the file size would miss.
  EXPECT_EQ(ClaudeCodeParser::_test_bytesDecoded() - before, replies);
  ::unlink(path.c_str());
}

TEST(ClaudeCodeParserScan, TheDecoderSkipsWhatThePlainReadRulesOut) {
  const ClaudeCodeRecordDecoder decoder;
  EXPECT_FALSE(decoder.mayHoldAssistantTurn(toolResult(1000))) << "the word assistant inside a tool result";
  EXPECT_TRUE(decoder.mayHoldAssistantTurn(assistant(R"("type":"assistant",)")));
  // The fragment begins inside the word, so its type cannot be read. The answer has to be yes when
  // in doubt: a needless decode costs time, but a wrong no would lose a turn.
  EXPECT_TRUE(decoder.mayHoldAssistantTurn(R"(ssistant","message":{)")) << "a line cut by a window is decoded";
}

}  // namespace scan

}  // namespace
}  // namespace murla::transcripts
