// The session tailer on a live main loop: deliveries driven by the file
// watch alone (the poll is set far out), re-arming after deletion and
// rename of a file that is still held open, transcripts saved whole by
// rename, path changes and start cursors.
#include "core/file_sink.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "transcripts/claude_code.h"
#include "transcripts/codex.h"
#include "transcripts/opencode.h"
#include "transcripts/pi.h"
#include "transcripts/jsonl.h"
#include "platform/file_watch.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

using reader_test::put;
using reader_test::scratchJsonl;
using reader_test::toldAbout;

// Long enough that only the watch can have delivered within a test.
constexpr double kNoPoll = 3600.0;
// Generous bound for a condition that normally holds within milliseconds,
// also on a loaded machine.
constexpr double kWait = 60.0;


std::string line(const std::string& id, const std::string& text = "some reply text") {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})" + "\n";
}

void appendFile(const std::string& path, const std::string& bytes) {
  // One write() of the whole text, as an agent appends a record.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Recorded {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::string> sessions;
  std::vector<TailOffset> offsets;
};

std::shared_ptr<SessionTailer> makeTailer(Recorded& rec, std::function<std::string()> path,
                                          std::optional<TailOffset> start, double poll = kNoPoll,
                                          LiveTailReaderPtr reader = std::make_shared<ClaudeCodeReader>()) {
  return SessionTailer::make(test_support::tailReadPool(),
      std::move(reader), "sess", start, std::move(path),
      [&rec](const std::string& sid, const HistoryMessage& m) {
        rec.sessions.push_back(sid);
        rec.ids.push_back(m.messageId);
        rec.texts.push_back(m.text);
      },
      [&rec](const std::string&, const TailOffset& o) { rec.offsets.push_back(o); }, poll);
}

bool waitForIds(const Recorded& rec, std::size_t n) {
  return platform::runMainLoopFor(kWait, [&] { return rec.ids.size() >= n; });
}

TEST(SessionTailerTest, AttachStartsAtTheEndAndTheWatchDeliversEachLineOnce) {
  const std::string path = scratchJsonl("watch");
  put(path, line("old-1") + line("old-2"));
  Recorded rec;
  auto tailer = makeTailer(rec, [path] { return path; }, std::nullopt);
  ASSERT_TRUE(test_support::startPlaced(*tailer));
  EXPECT_EQ(tailer->offset(), TailOffset::byte(currentFileSize(path)));
  ASSERT_TRUE(tailer->watchedPath().has_value());

  appendFile(path, line("new-1"));
  ASSERT_TRUE(waitForIds(rec, 1));
  // A half-written record waits for its newline.
  const std::string next = line("new-2");
  appendFile(path, next.substr(0, 20));
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(rec.ids, std::vector<std::string>{"new-1"});
  appendFile(path, next.substr(20));
  ASSERT_TRUE(waitForIds(rec, 2));
  platform::runMainLoopFor(0.1);
  EXPECT_EQ(rec.ids, (std::vector<std::string>{"new-1", "new-2"}));
  EXPECT_EQ(rec.sessions, (std::vector<std::string>{"sess", "sess"}));
  EXPECT_EQ(tailer->offset(), TailOffset::byte(currentFileSize(path)));
  ::unlink(path.c_str());
}

TEST(SessionTailerTest, DeletionWhileTheAgentHoldsTheFileOpenReArms) {
  // The new file is written whole: decided at the watch's event, no poll.
  const test_support::ComebackSettle settle(0);
  const std::string path = scratchJsonl("held");
  put(path, line("before"));
  const int agentFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // keeps the inode alive
  ASSERT_GE(agentFd, 0);
  Recorded rec;
  auto tailer = makeTailer(rec, [path] { return path; }, std::nullopt);
  tailer->start();

  // The transcript is deleted and a new one created at the same path before
  // the main loop runs: only the attribute event reports the deletion.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  put(path, line("fresh"));
  ASSERT_TRUE(waitForIds(rec, 1));
  EXPECT_EQ(rec.ids, std::vector<std::string>{"fresh"});
  // The watch now follows the new file.
  appendFile(path, line("fresh-2"));
  ASSERT_TRUE(waitForIds(rec, 2));
  EXPECT_EQ(rec.ids.back(), "fresh-2");
  ::close(agentFd);
  ::unlink(path.c_str());
}

TEST(SessionTailerTest, RenameAwayFollowsTheFileAtThePath) {
  const std::string path = scratchJsonl("renamed");
  const std::string moved = path + ".old";
  put(path, line("x"));
  Recorded rec;
  auto tailer = makeTailer(rec, [path] { return path; }, TailOffset::byte(0));
  tailer->start();
  tailer->tickNow();
  ASSERT_EQ(rec.ids, std::vector<std::string>{"x"});
  // The agent moves its transcript aside and writes a new one that repeats
  // the old record: only the new record is news.
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  put(path, line("x") + line("replacement"));
  ASSERT_TRUE(waitForIds(rec, 2));
  EXPECT_EQ(rec.ids.back(), "replacement");
  appendFile(moved, line("into-the-old-file"));
  appendFile(path, line("after-rename"));
  ASSERT_TRUE(waitForIds(rec, 3));
  platform::runMainLoopFor(0.1);
  EXPECT_EQ(rec.ids, (std::vector<std::string>{"x", "replacement", "after-rename"}));
  ::unlink(path.c_str());
  ::unlink(moved.c_str());
}

TEST(SessionTailerTest, ReplacedTranscriptNeverRepeatsWhatWasDelivered) {
  // Each case starts from a transcript "a", "b" whose two messages were
  // delivered, changes the file, ticks, and names what the tick delivers.
  const std::string longA = line("a", std::string(200, 'x'));
  const std::string before = longA + line("b");
  auto byRename = [](const std::string& bytes) {
    return [bytes](const std::string& path, SessionTailer&) {
      put(path + ".tmp", bytes);
      ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
    };
  };
  auto inPlace = [](const std::string& bytes) {
    return [bytes](const std::string& path, SessionTailer&) { put(path, bytes); };
  };
  auto recreated = [](const std::string& bytes, bool tickWhileMissing) {
    return [bytes, tickWhileMissing](const std::string& path, SessionTailer& tailer) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      if (tickWhileMissing) tailer.tickNow();
      put(path, bytes);
    };
  };
  const std::string unrelatedLonger = line("x", std::string(300, 'y')) + line("y");
  // Each change is written whole before the tick: decided at once.
  const test_support::ComebackSettle settle(0);
  struct Case {
    const char* name;
    std::function<void(const std::string&, SessionTailer&)> change;
    std::vector<std::string> delivered;
    // An empty file holds nothing to decide on: the cursor stands until it
    // holds something.
    bool cursorStands = false;
  };
  const std::vector<Case> cases = {
      {"same records and a new one, by rename", byRename(before + line("c")), {"c"}},
      {"same records and a new one, rewritten in place", inPlace(before + line("c")), {"c"}},
      {"same records only, by rename", byRename(before), {}},
      {"older record edited, by rename", byRename(line("a", "edited") + line("b") + line("c")), {"c"}},
      {"shorter file still holding the last delivered line", inPlace(line("b") + line("c")), {"c"}},
      // Another file is taken as an attach takes one: its newest reply.
      {"unrelated longer file, by rename", byRename(unrelatedLonger), {"y"}},
      {"unrelated longer file, rewritten in place", inPlace(unrelatedLonger), {"y"}},
      {"unrelated shorter file, by rename", byRename(line("s")), {"s"}},
      {"unrelated shorter file, truncated in place", inPlace(line("s")), {"s"}},
      {"empty file, by rename", byRename(""), {}, true},
      {"deleted and recreated between ticks with a new record", recreated(before + line("c"), false), {"c"}},
      {"deleted and recreated between ticks, unrelated and longer", recreated(unrelatedLonger, false), {"y"}},
      {"deleted, seen missing, recreated with a new record", recreated(before + line("c"), true), {"c"}},
      {"deleted, seen missing, recreated unrelated", recreated(unrelatedLonger, true), {"y"}},
  };
  for (const auto& c : cases) {
    const std::string path = scratchJsonl("replaced");
    put(path, before);
    Recorded rec;
    auto tailer = makeTailer(rec, [path] { return path; }, TailOffset::byte(0));
    tailer->start();
    tailer->tickNow();
    ASSERT_EQ(rec.ids, (std::vector<std::string>{"a", "b"})) << c.name;

    c.change(path, *tailer);
    tailer->tickNow();
    EXPECT_EQ(std::vector<std::string>(rec.ids.begin() + 2, rec.ids.end()), c.delivered) << c.name;
    EXPECT_EQ(tailer->offset(), TailOffset::byte(c.cursorStands ? static_cast<std::int64_t>(before.size())
                                                                : currentFileSize(path)))
        << c.name;

    // The cursor stands on a line boundary of the new file.
    const std::size_t count = rec.ids.size();
    appendFile(path, line("next"));
    tailer->tickNow();
    EXPECT_EQ(std::vector<std::string>(rec.ids.begin() + static_cast<std::ptrdiff_t>(count), rec.ids.end()),
              std::vector<std::string>{"next"})
        << c.name;
    tailer->stop();
    ::unlink(path.c_str());
  }
}

// The agents whose transcripts are JSON lines read by byte cursor, each with
// a turn as it writes one: the user's line and the assistant's reply, whose
// text is "Reply <n>.".
struct LineAgent {
  const char* name;
  LiveTailReaderPtr reader;
  std::function<std::string(int)> turn;
};

std::vector<LineAgent> lineAgents() {
  const auto reply = [](int n) { return "Reply " + std::to_string(n) + "."; };
  return {
      {"claude code", std::make_shared<ClaudeCodeReader>(),
       [reply](int n) {
         return R"({"type":"user","uuid":"u-)" + std::to_string(n) +
                R"(","message":{"role":"user","content":"go on"}})" "\n" +
                line("a-" + std::to_string(n), reply(n));
       }},
      {"codex", std::make_shared<CodexReader>(),
       [reply](int n) {
         const std::string stamp = R"({"timestamp":"2026-05-02T09:)" + std::to_string(10 + n) + R"(:00.000Z",)";
         return stamp + R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go on"}]}})" "\n" +
                stamp + R"("type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                reply(n) + R"("}]}})" "\n";
       }},
      {"pi", std::make_shared<PiReader>(),
       [reply](int n) {
         return R"({"type":"message","id":"u)" + std::to_string(n) +
                R"(","message":{"role":"user","content":[{"type":"text","text":"go on"}]}})" "\n" +
                R"({"type":"message","id":"p)" + std::to_string(n) +
                R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + reply(n) + R"("}]}})" "\n";
       }},
  };
}

// Writes the whole transcript to a temporary file and renames it over the
// old one, as an agent that saves the whole file at every turn does.
void saveWhole(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  put(tmp, bytes);
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// An agent that saves its whole transcript by rename, fifteen times in a row
// after the attach, then twice after a restart from the stored cursor: every
// save's reply is heard once, in order, though no line was delivered before
// the first save of either run.
TEST(SessionTailerTest, SavesByRenameAreEachHeardOnceFromTheFirstAfterAnAttachOrARestart) {
  for (const LineAgent& agent : lineAgents()) {
    SCOPED_TRACE(agent.name);
    const std::string path = scratchJsonl("saved-whole");
    std::string transcript;
    for (int n = 1; n <= 3; ++n) transcript += agent.turn(n);  // before the attach: never heard
    put(path, transcript);
    std::vector<std::string> expected;
    TailOffset stored = TailOffset::byte(0);
    {
      Recorded rec;
      auto tailer = makeTailer(rec, [path] { return path; }, std::nullopt, kNoPoll, agent.reader);
      ASSERT_TRUE(test_support::startPlaced(*tailer));
      for (int n = 4; n < 4 + 15; ++n) {
        transcript += agent.turn(n);
        saveWhole(path, transcript);
        tailer->tickNow();
        expected.push_back("Reply " + std::to_string(n) + ".");
        ASSERT_EQ(rec.texts, expected) << "after save " << n;
      }
      EXPECT_EQ(tailer->offset(), TailOffset::byte(currentFileSize(path)));
      tailer->stop();
      stored = rec.offsets.back();
    }
    Recorded rec;
    auto tailer = makeTailer(rec, [path] { return path; }, stored, kNoPoll, agent.reader);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    ASSERT_EQ(tailer->offset(), stored);
    for (int n = 19; n <= 20; ++n) {
      transcript += agent.turn(n);
      saveWhole(path, transcript);
      tailer->tickNow();
    }
    platform::runMainLoopFor(0.1);  // a save heard twice would come with the watch's passes
    tailer->tickNow();
    EXPECT_EQ(rec.texts, (std::vector<std::string>{"Reply 19.", "Reply 20."}));
    tailer->stop();
    ::unlink(path.c_str());
  }
}

// One save by rename right after the attach, nothing delivered before it.
// Only a file that holds, before the cursor, what was read up to it goes on
// from the cursor (an empty transcript holds nothing, so any file does);
// any other is taken as an attach takes a transcript: from its end, its
// newest reply heard. Either way reading goes on with the next append.
TEST(SessionTailerTest, ASaveByRenameGoesOnFromTheCursorOnlyWhenItHoldsWhatWasRead) {
  for (const LineAgent& agent : lineAgents()) {
    SCOPED_TRACE(agent.name);
    const std::string history = agent.turn(1) + agent.turn(2);
    // The last record read written again other than it was, of the same
    // length and ending as it did: the bytes just before the cursor alone
    // cannot tell.
    std::string otherLast = history;
    const std::size_t lastLine = otherLast.rfind('\n', otherLast.size() - 2) + 1;
    otherLast.replace(otherLast.find("\"type\"", lastLine), 6, "\"kind\"");
    ASSERT_EQ(otherLast.substr(otherLast.size() - 64), history.substr(history.size() - 64));
    struct Case {
      const char* name;
      std::string atAttach;
      std::string saved;
      std::vector<std::string> heard;
    };
    const std::vector<Case> cases = {
        {"the history and a new turn", history, history + agent.turn(3), {"Reply 3."}},
        {"the history and two new turns", history, history + agent.turn(3) + agent.turn(4), {"Reply 3.", "Reply 4."}},
        {"empty at the attach, then a turn", "", agent.turn(3), {"Reply 3."}},
        // Any other file is taken as an attach takes one: its newest reply.
        {"other turns, longer than the history", history, agent.turn(5) + agent.turn(6) + agent.turn(7),
         {"Reply 7."}},
        {"the history's turns swapped, and a new one", history, agent.turn(2) + agent.turn(1) + agent.turn(3),
         {"Reply 3."}},
        {"the last record read rewritten, ending as it did, and a new turn", history, otherLast + agent.turn(3),
         {"Reply 3."}},
    };
    // The last case starts as the history did: it is decided once it stood
    // still this long.
    const test_support::ComebackSettle settle(0.05);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = scratchJsonl("saved-once");
      put(path, c.atAttach);
      Recorded rec;
      auto tailer = makeTailer(rec, [path] { return path; }, std::nullopt, kNoPoll, agent.reader);
      ASSERT_TRUE(test_support::startPlaced(*tailer));
      saveWhole(path, c.saved);
      EXPECT_TRUE(platform::runMainLoopFor(kWait, [&] {
        tailer->tickNow();
        return tailer->offset() == TailOffset::byte(currentFileSize(path));
      }));
      EXPECT_EQ(rec.texts, c.heard);
      const std::size_t heard = rec.texts.size();
      appendFile(path, agent.turn(9));
      tailer->tickNow();
      EXPECT_EQ(std::vector<std::string>(rec.texts.begin() + static_cast<std::ptrdiff_t>(heard), rec.texts.end()),
                std::vector<std::string>{"Reply 9."});
      tailer->stop();
      ::unlink(path.c_str());
    }
  }
}

TEST(SessionTailerTest, MissingTranscriptIsPickedUpByThePoll) {
  const std::string path = scratchJsonl("late");
  Recorded rec;
  auto tailer = makeTailer(rec, [path] { return path; }, std::nullopt, 0.05);
  ASSERT_TRUE(test_support::startPlaced(*tailer));
  EXPECT_FALSE(tailer->watchedPath().has_value());
  EXPECT_EQ(tailer->offset(), TailOffset::byte(0));
  put(path, line("one") + line("two"));
  ASSERT_TRUE(waitForIds(rec, 2));
  EXPECT_EQ(tailer->watchedPath(), std::optional<std::string>(path));
  ::unlink(path.c_str());
}

// A start cursor past the end of the file (one stored by an earlier run,
// the file cut or replaced since) takes the file as an attach does: from its
// end.
TEST(SessionTailerTest, StartCursorIsClampedToTheFile) {
  const std::string path = scratchJsonl("clamp");
  put(path, std::string(199, 'x') + "\n");
  struct Case {
    std::optional<TailOffset> start;
    TailOffset expected;
  };
  for (const auto& c : std::vector<Case>{{TailOffset::byte(1000000), TailOffset::byte(200)},
                                         {TailOffset::byte(201), TailOffset::byte(200)},
                                         {TailOffset::byte(200), TailOffset::byte(200)},
                                         {TailOffset::byte(-5), TailOffset::byte(200)},
                                         {TailOffset::byte(50), TailOffset::byte(50)},
                                         {TailOffset::byte(0), TailOffset::byte(0)},
                                         {std::nullopt, TailOffset::byte(200)},
                                         {TailOffset::messageIndex(9), TailOffset::messageIndex(9)}}) {
    Recorded rec;
    auto tailer = makeTailer(rec, [path] { return path; }, c.start);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    EXPECT_EQ(tailer->offset(), c.expected) << c.expected.description();
    tailer->stop();
  }
  ::unlink(path.c_str());
}

// A run stops at a cursor; while nothing reads, the transcript is cut and
// written past that cursor again. The next start checks the marks the
// cursor carries (the bytes before it, the record that ends at it) and takes
// a rewritten file as an attach does (its newest reply, nothing older); a
// file that only grew reads on from the cursor. A cursor with the record
// mark alone (stored before the other was kept) is checked with it; one
// without a mark starts where it says, as before.
TEST(SessionTailerTest, AStartWhoseRecordWasRewrittenTakesTheFileAsAnAttachDoes) {
  const std::string a = line("a", "The first answer, heard.");
  const std::string b = line("b", "The last answer, heard.");
  const std::string longer = line("new", "The answer that took the last one's place, longer than it was.");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool marked;
    bool rewritten;
    std::vector<std::string> delivered;
    bool windowMarked = true;
  };
  const std::vector<Case> cases = {
      {"grown only", [&](const std::string& path) { appendFile(path, line("c")); }, true, false, {"c"}},
      {"last answer removed at a line boundary, a longer one written",
       [&](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(a.size())), 0);
         appendFile(path, longer);
       },
       true, true, {"new"}},
      {"the same rewrite under a cursor stored with the record mark alone",
       [&](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(a.size())), 0);
         appendFile(path, longer);
       },
       true, true, {"new"}, false},
      {"cut in the middle of a line, written past the cursor",
       [&](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(a.size() + b.size() / 2)), 0);
         appendFile(path, "\n" + longer);
       },
       true, true, {"new"}},
      {"the same rewrite under a cursor stored without a mark",
       [&](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(a.size())), 0);
         appendFile(path, longer);
       },
       false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratchJsonl("rewritten");
    put(path, a + b);
    TailOffset stopped = TailOffset::byte(0);
    {
      Recorded rec;
      auto tailer = makeTailer(rec, [path] { return path; }, TailOffset::byte(0));
      tailer->start();
      tailer->tickNow();
      ASSERT_EQ(rec.ids, (std::vector<std::string>{"a", "b"}));
      stopped = rec.offsets.back();
      tailer->stop();
    }
    ASSERT_EQ(stopped, TailOffset::byte(static_cast<std::int64_t>(a.size() + b.size())));
    ASSERT_TRUE(stopped.recordMark()) << "the reported cursor carries the mark of the record ending at it";
    ASSERT_TRUE(stopped.windowMark()) << "and the digest of the bytes before it";
    c.change(path);
    ASSERT_GT(currentFileSize(path), stopped.intValue()) << "never shorter: the size alone cannot tell";

    Recorded rec;
    TailOffset start = c.marked ? stopped : TailOffset::byte(stopped.intValue());
    if (!c.windowMarked) start = start.withWindowMark(std::nullopt);
    auto tailer = makeTailer(rec, [path] { return path; }, start);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    EXPECT_EQ(tailer->startFoundRewritten(), c.rewritten);
    EXPECT_EQ(tailer->offset(), c.rewritten ? TailOffset::byte(currentFileSize(path)) : stopped);
    tailer->tickNow();
    EXPECT_EQ(rec.ids, c.delivered);
    tailer->stop();
    ::unlink(path.c_str());
  }
}

TEST(SessionTailerTest, PathChangeKeepsOrResetsTheCursor) {
  const test_support::ComebackSettle settle(0);  // the shorter file is there whole
  const std::string first = scratchJsonl("first");
  const std::string longer = scratchJsonl("longer");
  const std::string shorter = scratchJsonl("shorter");
  put(first, line("a1"));
  const std::int64_t cursor = currentFileSize(first);
  put(longer, std::string(static_cast<std::size_t>(cursor - 1), ' ') + "\n" + line("b-after-cursor"));
  put(shorter, line("c"));
  ASSERT_LT(currentFileSize(shorter), cursor);

  Recorded rec;
  std::string current = first;
  auto tailer = makeTailer(rec, [&current] { return current; }, std::nullopt);
  tailer->start();
  current = longer;
  tailer->tickNow();
  EXPECT_EQ(tailer->watchedPath(), std::optional<std::string>(longer));
  EXPECT_EQ(rec.ids, std::vector<std::string>{"b-after-cursor"});
  current = shorter;
  tailer->tickNow();
  EXPECT_EQ(rec.ids.back(), "c");
  EXPECT_EQ(tailer->offset(), TailOffset::byte(currentFileSize(shorter)));
  for (const auto& p : {first, longer, shorter}) ::unlink(p.c_str());
}

TEST(SessionTailerTest, MessagesWithoutIdAreNeverDelivered) {
  const std::string path = scratchJsonl("noid");
  put(path, "");
  Recorded rec;
  auto tailer = makeTailer(rec, [path] { return path; }, TailOffset::byte(0));
  tailer->start();
  appendFile(path, R"({"type":"assistant","message":{"content":[{"type":"text","text":"anonymous"}]}})" "\n" +
                       line("named"));
  tailer->tickNow();
  EXPECT_EQ(rec.ids, std::vector<std::string>{"named"});
  ::unlink(path.c_str());
}

// A record nested too deep to decode safely is passed over like a broken
// one; the records after it are still delivered.
TEST(SessionTailerTest, ATooDeepRecordIsSkippedAndTheNextDelivered) {
  const std::string path = scratchJsonl("deep");
  put(path, "");
  Recorded rec;
  auto tailer = makeTailer(rec, [path] { return path; }, TailOffset::byte(0));
  tailer->start();
  const std::string deep = R"({"type":"assistant","uuid":"deep","message":{"content":[{"type":"text","text":"x"}]},"x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}\n";
  appendFile(path, deep + line("after"));
  tailer->tickNow();
  EXPECT_EQ(rec.ids, std::vector<std::string>{"after"});
  ::unlink(path.c_str());
}

TEST(SessionTailerTest, TwoTailersShareAFileAndStopIndependently) {
  const std::string path = scratchJsonl("shared");
  put(path, "");
  Recorded a, b;
  auto ta = makeTailer(a, [path] { return path; }, std::nullopt);
  auto tb = makeTailer(b, [path] { return path; }, std::nullopt);
  ta->start();
  tb->start();
  ta->stop();
  appendFile(path, line("only-b"));
  ASSERT_TRUE(waitForIds(b, 1));
  platform::runMainLoopFor(0.1);
  EXPECT_TRUE(a.ids.empty());
  ::unlink(path.c_str());
}

TEST(SessionTailerTest, ASinkMayStopOrDropTheTailer) {
  const std::string path = scratchJsonl("reentrant");
  put(path, "");
  const std::size_t watchesBefore = platform::FileWatch::armedCount();
  std::vector<std::string> ids;
  std::shared_ptr<SessionTailer> tailer;
  tailer = SessionTailer::make(test_support::tailReadPool(), std::make_shared<ClaudeCodeReader>(), "s", std::nullopt,
                               [path] { return path; },
                               [&](const std::string&, const HistoryMessage& m) {
                                 ids.push_back(m.messageId);
                                 tailer.reset();  // the last outside reference goes away mid-tick
                               },
                               {}, kNoPoll);
  tailer->start();
  EXPECT_EQ(platform::FileWatch::armedCount(), watchesBefore + 1);
  appendFile(path, line("first") + line("second"));
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !tailer; }));
  EXPECT_EQ(platform::FileWatch::armedCount(), watchesBefore);
  appendFile(path, line("third"));
  platform::runMainLoopFor(0.2);
  // The tick that was running finishes its batch; nothing follows.
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second"}));
  ::unlink(path.c_str());
}

// A reader that can name no message (a Claude Code record without "uuid" or
// "message"."id") skips it, and says so once rather than never or per message.
TEST(SessionTailerTest, AMessageWithoutAnIdIsSkippedAndSaidOnce) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  const std::size_t before = test_support::readFile(sink->filePath()).size();

  const std::string path = scratchJsonl("no-id");
  put(path, "");
  std::vector<std::string> ids;
  auto tailer = SessionTailer::make(test_support::tailReadPool(),
      std::make_shared<ClaudeCodeReader>(), "no-id", std::nullopt, [path] { return path; },
      [&](const std::string&, const HistoryMessage& m) { ids.push_back(m.messageId); }, {}, 0.05);
  tailer->start();
  const std::string noId = R"({"type":"assistant","message":{"content":[{"type":"text","text":"no id here"}]}})" "\n";
  appendFile(path, noId);
  appendFile(path, noId);
  appendFile(path, R"({"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"named"}]}})" "\n");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !ids.empty(); }));
  appendFile(path, noId);
  appendFile(path, R"({"type":"assistant","uuid":"u-2","message":{"content":[{"type":"text","text":"named"}]}})" "\n");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return ids.size() >= 2; }));
  tailer->stop();
  EXPECT_EQ(ids, (std::vector<std::string>{"u-1", "u-2"}));

  sink->flush();
  const std::string added = test_support::readFile(sink->filePath()).substr(before);
  std::size_t told = 0;
  for (auto at = added.find("message without an id skipped"); at != std::string::npos;
       at = added.find("message without an id skipped", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << added;
  EXPECT_NE(added.find(path), std::string::npos) << added;
}

// Another reader's behaviour, except that a transcript holding "DAMAGED"
// makes its read throw, as a parser meeting a shape it never expected does.
class ThrowingReader : public LiveTailReader {
 public:
  std::string_view id() const override { return inner_.id(); }
  TailOffset initialOffset(const std::string& path) const override { return inner_.initialOffset(path); }
  const HarnessParser& parser() const override { return inner_.parser(); }
  TailRead readSince(const std::string& path, const TailOffset& offset) const override {
    if (test_support::readFile(path).find("DAMAGED") != std::string::npos) {
      ++throws;
      throw std::runtime_error("type_error: not an array");
    }
    return inner_.readSince(path, offset);
  }
  mutable std::atomic<int> throws{0};

 private:
  ClaudeCodeReader inner_;
};

// A pass whose read throws, from the watch or the poll: said once in the log
// (not once per pass), the cursor left where it was, and the transcript read
// again when it changes, so what a later valid rewrite adds is heard.
TEST(SessionTailerTest, AReadThatThrowsIsSaidOnceAndTheNextChangeIsHeard) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  const std::size_t before = test_support::readFile(sink->filePath()).size();
  auto toldSince = [&] {
    sink->flush();
    const std::string added = test_support::readFile(sink->filePath()).substr(before);
    std::size_t told = 0;
    for (auto at = added.find("transcript read failed"); at != std::string::npos;
         at = added.find("transcript read failed", at + 1))
      ++told;
    return told;
  };

  const std::string path = scratchJsonl("throwing");
  put(path, line("u-1"));
  auto reader = std::make_shared<ThrowingReader>();
  std::vector<std::string> ids;
  auto tailer = SessionTailer::make(test_support::tailReadPool(), reader, "throwing", std::nullopt,
                                    [path] { return path; },
                                    [&](const std::string&, const HistoryMessage& m) { ids.push_back(m.messageId); },
                                    {}, 0.05);
  tailer->start();
  appendFile(path, line("u-2", "DAMAGED"));
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return reader->throws >= 1 && toldSince() >= 1; }));
  // Damaged again, by another change: read (and failing) again, not said again.
  const int thrown = reader->throws;
  appendFile(path, line("u-3", "DAMAGED"));
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return reader->throws > thrown; }));
  EXPECT_TRUE(ids.empty());

  // Rewritten valid: what it adds past the cursor is heard.
  put(path, line("u-1") + line("u-4", "mended"));
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !ids.empty(); }));
  EXPECT_EQ(ids, (std::vector<std::string>{"u-4"}));
  EXPECT_EQ(toldSince(), 1u);
  tailer->stop();
  ::unlink(path.c_str());
}

// A transcript that is there but cannot be opened (a folder or a FIFO at its
// path, no read permission) keeps the session silent: that is said once,
// however many polls find it so, and what is written once it can be read is
// narrated.
TEST(SessionTailerTest, ATranscriptThatCannotBeOpenedIsSaidOnceAndNarratedOnceItCan) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  const std::string said = "transcript cannot be read";
  enum class Block { folder, fifo, noPermission };
  const struct {
    const char* label;
    Block block;
    const char* cause;
  } cases[] = {
      {"a folder at its path", Block::folder, "not a regular file"},
      {"a FIFO at its path", Block::fifo, "not a regular file"},
      {"no read permission", Block::noPermission, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.block == Block::noPermission && ::geteuid() == 0) {
      // Root opens a file whatever its mode; the folder and the FIFO make
      // the open fail for root as well.
      std::cerr << "case skipped: running as root, a mode of 000 does not stop the read\n";
      continue;
    }
    sink->flush();
    const std::size_t before = test_support::readFile(sink->filePath()).size();
    const std::string path = scratchJsonl("unreadable");
    switch (c.block) {
      case Block::folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      case Block::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Block::noPermission:
        put(path, line("earlier"));
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        break;
    }
    Recorded rec;
    auto tailer = makeTailer(rec, [path] { return path; }, std::nullopt, 0.02);
    tailer->start();
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return toldAbout(said, path, before) >= 1; }));
    // Polls go on finding it so (a pass for each, the file being no regular
    // one or unchanged), and say nothing more.
    platform::runMainLoopFor(0.4);
    EXPECT_EQ(toldAbout(said, path, before), 1u);
    EXPECT_EQ(toldAbout(c.cause, path, before), 1u);

    // Readable: a regular file with a line, then one appended once a pass
    // has placed the cursor in it (at its end, or after the line).
    switch (c.block) {
      case Block::folder: ASSERT_EQ(::rmdir(path.c_str()), 0); put(path, line("earlier")); break;
      case Block::fifo: ASSERT_EQ(::unlink(path.c_str()), 0); put(path, line("earlier")); break;
      case Block::noPermission: ASSERT_EQ(::chmod(path.c_str(), 0600), 0); break;
    }
    const auto placed = TailOffset::byte(static_cast<std::int64_t>(line("earlier").size()));
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return tailer->offset() == placed; }));
    appendFile(path, line("readable-now"));
    ASSERT_TRUE(platform::runMainLoopFor(
        kWait, [&] { return !rec.ids.empty() && rec.ids.back() == "readable-now"; }));
    tailer->stop();
    EXPECT_EQ(std::count(rec.ids.begin(), rec.ids.end(), "readable-now"), 1);
    EXPECT_EQ(toldAbout(said, path, before), 1u);
    ::unlink(path.c_str());
  }
}


// An OpenCode session's transcript is a folder of message files: the passes
// that find nothing new in it say nothing, however many replies come, while a
// file standing where the folder should be is said once.
TEST(SessionTailerTest, AFolderTranscriptIsNotTakenForAnUnreadableFile) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  const std::string said = "transcript cannot be read";
  sink->flush();
  const std::size_t before = test_support::readFile(sink->filePath()).size();
  std::string folder = scratchJsonl("opencode-folder");
  folder.resize(folder.size() - 6);  // no ".jsonl"
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Recorded rec;
  auto tailer = SessionTailer::make(test_support::tailReadPool(), std::make_shared<OpenCodeReader>(), "oc", std::nullopt,
      [folder] { return folder; },
      [&rec](const std::string&, const HistoryMessage& m) { rec.ids.push_back(m.messageId); },
      [&rec](const std::string&, const TailOffset& o) { rec.offsets.push_back(o); }, 0.02);
  ASSERT_TRUE(test_support::startPlaced(*tailer));
  for (const std::string id : {"m1", "m2"}) {
    put(folder + "/" + id + ".json", R"({"id":")" + id + R"(","role":"assistant","content":"A reply."})");
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !rec.ids.empty() && rec.ids.back() == id; }));
    // Polls that find nothing new.
    const std::size_t reports = rec.offsets.size();
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return rec.offsets.size() >= reports + 5; }));
  }
  EXPECT_EQ(rec.ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(toldAbout(said, folder, before), 0u);

  for (const std::string id : {"m1", "m2"}) ::unlink((folder + "/" + id + ".json").c_str());
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  put(folder, "a file, not the session's folder");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return toldAbout(said, folder, before) >= 1; }));
  const std::size_t reports = rec.offsets.size();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return rec.offsets.size() >= reports + 5; }));
  tailer->stop();
  EXPECT_EQ(toldAbout(said, folder, before), 1u);
  EXPECT_EQ(toldAbout("not a folder", folder, before), 1u);
  ::unlink(folder.c_str());
}

}  // namespace
}  // namespace murla::transcripts
