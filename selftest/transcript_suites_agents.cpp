// Live-tail suites of the six agents besides Claude Code: each agent's
// forward reader over a scratch transcript grown step by step, its parser on
// literal records, and the forward road against a reference (the backward
// pager, or an expected-results file kept beside the fixture).
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/paths.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/aider.h"
#include "transcripts/cline.h"
#include "transcripts/codex.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/pi.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace murla::selftest {

using transcripts::HistoryMessage;
using transcripts::HistorySource;
using transcripts::LiveTailReader;
using transcripts::LiveTailReaderRegistry;
using transcripts::TailOffset;
using transcripts::TranscriptRecord;

namespace {

constexpr const char* kArrow = "\u2192";

// Builds check names of one shape: "re-read at EOF" and "0 records" are joined by a spaced arrow.
std::string arrow(const std::string& before, const std::string& after) { return before + " " + kArrow + " " + after; }

// Makes a path and creates nothing, which is why the suites can also use it for a file or folder
// that must not exist. The fresh uuid keeps runs at the same time apart, and an empty extension
// gives a folder name.
std::string scratchName(const std::string& prefix, const std::string& extension) {
  return platform::tempDir() + prefix + ids::uuid() + extension;
}

// Family step 1.
void checkIdentity(const Recorder& check, const LiveTailReader& reader, const std::string& sourceId) {
  // The lookup can come back empty, so found is tested before its id is read; an unregistered
  // agent then fails a check instead of dereferencing null.
  const auto found = LiveTailReaderRegistry::reader(sourceId);
  check("registry resolves by source id", found && found->id() == sourceId);
  check("reader id matches tts-sources.json", reader.id() == sourceId);
  check("parser id is " + sourceId, reader.parser().id() == sourceId);
}

// Family step 2's failure: two fixed lines and status 1.
int unreadableFixture(const std::string& tag, const std::string& path) {
  writeStderrLine(tag + " FAIL could not read fixture at " + path);
  writeStderrLine(tag + " 0 passed, 1 failed");
  return 1;
}

TranscriptRecord firstOrEmpty(const std::vector<TranscriptRecord>& records) {
  return records.empty() ? TranscriptRecord::jsonl("") : records.front();
}

// Count check, then the per-index id and text checks when the counts agree.
void checkParity(const Recorder& check, const std::string& prefix, const std::string& countName,
                 const std::vector<MessagePair>& golden, const std::vector<MessagePair>& forward,
                 bool requireSome = false) {
  // Two empty lists agree in size and would pass, so requireSome lets a caller demand at least one
  // golden message. When the sizes differ the function stops after the count check, because the
  // loop indexes both lists with the same i.
  const bool same = forward.size() == golden.size();
  check(countName, same && (!requireSome || !golden.empty()));
  if (!same) return;
  for (std::size_t i = 0; i < golden.size(); ++i) {
    const std::string index = prefix + "message[" + std::to_string(i) + "]";
    check(index + " messageId parity (" + golden[i].first + ")", golden[i].first == forward[i].first);
    check(index + " text parity", golden[i].second == forward[i].second);
  }
}

// Needs all three marks: an outer type of response_item, a payload of type message and the role
// assistant. Text that is no JSON object, or has no payload object, gives false and is counted
// among the lines that must parse to nothing.
bool isCodexAssistantLine(const std::string& line) {
  const auto object = json::parseObject(line);
  if (!object || json::getString(*object, "type") != std::optional<std::string>("response_item")) return false;
  const Json* payload = json::getObject(*object, "payload");
  return payload != nullptr && json::getString(*payload, "type") == std::optional<std::string>("message") &&
         json::getString(*payload, "role") == std::optional<std::string>("assistant");
}

// What differs between the Codex and the Pi suite.
struct JsonlSuite {
  std::string tag;
  std::string sourceId;
  HistorySource source;
  // Names the environment variable handed to fixturePath together with relativePath, which starts
  // with a slash.
  const char* overrideVariable;
  std::string relativePath;
  std::string scratchPrefix;
  // Must contain the quoted key "text", since the suite cuts the line right after the opening
  // quote of the last one. Without it rfind gives npos, adding one wraps to 0, and the first piece
  // would be empty, so the partial-line step would test nothing.
  std::string lateLine;
  // Decides from the raw line whether a message may be expected. It has to work without the
  // suite's parser, or the parser would be checked against itself.
  std::function<bool(const std::string&)> isAssistantLine;
  // Runs its own check on the fixture and appends the lines for the first write, of which the
  // suite uses two. It may append fewer, even none.
  std::function<void(const Recorder&, const std::vector<std::string>&, std::vector<std::string>&)> pickLines;
  // Gets the parse result as it is, so it has to cope with an empty optional.
  std::function<void(const Recorder&, const std::optional<HistoryMessage>&)> completedChecks;
  std::string nonAssistantCheck;
};

// Runs in two halves. The first grows a scratch file and follows the byte cursor through a first
// read, a re-read, a split line and an offset past the end. The second leaves the scratch file
// aside and compares the parser, line by line over the whole fixture, with the pager's messages
// from the same fixture.
int runJsonlSuite(const JsonlSuite& suite, const LiveTailReader& reader) {
  Counts counts;
  const Recorder check = Recorder::passFail(counts, suite.tag);
  checkIdentity(check, reader, suite.sourceId);

  const std::string path = fixturePath(suite.overrideVariable, suite.relativePath);
  const auto fixture = readUtf8File(path);
  if (!fixture) return unreadableFixture(suite.tag, path);
  const auto lines = splitNonEmptyLines(*fixture);
  std::vector<std::string> picked;
  suite.pickLines(check, lines, picked);
  // Fills up with empty strings, so picked[0] and picked[1] exist below. It also drops whatever a
  // picker appended beyond two.
  picked.resize(2);  // a short fixture already failed its count check

  const TranscriptFile file(scratchName(suite.scratchPrefix, ".jsonl"));
  auto atEnd = [&] { return TailOffset::byte(file.fileSize()); };
  file.append(picked[0] + "\n" + picked[1] + "\n");
  auto read = reader.readSince(file.path(), TailOffset::byte(0));
  check(arrow("two complete lines", "2 records"), read.records.size() == 2);
  check("newOffset == file size after 2 lines", read.newOffset == atEnd());
  const TailOffset p1 = read.newOffset;

  read = reader.readSince(file.path(), p1);
  check(arrow("re-read at EOF", "0 records"), read.records.empty());
  check(arrow("re-read at EOF", "same offset"), read.newOffset == p1);

  // The late line arrives in two writes, the first ending right after the
  // quote that opens its last "text" key.
  const std::size_t cut = suite.lateLine.rfind("\"text\"") + 1;
  file.append(suite.lateLine.substr(0, cut));
  // Keeps the cursor from before the partial write. The read that follows must return this same
  // value, and the read after the second piece then starts here and sees the line from its first
  // byte.
  const TailOffset before = read.newOffset;
  read = reader.readSince(file.path(), before);
  check(arrow("partial trailing line", "0 records"), read.records.empty());
  check(arrow("partial trailing line", "cursor does NOT advance"), read.newOffset == before);
  file.append(suite.lateLine.substr(cut) + "\n");
  read = reader.readSince(file.path(), read.newOffset);
  check(arrow("completed line", "1 record"), read.records.size() == 1);
  check("completed newOffset == file size", read.newOffset == atEnd());
  const TailOffset p2 = read.newOffset;
  const TranscriptRecord completed = firstOrEmpty(read.records);
  // A record holds either raw line bytes or a parsed object. For a line file the bytes are
  // expected, so the other kind is recorded as one failure and not parsed.
  if (!completed.isJsonl()) {
    check("completed record is .jsonl", false);
  } else {
    suite.completedChecks(check, reader.parser().parse(completed));
  }

  read = reader.readSince(file.path(), p2);
  check("no re-emit after completion", read.records.empty());
  read = reader.readSince(file.path(), TailOffset::byte(file.fileSize() + 10000));
  check(arrow("offset past EOF", "0 records (no crash)"), read.records.empty());

  // Taken from the fixture, not from the scratch file, so the late line appears in neither list.
  const auto golden = pagerMessagesOldestFirst(path, suite.source);
  std::vector<MessagePair> forward;
  int nonAssistant = 0;
  int gaveNothing = 0;
  for (const auto& line : lines) {
    const auto message = reader.parser().parse(TranscriptRecord::jsonl(line));
    // An assistant line without a message is skipped silently, and the count check tells whether
    // the pager skipped it too. On the other side each line must give nothing, which the two
    // counters compare.
    if (suite.isAssistantLine(line)) {
      if (message) forward.push_back(messagePair(*message));
    } else {
      ++nonAssistant;
      if (!message) ++gaveNothing;
    }
  }
  checkParity(check, "", "parser emitted same count as SessionHistory", golden, forward);
  // Also fails when the fixture has no such line, since 0 == 0 would prove nothing.
  check(suite.nonAssistantCheck, nonAssistant > 0 && gaveNothing == nonAssistant);
  return finish(suite.tag, counts);
}

}  // namespace

// Fills in what is particular to Codex and leaves the steps to runJsonlSuite. Its records are
// nested: the role and the content sit inside payload, not at the top level.
int runCodexLiveTailSelfTest(const std::string&) {
  const transcripts::CodexReader reader;
  JsonlSuite suite;
  suite.tag = "[codex-livetail]";
  suite.sourceId = "codex";
  suite.source = HistorySource::Codex;
  suite.overrideVariable = "TTS_CODEX_LIVETAIL_FIXTURE";
  suite.relativePath = "/tasks/fixtures/harness/codex/transcript.jsonl";
  suite.scratchPrefix = "ttsCodexLiveTail-";
  suite.lateLine =
      R"({"type":"response_item","timestamp":"2026-05-02T09:09:00.000Z","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Late reply."}]}})";
  suite.isAssistantLine = isCodexAssistantLine;
  // Picks by position and not by content: the first and the third line, leaving out the second.
  // From a fixture of two lines it takes just the first, and the suite then fills the other place
  // with an empty string.
  suite.pickLines = [](const Recorder& check, const std::vector<std::string>& lines, std::vector<std::string>& picked) {
    check("fixture has at least 3 lines (2 assistant + 1 user)", lines.size() >= 3);
    if (!lines.empty()) picked.push_back(lines[0]);
    if (lines.size() >= 3) picked.push_back(lines[2]);
  };
  // The late line carries no id of its own, so only its text is compared.
  suite.completedChecks = [](const Recorder& check, const std::optional<HistoryMessage>& message) {
    check("completed line text 'Late reply.'", message && message->text == "Late reply.");
  };
  suite.nonAssistantCheck = "all non-assistant lines (user) returned nil";
  return runJsonlSuite(suite, reader);
}

// Fills in what is particular to Pi and leaves the steps to runJsonlSuite. Here the role sits
// inside message, while the id stands beside it at the top level.
int runPiLiveTailSelfTest(const std::string&) {
  const transcripts::PiReader reader;
  JsonlSuite suite;
  suite.tag = "[pi-livetail]";
  suite.sourceId = "pi";
  suite.source = HistorySource::Pi;
  suite.overrideVariable = "TTS_PI_LIVETAIL_FIXTURE";
  suite.relativePath = "/tasks/fixtures/harness/pi/transcript.jsonl";
  suite.scratchPrefix = "ttsPiLiveTail-";
  suite.lateLine =
      R"({"type":"message","id":"deadbeef","parentId":null,"timestamp":"2026-06-04T07:20:00.000Z","message":{"role":"assistant","content":[{"type":"text","text":"Late reply."}]}})";
  suite.isAssistantLine = [](const std::string& line) { return isPiAssistantLine(line); };
  // Goes through the lines in file order and keeps the first two that are assistant lines,
  // wherever they stand. The list stops growing at two, so the check for at least two in effect
  // asks for exactly two.
  suite.pickLines = [](const Recorder& check, const std::vector<std::string>& lines, std::vector<std::string>& picked) {
    for (const auto& line : lines) {
      if (isPiAssistantLine(line) && picked.size() < 2) picked.push_back(line);
    }
    check("fixture has at least 2 assistant lines", picked.size() >= 2);
  };
  suite.completedChecks = [](const Recorder& check, const std::optional<HistoryMessage>& message) {
    check("completed line text 'Late reply.'", message && message->text == "Late reply.");
    check("completed line id is top-level obj.id", message && message->messageId == "deadbeef");
  };
  suite.nonAssistantCheck = "all non-assistant lines returned nil";
  return runJsonlSuite(suite, reader);
}

// Aider keeps a Markdown log, which the reader returns in sections; prompts and headers come back
// as records too. The checks on new content therefore count parsed messages where the line-based
// suites count records. The first part works on a scratch log, the second on the fixture.
int runAiderLiveTailSelfTest(const std::string&) {
  static const std::string tag = "[aider-livetail]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);
  const transcripts::AiderReader reader;
  checkIdentity(check, reader, "aider");

  const std::string path = fixturePath("TTS_AIDER_LIVETAIL_FIXTURE", "/tasks/fixtures/harness/aider/transcript.md");
  // The content is not kept: this read just finds out early whether the file can be read. The
  // sections used below come from the reader itself.
  if (!readUtf8File(path)) return unreadableFixture(tag, path);

  // Two turns with the same answer and different times. An id made from the answer's text alone
  // would be the same for both, and the check for distinct ids would fail.
  const std::string t1 =
      "# aider chat started at 2026-05-03 07:59:00\n\n"
      "#### 2026-05-03 08:00:00\n> please edit foo.py\n\n#### aider response\nApplied edit to foo.py.\n"
      "#### 2026-05-03 08:05:00\n> please edit foo.py again\n\n#### aider response\nApplied edit to foo.py.\n";
  const std::string t2 =
      "#### 2026-05-03 08:10:00\n> explain the change\n\n#### aider response\n"
      "Here is a longer unique response explaining the change in detail.\n";

  const TranscriptFile file(scratchName("ttsAiderLiveTail-", ".md"));
  file.append(t1);
  const auto pairs = parsedMessages(reader, file.path());
  check(arrow("two turns", "2 parsed assistant messages"), pairs.size() == 2);
  check("both responses share the same body", !pairs.empty() && pairs.front().second == "Applied edit to foo.py." &&
                                                  pairs.back().second == "Applied edit to foo.py.");
  // Both ids fall back to the empty string when nothing was parsed. They are then equal, and the
  // check for distinct ids fails as it should; a single message fails it too, being both front and
  // back.
  const std::string firstId = pairs.empty() ? "" : pairs.front().first;
  const std::string lastId = pairs.empty() ? "" : pairs.back().first;
  check(arrow("identical bodies, different turns", "distinct messageIds"), firstId != lastId);

  // parsedMessages returned only ids and texts, so the cursor has to be fetched by a read of its
  // own.
  const TailOffset q1 = reader.readSince(file.path(), TailOffset::byte(0)).newOffset;
  auto read = reader.readSince(file.path(), q1);
  check(arrow("re-read at EOF", "0 records"), read.records.empty());
  check(arrow("re-read at EOF", "same offset"), read.newOffset == q1);

  // Has to be taken before the append: it marks the end of the second turn, so the next read
  // covers just the bytes of t2.
  const TailOffset q2 = reader.readSince(file.path(), TailOffset::byte(0)).newOffset;
  file.append(t2);
  read = reader.readSince(file.path(), q2);
  std::vector<HistoryMessage> third;
  // One turn can come as several records, so those that parse are gathered first and the message
  // count is checked afterwards.
  for (const auto& record : read.records) {
    if (auto message = reader.parser().parse(record)) third.push_back(*message);
  }
  check(arrow("append 3rd turn", "1 new parsed message"), third.size() == 1);
  check("3rd message text is the unique body",
        third.size() == 1 && third[0].text == "Here is a longer unique response explaining the change in detail.");
  check("3rd newOffset == file size", read.newOffset == TailOffset::byte(file.fileSize()));

  const auto golden = pagerMessagesOldestFirst(path, HistorySource::Aider);
  checkParity(check, "", "forward parsed same count as SessionHistory", golden, parsedMessages(reader, path));

  // The mark that the fixture loop below expects at the start of an assistant section. It is taken
  // from the parser class and not written out again, so the suite follows if it changes.
  const std::string sentinel(transcripts::AiderParser::tsSentinel);
  auto nothingFrom = [&](const std::string& text) { return !reader.parser().parse(TranscriptRecord::jsonl(text)); };
  // This section does start with the sentinel and still must give nothing, so the mark alone does
  // not make a message. The two sections after it have no sentinel.
  check(arrow("preamble section", "nil"),
        nothingFrom(sentinel + "\naider chat started at 2026-05-03 07:59:00\nsome preamble"));
  check(arrow("timestamp-header section", "nil"), nothingFrom("2026-05-03 08:00:00\n"));
  check(arrow("user-prompt section", "nil"), nothingFrom("> please do a thing"));

  std::size_t stamped = 0;
  std::size_t unstamped = 0;
  for (const auto& record : reader.readSince(path, TailOffset::byte(0)).records) {
    // Records that are no raw bytes, or whose bytes are not valid UTF-8, are left out of both
    // counts.
    if (!record.isJsonl() || !text::isValidUtf8(record.bytes())) continue;
    const bool parses = reader.parser().parse(record).has_value();
    // With a start position of 0, rfind can match only at the very beginning, so this asks whether
    // the section begins with the sentinel without searching the rest.
    if (record.bytes().rfind(sentinel, 0) == 0) {
      stamped += parses ? 1 : 0;
    } else {
      unstamped += parses ? 1 : 0;
    }
  }
  // The left-hand count holds the stamped sections that gave a message, and it has to reach the
  // number the pager found. With an empty golden list both would be 0, hence the extra condition.
  check("every stamped (assistant) fixture section parses", !golden.empty() && stamped == golden.size());
  check("no non-assistant fixture section parses to non-nil", unstamped == 0);
  return finish(tag, counts);
}

// Covers two storage forms with different cursors. A .json document is one array that is written
// anew on each change, so its position is a message index; a .jsonl file grows at its end, so its
// position is a byte offset. Each phase has its own scratch file and its own comparison with the
// pager.
int runGeminiLiveTailSelfTest(const std::string&) {
  static const std::string tag = "[gemini-livetail]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);
  const transcripts::GeminiReader reader;
  checkIdentity(check, reader, "gemini");
  auto isGeminiObject = [](const Json& object) {
    return json::getString(object, "type") == std::optional<std::string>("gemini");
  };

  // Whole-document phase.
  const std::string docPath = scratchName("ttsGeminiLiveTail-", ".json");
  // Four shapes: a gemini message with an id, a user message, a gemini message without an id, and
  // one whose content is a plain string. The user message counts in the index but must not parse
  // to a message.
  std::vector<Json> messages = {
      json::parse(R"({"type": "gemini", "id": "wd-1", "timestamp": "2026-05-03T08:00:00.000Z", "content": [{"text": "Whole-doc one."}]})").value(),
      json::parse(R"({"type": "user", "content": [{"text": "a question"}]})").value(),
      json::parse(R"({"type": "gemini", "timestamp": "2026-05-03T08:01:00.000Z", "content": [{"text": "Whole-doc two, hashed id."}]})").value(),
      json::parse(R"({"type": "gemini", "timestamp": "2026-05-03T08:02:00.000Z", "content": "Whole-doc three, string content."})").value(),
  };
  writeDoc(messages, docPath);
  const std::int64_t s0 = fileSizeOf(docPath);
  // Attaching starts behind what is already there. The index counts all four entries, the user
  // message included, so it is 4 and not 3.
  check(".json initialOffset == messageIndex(count)", reader.initialOffset(docPath) == TailOffset::messageIndex(4));
  auto read = reader.readSince(docPath, TailOffset::messageIndex(0));
  // Reading does not filter by role: the user message comes back as a record, and it is the parser
  // that turns it into nothing.
  check(arrow(".json readSince(0)", "N records"), read.records.size() == 4);
  check(arrow(".json readSince(0)", "newOffset messageIndex(N)"), read.newOffset == TailOffset::messageIndex(4));
  check(".json records are .jsonObject", std::all_of(read.records.begin(), read.records.end(),
                                                     [](const TranscriptRecord& r) { return r.isJsonObject(); }));
  read = reader.readSince(docPath, read.newOffset);
  check(arrow(".json re-read at tail", "0 records"), read.records.empty());
  check(arrow(".json re-read at tail", "cursor unchanged"), read.newOffset == TailOffset::messageIndex(4));

  messages.push_back(json::parse(R"({"type": "gemini", "timestamp": "2026-05-03T08:03:00.000Z", "content": [{"text": "The newly appended whole-doc message."}]})").value());
  // Writes the whole array again, now with five entries. Reading on from index 4 must give the
  // entry at index 4 alone.
  writeDoc(messages, docPath);
  read = reader.readSince(docPath, TailOffset::messageIndex(4));
  check(arrow(".json rewrite", "exactly 1 new record"), read.records.size() == 1);
  check(arrow(".json rewrite", "newOffset messageIndex(N+1)"), read.newOffset == TailOffset::messageIndex(5));
  // Chooses nullopt before front() could be called on an empty batch, so a read without records
  // ends in the failed check below.
  const auto appended = read.records.empty() ? std::nullopt : reader.parser().parse(read.records.front());
  if (appended) {
    check(".json new record text is the appended body", appended->text == "The newly appended whole-doc message.");
  } else {
    check(".json new record parses", false);
  }
  const std::int64_t s1 = fileSizeOf(docPath);
  // Shows that a rewrite changes the file's length as a whole. Both sizes must also be above zero,
  // so a file that was not written cannot pass.
  check(".json rewrite changed total byte size (array re-serialized)", s0 > 0 && s1 > 0 && s0 != s1);
  // These five records are used again by the loop below that builds docForward, so read must not
  // be assigned anew in between.
  read = reader.readSince(docPath, TailOffset::messageIndex(0));
  check(arrow(".json from index 0", "replays all N+1 (what a byte reset would do)"), read.records.size() == 5);

  const auto docGolden = pagerMessagesOldestFirst(docPath, HistorySource::Gemini);
  std::vector<MessagePair> docForward;
  int docOthers = 0;
  int docOthersNil = 0;
  for (const auto& record : read.records) {
    const auto message = reader.parser().parse(record);
    if (record.object().is_object() && isGeminiObject(record.object())) {
      if (message) docForward.push_back(messagePair(*message));
    } else {
      ++docOthers;
      if (!message) ++docOthersNil;
    }
  }
  // The last argument demands at least one golden message; without it, a pager and a parser that
  // both found nothing would agree.
  checkParity(check, ".json ", ".json forward count == SessionHistory golden count", docGolden, docForward, true);
  check(".json non-assistant (user) records parse to nil", docOthers > 0 && docOthers == docOthersNil);

  // Line phase.
  const std::string path = fixturePath("TTS_GEMINI_LIVETAIL_FIXTURE", "/tasks/fixtures/harness/gemini/transcript.jsonl");
  const auto fixture = readUtf8File(path);
  if (!fixture) {
    writeStderrLine(tag + " FAIL could not read fixture at " + path);
    // Adds this failure to the checks already counted in the document phase: after 20 passed and 0
    // failed it prints 20 passed, 1 failed.
    writeStderrLine(tag + " " + std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed + 1) +
                    " failed");
    return 1;
  }
  const auto lines = splitNonEmptyLines(*fixture);
  check(".jsonl fixture has at least 4 lines (3 gemini + 1 user)", lines.size() >= 4);
  const TranscriptFile file(scratchName("ttsGeminiLiveTail-", ".jsonl"));
  std::string firstThree;
  // Takes at most three lines and stays in range when the fixture is shorter. The template
  // argument is written out because the literal 3 and size() have different types.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, lines.size()); ++i) firstThree += lines[i] + "\n";
  file.append(firstThree);
  check(".jsonl initialOffset == byte(size)", reader.initialOffset(file.path()) == TailOffset::byte(file.fileSize()));
  read = reader.readSince(file.path(), TailOffset::byte(0));
  check(arrow(".jsonl three complete lines", "3 records"), read.records.size() == 3);
  check(".jsonl newOffset == file size after 3 lines", read.newOffset == TailOffset::byte(file.fileSize()));
  const TailOffset atEnd = read.newOffset;
  read = reader.readSince(file.path(), atEnd);
  check(arrow(".jsonl re-read at EOF", "0 records"), read.records.empty());
  check(arrow(".jsonl re-read at EOF", "same offset"), read.newOffset == atEnd);
  // Stops inside the string value, after "Late " and without a newline. The later piece, reply.
  // with its closing quote, brackets and newline, completes both the text "Late reply." and the
  // JSON line.
  file.append(R"({"type":"gemini","timestamp":"2026-05-03T08:09:00.000Z","content":[{"text":"Late )");
  const TailOffset frozen = read.newOffset;
  read = reader.readSince(file.path(), frozen);
  check(arrow(".jsonl partial trailing line", "0 records"), read.records.empty());
  check(arrow(".jsonl partial trailing line", "cursor frozen"), read.newOffset == frozen);
  file.append("reply.\"}]}\n");
  // Reads from the frozen cursor, which still points to the first byte of the split line, so the
  // record holds both pieces.
  read = reader.readSince(file.path(), frozen);
  check(arrow(".jsonl completed line", "1 record"), read.records.size() == 1);
  check(".jsonl completed newOffset == file size", read.newOffset == TailOffset::byte(file.fileSize()));
  const auto late = read.records.empty() ? std::nullopt : reader.parser().parse(read.records.front());
  if (late) {
    check(".jsonl completed line text 'Late reply.'", late->text == "Late reply.");
  } else {
    check(".jsonl completed record parses", false);
  }
  read = reader.readSince(file.path(), TailOffset::byte(file.fileSize() + 10000));
  check(arrow(".jsonl offset past EOF", "0 records (no crash)"), read.records.empty());

  const auto golden = pagerMessagesOldestFirst(path, HistorySource::Gemini);
  std::vector<MessagePair> forward;
  int others = 0;
  int othersNil = 0;
  for (const auto& line : lines) {
    const auto object = json::parseObject(line);
    const auto message = reader.parser().parse(TranscriptRecord::jsonl(line));
    // A line that is no JSON object lands in the other branch, where it is counted among those
    // that must give nothing.
    if (object && isGeminiObject(*object)) {
      if (message) forward.push_back(messagePair(*message));
    } else {
      ++others;
      if (!message) ++othersNil;
    }
  }
  checkParity(check, ".jsonl ", ".jsonl forward count == SessionHistory golden count", golden, forward, true);
  check(".jsonl non-assistant (user) lines returned nil", others > 0 && others == othersNil);
  return finish(tag, counts);
}

namespace {

// One entry and the message it should become. An empty expected means that the parser must return
// nothing, as for a user turn.
struct GoldenRow {
  Json entry;
  std::optional<MessagePair> expected;
};

// Parses each row as a jsonObject record and compares with its expected pair.
void checkParseTable(const Recorder& check, const LiveTailReader& reader, const std::string& prefix,
                     const std::vector<GoldenRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each entry goes straight to the parser as an object, without a file or a cursor, so a
    // failure here points to parsing and not to reading.
    const auto message = parseRecordWith(reader, TranscriptRecord::jsonObject(rows[i].entry));
    const std::string index = prefix + "[" + std::to_string(i) + "]";
    if (rows[i].expected) {
      // A missing message makes both checks of the row fail; message is tested first, so an empty
      // optional is not dereferenced.
      check(index + " id parity (" + rows[i].expected->first + ")",
            message && message->messageId == rows[i].expected->first);
      check(index + " text parity", message && message->text == rows[i].expected->second);
    } else {
      check(arrow(index + " non-assistant", "nil"), !message);
    }
  }
}

// The array of objects in a file; nothing otherwise.
std::optional<std::vector<Json>> readObjectArray(const std::string& path) {
  const auto bytes = files::read(path);
  if (!bytes) return std::nullopt;
  auto elements = transcripts::ClineReader::decodeArray(*bytes, 0);
  if (!elements) return std::nullopt;
  // The decoded result is local to this function, so its list can be moved out instead of copied.
  return std::move(elements->from);
}

// Does the work of checkParity with the reference read from expected.json, where the order of
// entries has to match the order in forward. An empty reference fails the count check even if
// nothing was parsed; differing sizes end the function before the indexing.
void checkAgainstExpected(const Recorder& check, const std::vector<MessagePair>& forward,
                          const std::vector<Json>& expectedEntries) {
  std::vector<MessagePair> expected;
  for (const auto& entry : expectedEntries) expected.push_back(goldenEntryPair(entry));
  const bool same = forward.size() == expected.size();
  check("fixture parse count == expected.json count", same && !expected.empty());
  if (!same) return;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    check("fixture[" + std::to_string(i) + "] id parity (" + expected[i].first + ")",
          forward[i].first == expected[i].first);
    check("fixture[" + std::to_string(i) + "] text parity", forward[i].second == expected[i].second);
  }
}

// For the literals in these suites: there is no fallback, so the text has to be valid JSON.
Json object(const char* text) { return json::parse(text).value(); }

}  // namespace

// Cline keeps the conversation as one JSON array that is rewritten whole, so the cursor is a
// message index. The steps write the same path with three, then four, then two entries and check
// what each read returns and where the cursor stays. After that come the parse table and the
// fixture.
int runClineLiveTailSelfTest(const std::string&) {
  static const std::string tag = "[cline-livetail]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);
  const transcripts::ClineReader reader;
  checkIdentity(check, reader, "cline");

  const Json c1 = object(R"({"role": "user", "content": "kick off"})");
  const Json c2 = object(R"({"role": "assistant", "content": "<thinking>plan</thinking>First message after attach."})");
  const Json c3 = object(R"({"role": "assistant", "content": [{"type": "text", "text": "Second message, array content."}]})");
  const Json c4 = object(R"({"role": "assistant", "content": "<attempt_completion><result>A newer turn arrives.</result></attempt_completion>"})");
  // The same content as c2 with a ts added. The table below expects the same text but another id,
  // so the ts has to take part in the id.
  const Json c5 = object(R"({"role": "assistant", "ts": 2000, "content": "<thinking>plan</thinking>First message after attach."})");

  const std::string path = scratchName("ttsClineLiveTail-", ".json");
  writeArr({c1, c2, c3}, path);
  check("initialOffset == messageIndex(count)", reader.initialOffset(path) == TailOffset::messageIndex(3));
  auto read = reader.readSince(path, TailOffset::messageIndex(0));
  check(arrow("readSince(0)", "all 3 records"), read.records.size() == 3);
  check(arrow("readSince(0)", "newOffset messageIndex(3)"), read.newOffset == TailOffset::messageIndex(3));
  check("records are .jsonObject", std::all_of(read.records.begin(), read.records.end(),
                                               [](const TranscriptRecord& r) { return r.isJsonObject(); }));
  std::vector<HistoryMessage> narrated;
  for (const auto& record : read.records) {
    if (auto message = reader.parser().parse(record)) narrated.push_back(*message);
  }
  // c1 is a user turn and drops out, which leaves c2 and c3. Neither has a ts, so a parser that
  // required one would give 0 here instead of 2.
  check("both ts-less assistants narrate (bug would drop them)", narrated.size() == 2);
  check("ts-less assistant[0] text", !narrated.empty() && narrated[0].text == "First message after attach.");
  read = reader.readSince(path, read.newOffset);
  check(arrow("re-read at tail", "0 records"), read.records.empty());
  check(arrow("re-read at tail", "cursor unchanged messageIndex(3)"), read.newOffset == TailOffset::messageIndex(3));

  writeArr({c1, c2, c3, c4}, path);
  // Index 3 is where the earlier reads ended. Of the four entries now in the file, the one at that
  // index, c4, is the only new one.
  read = reader.readSince(path, TailOffset::messageIndex(3));
  check(arrow("append", "exactly 1 new record"), read.records.size() == 1);
  check(arrow("append", "newOffset messageIndex(4)"), read.newOffset == TailOffset::messageIndex(4));
  const auto newer = read.records.empty() ? std::nullopt : reader.parser().parse(read.records.front());
  if (newer) {
    check("newer record text parity", newer->text == "A newer turn arrives.");
    check("newer record id parity (JS golden, no ts)", newer->messageId == "44b2934d43decbe5");
  } else {
    check("newer record parses", false);
  }
  check("TailOffset.advanced takes new value for messageIndex",
        TailOffset::messageIndex(3).advanced(TailOffset::messageIndex(4)) == TailOffset::messageIndex(4));

  // Two entries remain while the cursor stands at 4, so there is nothing beyond it to return. The
  // cursor must also stay at 4: set back to 0, it would bring c1 and c2 out a second time.
  writeArr({c1, c2}, path);
  read = reader.readSince(path, TailOffset::messageIndex(4));
  check(arrow("array shrink (no byte-reset)", "0 records"), read.records.empty());
  check(arrow("array shrink", "cursor held at messageIndex(4)"), read.newOffset == TailOffset::messageIndex(4));

  // The path has just been made up and no file was written to it. The odd index 42 shows that the
  // cursor comes back as given and is not set to 0.
  read = reader.readSince(scratchName("ttsClineMissing-", ".json"), TailOffset::messageIndex(42));
  check(arrow("missing file", "0 records, cursor untouched"),
        read.records.empty() && read.newOffset == TailOffset::messageIndex(42));

  // Goes over the shapes again with their ids. c2 loses its thinking block, c4 is reduced to what
  // stands inside the result tag, and c1, a user turn, has to give nothing.
  checkParseTable(check, reader, "parse",
                  {{c1, std::nullopt},
                   {c2, MessagePair{"6bc9f45bce018919", "First message after attach."}},
                   {c3, MessagePair{"ab98d9457c1a795e", "Second message, array content."}},
                   {c4, MessagePair{"44b2934d43decbe5", "A newer turn arrives."}},
                   {c5, MessagePair{"1084219ef7ab62e2", "First message after attach."}}});

  // The override names a folder here, not a file, because two files are read from it.
  const std::string folder = fixturePath("TTS_CLINE_LIVETAIL_FIXTURE", "/tasks/fixtures/harness/cline");
  const auto transcript = readObjectArray(folder + "/transcript.json");
  const auto expected = readObjectArray(folder + "/expected.json");
  // Recorded as an ordinary failed check, so the summary still counts the checks that ran before
  // it. Both files are needed, and one without the other ends the suite as well.
  if (!transcript || !expected) {
    check("could read cline fixture (transcript.json + expected.json)", false);
    return finish(tag, counts);
  }
  std::vector<MessagePair> forward;
  for (const auto& entry : *transcript) {
    // Entries without a message are left out, so forward lines up by position with expected.json,
    // which is compared entry by entry.
    if (auto message = parseRecordWith(reader, TranscriptRecord::jsonObject(entry))) forward.push_back(messagePair(*message));
  }
  checkAgainstExpected(check, forward, *expected);
  // Compares with the size of the decoded array and not with forward.size(), since the index also
  // counts entries that give no message.
  check("fixture initialOffset == messageIndex(arr.count)",
        reader.initialOffset(folder + "/transcript.json") ==
            TailOffset::messageIndex(static_cast<std::int64_t>(transcript->size())));
  return finish(tag, counts);
}

// OpenCode keeps one file per message in a folder, so the cursor is a time taken from the files'
// modification times. The suite writes files with chosen times, reads on from the returned cursor,
// and then checks the parser on literals and on the fixture.
int runOpenCodeLiveTailSelfTest(const std::string&) {
  static const std::string tag = "[opencode-livetail]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);
  const transcripts::OpenCodeReader reader;
  checkIdentity(check, reader, "opencode");

  const Json o1 = object(R"({"id": "u1", "role": "user", "content": "kick off", "createdAt": "2026-06-01T00:00:00Z"})");
  const Json o2 = object(R"({"id": "a1", "role": "assistant", "content": "First message after attach.", "createdAt": "2026-06-01T00:01:00Z"})");
  const Json o3 = object(R"({"role": "assistant", "content": [{"type": "text", "text": "Array "}, {"type": "text", "text": "content here."}], "createdAt": "2026-06-01T00:02:00Z"})");
  const Json o4 = object(R"({"role": "assistant", "text": "A newer turn arrives.", "createdAt": "2026-06-01T00:03:00Z"})");
  // Created at 00:00:30, before o2, but written last. Together with its early file time it plays
  // the part of a message that turns up late.
  const Json o5 = object(R"({"role": "assistant", "content": "An out-of-order older turn.", "createdAt": "2026-06-01T00:00:30Z"})");

  const std::string folder = scratchName("ttsOpenCodeLiveTail-", "");
  ::mkdir(folder.c_str(), 0700);
  // The number is the file's modification time in milliseconds. Setting it by hand makes the
  // cursors fixed values, 3000 after these three files, whatever the clock says during the run.
  writeMsg(o1, "001.json", 1000, folder);
  writeMsg(o2, "002.json", 2000, folder);
  writeMsg(o3, "003.json", 3000, folder);
  check("initialOffset == unixMs(max file mtime)", reader.initialOffset(folder) == TailOffset::unixMs(3000));
  auto read = reader.readSince(folder, TailOffset::unixMs(0));
  check(arrow("readSince(0)", "all 3 records"), read.records.size() == 3);
  check(arrow("readSince(0)", "newOffset unixMs(3000)"), read.newOffset == TailOffset::unixMs(3000));
  // The compact form of each message, to be compared with the record bytes. A record must equal
  // one of the three exactly, so a reader that parsed and wrote the JSON in another form would
  // fail. The order of the records is not checked here.
  const std::vector<std::string> written = {json::compact(o1).value_or(""), json::compact(o2).value_or(""),
                                            json::compact(o3).value_or("")};
  check("records are .jsonl (file bytes)", std::all_of(read.records.begin(), read.records.end(), [&](const TranscriptRecord& r) {
          return r.isJsonl() && std::find(written.begin(), written.end(), r.bytes()) != written.end();
        }));
  std::vector<HistoryMessage> narrated;
  for (const auto& record : read.records) {
    if (auto message = reader.parser().parse(record)) narrated.push_back(*message);
  }
  // Of three records the user turn drops out, and o2 has to come before o3. This depends on the
  // order in which the reader returns the files.
  check("readSince(0) narratable order: user dropped, assistant first",
        narrated.size() == 2 && narrated[0].text == "First message after attach.");
  // The newest file is stamped exactly 3000, the same as the cursor. It must not come back, so a
  // file at the cursor's own time that was already read counts as read.
  read = reader.readSince(folder, read.newOffset);
  check(arrow("re-read at tail", "0 records"), read.records.empty());
  check(arrow("re-read at tail", "cursor unchanged unixMs(3000)"), read.newOffset == TailOffset::unixMs(3000));

  writeMsg(o4, "004.json", 5000, folder);
  read = reader.readSince(folder, read.newOffset);
  check(arrow("newer-mtime file", "exactly 1 new record"), read.records.size() == 1);
  check(arrow("newer-mtime file", "newOffset unixMs(5000)"), read.newOffset == TailOffset::unixMs(5000));
  const auto newer = read.records.empty() ? std::nullopt : reader.parser().parse(read.records.front());
  if (newer) {
    check("newer record text parity", newer->text == "A newer turn arrives.");
    check("newer record id parity (JS golden)", newer->messageId == "7a31f442612d518b");
  } else {
    check("newer record parses", false);
  }
  writeMsg(o5, "005.json", 1500, folder);
  // From a cursor known only by its time, as one restored from a plain
  // number: a file stamped before it counts as read.
  read = reader.readSince(folder, TailOffset::unixMs(5000));
  check("older-mtime out-of-order file is NOT re-narrated", read.records.empty());
  check(arrow("older-mtime re-read", "cursor stays unixMs(5000)"), read.newOffset == TailOffset::unixMs(5000));
  // With 5000 and 1500 the result is 5000. A cursor that took the new value, as the byte and index
  // kinds do, would fall back to 1500 and let files between the two times be read again.
  check("TailOffset.advanced takes max for unixMs",
        TailOffset::unixMs(5000).advanced(TailOffset::unixMs(1500)) == TailOffset::unixMs(5000));
  // Nothing was created at this path, so there is no folder to list. The cursor has to come back
  // as it was given, 42.
  read = reader.readSince(scratchName("ttsOpenCodeMissing-", ""), TailOffset::unixMs(42));
  check(arrow("missing dir", "0 records, cursor untouched"),
        read.records.empty() && read.newOffset == TailOffset::unixMs(42));

  // o2 keeps its own id, a1, while the entries without one get a derived id. In o3 the two parts
  // are joined by a newline and the space at the end of the first part stays, hence "Array
  // \ncontent here.".
  checkParseTable(check, reader, "golden parse",
                  {{o1, std::nullopt},
                   {o2, MessagePair{"a1", "First message after attach."}},
                   {o3, MessagePair{"d8c368e566704b20", "Array \ncontent here."}},
                   {o4, MessagePair{"7a31f442612d518b", "A newer turn arrives."}},
                   {o5, MessagePair{"af35f96dd59745b2", "An out-of-order older turn."}}});

  const std::string fixture = fixturePath("TTS_OPENCODE_LIVETAIL_FIXTURE", "/tasks/fixtures/harness/opencode");
  const auto expected = readObjectArray(fixture + "/expected.json");
  const auto listing = transcripts::OpenCodeReader::messageFiles(fixture + "/messages");
  if (!expected || !listing) {
    check("could read opencode fixture (messages/ + expected.json)", false);
    return finish(tag, counts);
  }
  std::vector<std::string> names;
  for (const auto& f : *listing) {
    // Keeps other files in the folder out of the comparison, where each would be read and parsed
    // as a message.
    if (isJsonFileName(f.name)) names.push_back(f.name);
  }
  // The comparison goes by position, so the order must not depend on how the folder was listed.
  // Names are sorted as text: 002.json comes before 010.json, but 10.json would come before
  // 2.json, so numbers need leading zeros.
  std::sort(names.begin(), names.end());
  std::vector<MessagePair> forward;
  for (const auto& name : names) {
    const auto bytes = files::read(fixture + "/messages/" + name);
    // An unreadable file is passed over here. If it held an expected message, forward is one short
    // and the count check reports it.
    if (!bytes) continue;
    // The whole file goes in as one jsonl record, the same kind of record that readSince gives for
    // this agent.
    if (auto message = parseRecordWith(reader, TranscriptRecord::jsonl(*bytes))) forward.push_back(messagePair(*message));
  }
  checkAgainstExpected(check, forward, *expected);
  // The fixture files have whatever times they were given on this machine, so no exact value can
  // be expected. Not being 0 is enough to show that the times were read.
  check("fixture initialOffset is non-zero (file mtimes interpreted)",
        !(reader.initialOffset(fixture + "/messages") == TailOffset::unixMs(0)));
  return finish(tag, counts);
}

}  // namespace murla::selftest
