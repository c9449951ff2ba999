// Suites of the transcript road: reading positions, the Claude Code forward
// reader, forward/backward parity over a real transcript, and the session
// tailer on a growing, idle and truncated transcript.
#include "core/check_recorder.h"
#include "core/ids.h"
#include "core/json.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "search/jsonl_tail.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/claude_code.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_history.h"
#include "transcripts/session_tailer.h"

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace murla::selftest {

using transcripts::ClaudeCodeParser;
using transcripts::ClaudeCodeReader;
using transcripts::HistoryMessage;
using transcripts::HistorySource;
using transcripts::LiveTailReaderRegistry;
using transcripts::SessionHistory;
using transcripts::SessionTailer;
using transcripts::TailOffset;
using transcripts::TranscriptRecord;

// Runs each row through advanced() and compares the result with ==. Byte and index offsets take
// the new value whole, so 10 then 15 must give 15 and not 25, while a unixMs offset keeps the
// larger of the two, so 100 then 50 stays at 100. The byte and index rows cover forward moves
// only.
int runTailOffsetSelfTest(const std::string&) {
  static const char* const tag = "[tailoffset]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  struct Case {
    const char* name;
    TailOffset current;
    TailOffset next;
    TailOffset expected;
  };
  const std::vector<Case> cases = {
      {"byte advanced takes new absolute value (replace, not add)", TailOffset::byte(10), TailOffset::byte(15),
       TailOffset::byte(15)},
      {"messageIndex advanced takes new absolute value (replace, not add)", TailOffset::messageIndex(3),
       TailOffset::messageIndex(5), TailOffset::messageIndex(5)},
      {"unixMs advanced by smaller keeps max (monotonic, no backward move)", TailOffset::unixMs(100),
       TailOffset::unixMs(50), TailOffset::unixMs(100)},
      {"unixMs advanced by larger takes new value", TailOffset::unixMs(100), TailOffset::unixMs(150),
       TailOffset::unixMs(150)},
  };
  for (const auto& c : cases) check(c.name, c.current.advanced(c.next) == c.expected);
  check("byte intValue round-trips", TailOffset::byte(42).intValue() == 42);
  return finish(tag, counts);
}

// Grows one scratch file step by step and reads it again after each change, mostly from an offset
// that an earlier read returned. The steps depend on their order: P1 is the end of two lines, P2
// of three and P3 of four, so moving an append changes what the later checks see.
int runLiveTailReaderSelfTest(const std::string&) {
  static const char* const tag = "[livetail]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  // Holds both a uuid and a message.id. The id expected further down is the uuid, u-aaa, so a
  // parser that took m-1 would fail the check.
  const std::string L1 =
      R"({"type":"assistant","uuid":"u-aaa","timestamp":"2026-05-01T10:00:00.000Z","message":{"id":"m-1","content":[{"type":"text","text":"First reply."}]}})";
  const std::string L2 =
      R"({"type":"assistant","uuid":"u-bbb","timestamp":"2026-05-01T10:01:00.000Z","message":{"content":[{"type":"text","text":"Two "},{"type":"text","text":"parts."}]}})";
  const std::string L3 =
      R"({"type":"assistant","uuid":"u-ccc","timestamp":"2026-05-01T10:02:00.000Z","message":{"id":"m-3","content":[{"type":"text","text":"Third reply."}]}})";
  const std::string L4 =
      R"({"type":"assistant","uuid":"u-ddd","message":{"content":[{"type":"text","text":"Fourth reply."}]}})";
  // Cut the line so the first write stops right after the quote that opens
  // its final "text" key.
  const std::size_t L4cut = L4.rfind("\"text\"") + 1;

  // 1-3. Identity.
  const auto found = LiveTailReaderRegistry::reader("claude-code");
  check("registry resolves by source id", found && found->id() == "claude-code");
  check("registry returns nil for unknown source", LiveTailReaderRegistry::reader("nope") == nullptr);
  const ClaudeCodeReader reader;
  check("reader id matches tts-sources.json", reader.id() == "claude-code");

  const TranscriptFile file(platform::tempDir() + "ttsLiveTail-" + ids::uuid() + ".jsonl");
  // Asks for the size at the moment of the call, so a comparison made after an append is against
  // the grown file.
  auto fileOffset = [&] { return TailOffset::byte(file.fileSize()); };
  auto parseFirst = [&](const std::vector<TranscriptRecord>& records, const char* notJsonlName,
                        const char* idName, const char* idValue, const char* textName, const char* textValue) {
    // front() on an empty vector is undefined, so an empty batch is replaced by an empty jsonl
    // record. The id and text checks then still run and are counted.
    const TranscriptRecord first = records.empty() ? TranscriptRecord::jsonl("") : records.front();
    if (!first.isJsonl()) {
      check(notJsonlName, false);
      return;
    }
    const auto message = reader.parser().parse(first);
    check(idName, message && message->messageId == idValue);
    check(textName, message && message->text == textValue);
  };

  // 4-5. Two complete lines in one write.
  file.append(L1 + "\n" + L2 + "\n");
  auto read = reader.readSince(file.path(), TailOffset::byte(0));
  check("two complete lines \u2192 2 records", read.records.size() == 2);
  check("newOffset == file size after 2 lines", read.newOffset == fileOffset());
  const TailOffset P1 = read.newOffset;
  parseFirst(read.records, "first record is .jsonl", "parser yields messageId u-aaa", "u-aaa",
             "parser yields text 'First reply.'", "First reply.");

  // 6. Re-read at the end.
  read = reader.readSince(file.path(), P1);
  check("re-read at EOF \u2192 0 records", read.records.empty());
  check("re-read at EOF \u2192 same offset", read.newOffset == P1);

  // 7. One more line.
  file.append(L3 + "\n");
  read = reader.readSince(file.path(), read.newOffset);
  check("append 3rd line \u2192 1 record", read.records.size() == 1);
  check("3rd newOffset == new file size", read.newOffset == fileOffset());
  const TailOffset P2 = read.newOffset;

  // 8-9. A line written in two pieces.
  file.append(L4.substr(0, L4cut));
  read = reader.readSince(file.path(), P2);
  check("partial trailing line \u2192 0 records", read.records.empty());
  check("partial trailing line \u2192 cursor does NOT advance", read.newOffset == P2);
  file.append(L4.substr(L4cut) + "\n");
  // Starts again at P2, the offset before the first piece, so both pieces come back as one line.
  // Had the cursor moved past the first piece, this read would begin in the middle of the JSON
  // text.
  read = reader.readSince(file.path(), read.newOffset);
  check("completed line \u2192 1 record", read.records.size() == 1);
  check("completed newOffset == file size", read.newOffset == fileOffset());
  const TailOffset P3 = read.newOffset;
  parseFirst(read.records, "completed record is .jsonl", "completed line parses to messageId u-ddd", "u-ddd",
             "completed line text 'Fourth reply.'", "Fourth reply.");

  // 10-11.
  read = reader.readSince(file.path(), P3);
  check("no re-emit after completion", read.records.empty());
  // Starts 10000 bytes beyond the end. Just the empty result is checked; the offset that comes
  // back is left open.
  read = reader.readSince(file.path(), TailOffset::byte(file.fileSize() + 10000));
  check("offset past EOF \u2192 0 records (no crash)", read.records.empty());

  return finish(tag, counts);
}

// Reads one transcript by two roads and compares them: the pages of SessionHistory, put oldest
// first, and the forward parser given one line at a time. The pager's messages are the reference,
// so the expected ids and texts need not be written down here.
int runHarnessParserSelfTest(const std::string&) {
  static const char* const tag = "[harnessparser]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  const char* override = std::getenv("TTS_HARNESSPARSER_FIXTURE");
  // A set variable replaces the whole path, not just the part below the repository root. Even an
  // empty value counts as set, since the test is against nullptr.
  const std::string path =
      override != nullptr ? std::string(override) : repoRoot() + "/tasks/fixtures/harness/claude-code/transcript.jsonl";
  const auto fixture = readUtf8File(path);
  if (!fixture) {
    writeStderrLine(std::string(tag) + " FAIL could not read fixture at " + path);
    writeStderrLine(std::string(tag) + " 0 passed, 1 failed");
    return 1;
  }

  const auto golden = pagerMessagesOldestFirst(path, HistorySource::ClaudeCode);
  const ClaudeCodeParser parser;
  check("parser id is claude-code", parser.id() == "claude-code");

  std::vector<MessagePair> forward;
  int expectedNothing = 0;
  int gaveNothing = 0;
  for (const auto& line : splitNonEmptyLines(*fixture)) {
    const auto object = json::parseObject(line);
    // Classifies the line from its JSON without asking the parser, so the two can disagree and be
    // caught. A line that is no JSON object, or whose isSidechain is true, falls on the side that
    // must parse to nothing; a line without isSidechain stays on the main chain.
    const bool mainChainAssistant = object && json::getString(*object, "type") == std::optional<std::string>("assistant") &&
                                    json::getBool(*object, "isSidechain") != std::optional<bool>(true);
    const auto message = parser.parse(TranscriptRecord::jsonl(line));
    if (mainChainAssistant) {
      // An assistant line that gives no message is not a failure by itself. It is left out of the
      // list, and the count check shows whether the pager left it out too.
      if (message) forward.push_back(messagePair(*message));
    } else {
      ++expectedNothing;
      if (!message) ++gaveNothing;
    }
  }

  check("parser emitted same count as SessionHistory", forward.size() == golden.size());
  // Guards the indexing: the loop runs over golden but also reads forward[i], which would go out
  // of range if forward were shorter.
  if (forward.size() == golden.size()) {
    for (std::size_t i = 0; i < golden.size(); ++i) {
      check("message[" + std::to_string(i) + "] messageId parity (" + golden[i].first + ")",
            golden[i].first == forward[i].first);
      check("message[" + std::to_string(i) + "] text parity", golden[i].second == forward[i].second);
    }
  }
  // Needs at least one such line, because 0 == 0 would otherwise pass on a transcript of nothing
  // but assistant lines.
  check("all non-assistant lines (user + sidechain) returned nil", expectedNothing > 0 && expectedNothing == gaveNothing);
  return finish(tag, counts);
}

// Drives a real tailer over a scratch file, mostly by calling tickNow() by hand, and reads what
// its two sinks recorded. The steps build on each other: the truncation step needs the longer
// content written before it, and stop() has to come last because nothing is delivered after it.
int runSessionTailerSelfTest(const std::string&) {
  static const char* const tag = "[tailer]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  const std::string line1 =
      R"({"type":"assistant","uuid":"u-aaa","timestamp":"2026-05-01T10:00:00.000Z","message":{"id":"m-1","content":[{"type":"text","text":"First reply here."}]}})";
  const std::string userLine = R"({"type":"user","uuid":"u-usr","message":{"content":[{"type":"text","text":"a prompt"}]}})";
  const std::string line2 =
      R"({"type":"assistant","uuid":"u-bbb","timestamp":"2026-05-01T10:01:00.000Z","message":{"id":"m-2","content":[{"type":"text","text":"Second reply here."}]}})";
  const std::string line3 =
      R"({"type":"assistant","uuid":"u-ccc","timestamp":"2026-05-01T10:02:00.000Z","message":{"id":"m-3","content":[{"type":"text","text":"Fresh after reset."}]}})";

  TranscriptFile file(platform::tempDir() + "ttsTailer-" + ids::uuid() + ".jsonl");
  file.writeWhole("");

  // Declared before the tailer, so it is destroyed after it and the sinks handed over below do not
  // outlive their recorder. The names deliveries and offsets further down are references into it
  // and show new entries without being fetched again.
  TailerRecorders recorders;
  auto tailer = SessionTailer::make(SessionTailer::makeReadPool(), std::make_shared<ClaudeCodeReader>(), "sess-1",
                                    TailOffset::byte(0), file.urlProvider(), recorders.deliverySink(),
                                    recorders.offsetRecorder());
  tailer->start();
  const auto& deliveries = recorders.deliveries;
  const auto& offsets = recorders.offsets;
  // Looks at the last persisted offset and is false when none was persisted, so back() is not
  // reached on an empty list.
  auto lastOffsetIsEof = [&](std::int64_t size) {
    return !offsets.empty() && offsets.back().second == TailOffset::byte(size);
  };

  // 1. One assistant line.
  file.append(line1 + "\n");
  tailer->tickNow();
  check("one assistant line \u2192 exactly 1 delivered", deliveries.size() == 1);
  check("delivered sessionId is the tailer's", !deliveries.empty() && deliveries[0].sessionId == "sess-1");
  check("delivered messageId u-aaa", !deliveries.empty() && deliveries[0].messageId == "u-aaa");
  check("delivered text 'First reply here.'", !deliveries.empty() && deliveries[0].text == "First reply here.");
  check("offset persisted", !offsets.empty());
  check("offset advanced to EOF", lastOffsetIsEof(file.fileSize()));

  // 2. Idle tick.
  std::size_t before = deliveries.size();
  // Taken before the tick, so the check compares with the size the file had while nothing was
  // being written.
  const std::int64_t sizeNow = file.fileSize();
  tailer->tickNow();
  check("idle tick \u2192 no re-delivery of line1", deliveries.size() == before);
  check("idle tick \u2192 offset still EOF", lastOffsetIsEof(sizeNow));

  // 3. One user line, then another assistant line.
  before = deliveries.size();
  // Both lines are in place before the single tick, so they arrive as one batch. One new delivery
  // carrying u-bbb shows that the user line was read past without being delivered.
  file.append(userLine + "\n");
  file.append(line2 + "\n");
  tailer->tickNow();
  check("second batch \u2192 exactly 1 new delivery", deliveries.size() == before + 1);
  check("non-assistant line not delivered", !deliveries.empty() && deliveries.back().messageId == "u-bbb");
  check("second delivery text", !deliveries.empty() && deliveries.back().text == "Second reply here.");
  check("offset advanced to new EOF", lastOffsetIsEof(file.fileSize()));

  // 4. Truncation: the file is emptied and gets one fresh line. It no longer
  // holds what was read: taken as an attach takes a transcript once it stood
  // still a moment (a file written back a piece at a time passes through
  // such states), its newest line heard.
  before = deliveries.size();
  file.writeWhole("");
  file.append(line3 + "\n");
  // Unlike in the earlier steps, one tick is not enough here, since the tailer lets the file stand
  // still first. The callback ticks it again on each call and turns true once a delivery beyond
  // the count in before has come; four times the settle time is the limit.
  platform::runMainLoopFor(SessionTailer::kComebackSettle * 4, [&] {
    tailer->tickNow();
    return deliveries.size() > before;
  });
  check("truncation reset \u2192 exactly 1 new delivery", deliveries.size() == before + 1);
  check("post-reset delivery is the fresh line", !deliveries.empty() && deliveries.back().messageId == "u-ccc");
  check("post-reset text", !deliveries.empty() && deliveries.back().text == "Fresh after reset.");
  check("post-reset offset is the new (small) EOF", lastOffsetIsEof(file.fileSize()));

  // 5. After stop() neither the watch nor the poll delivers.
  tailer->stop();
  before = deliveries.size();
  file.append(line2 + "\n");
  // No tickNow() here: a delivery could come only from events the tailer had set up itself. Eight
  // slices of 0.05 give the main loop 0.4 in all to run such events.
  for (int slice = 0; slice < 8; ++slice) platform::runMainLoopFor(0.05);
  check("stop() halts watcher-driven delivery", deliveries.size() == before);

  file.remove();
  return finish(tag, counts);
}

}  // namespace murla::selftest
