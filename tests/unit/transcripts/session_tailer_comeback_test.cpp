// A transcript that is gone for a moment, or changes other than by growing,
// and comes back: for every agent read by byte cursor and every way a file
// comes back, after an attach and after a restart, nothing already heard is
// handed on again and a reply the new file brings is handed on once. A file
// that still holds what was read goes on from the cursor; any other is taken
// as an attach takes one (its newest reply, unless already heard), and the
// log says which of the two it found.
#include "core/file_sink.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "transcripts/aider.h"
#include "transcripts/claude_code.h"
#include "transcripts/codex.h"
#include "transcripts/pi.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/reader_test_support.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/transcripts/tailer_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A namespace of its own: unity builds compile it beside the other tailer tests.
namespace murla::transcripts::comeback_test {
namespace {

using reader_test::put;
using tailer_fixtures::appendFile;
using reader_test::scratch;
using reader_test::toldAbout;

constexpr double kWait = 60.0;  // a bound for what normally takes moments
constexpr double kNoPoll = 3600.0;
const char* const kHolding = "transcript came back holding what was read";
const char* const kWithout = "transcript came back without what was read; taken as at an attach";

// An agent whose transcript is read by byte cursor, with a turn as it writes
// one: the user's prompt, then the reply "Reply <n>.".
struct Agent {
  const char* name;
  std::function<LiveTailReaderPtr()> reader;
  const char* extension;
  std::function<std::string(int n, const std::string& prompt)> turn;
};

std::string reply(int n) { return "Reply " + std::to_string(n) + "."; }

std::vector<Agent> agents() {
  return {
      {"claude code", [] { return std::make_shared<ClaudeCodeReader>(); }, ".jsonl",
       [](int n, const std::string& prompt) {
         return R"({"type":"user","uuid":"u-)" + std::to_string(n) + R"(","message":{"role":"user","content":")" +
                prompt + R"("}})" "\n" R"({"type":"assistant","uuid":"a-)" + std::to_string(n) +
                R"(","message":{"content":[{"type":"text","text":")" + reply(n) + R"("}]}})" "\n";
       }},
      {"codex", [] { return std::make_shared<CodexReader>(); }, ".jsonl",
       [](int n, const std::string& prompt) {
         char stamp[64];
         std::snprintf(stamp, sizeof stamp, R"({"timestamp":"2026-05-02T%02d:%02d:00.000Z",)", 9 + n / 60, n % 60);
         return std::string(stamp) +
                R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                prompt + R"("}]}})" "\n" + stamp +
                R"("type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                reply(n) + R"("}]}})" "\n";
       }},
      {"pi", [] { return std::make_shared<PiReader>(); }, ".jsonl",
       [](int n, const std::string& prompt) {
         return R"({"type":"message","id":"u)" + std::to_string(n) +
                R"(","message":{"role":"user","content":[{"type":"text","text":")" + prompt + R"("}]}})" "\n" +
                R"({"type":"message","id":"p)" + std::to_string(n) +
                R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + reply(n) + R"("}]}})" "\n";
       }},
      {"aider", [] { return std::make_shared<AiderReader>(); }, ".md",
       [](int n, const std::string& prompt) {
         char stamp[32];
         std::snprintf(stamp, sizeof stamp, "2026-05-03 %02d:%02d:00", 8 + n / 60, n % 60);
         return std::string("#### ") + stamp + "\n> " + prompt + "\n\n#### aider response\n" + reply(n) + "\n\n";
       }},
  };
}

// Turns `from`..`to`; the prompt of turn 2 is `second` (to rewrite an
// earlier line with another length).
std::string turns(const Agent& agent, int from, int to, const std::string& second = "go on") {
  std::string out = from == 1 && std::string(agent.extension) == ".md" ? "# aider chat started at 2026-05-03 07:59:00\n\n"
                                                                       : "";
  for (int n = from; n <= to; ++n) out += agent.turn(n, n == 2 ? second : "go on");
  return out;
}

struct Heard {
  std::vector<std::string> texts;
  std::vector<std::string> ids;
  std::vector<TailOffset> offsets;
};

std::shared_ptr<SessionTailer> makeTailer(const Agent& agent, Heard& heard, const std::string& path,
                                          std::optional<TailOffset> start, double poll = kNoPoll) {
  return SessionTailer::make(
      test_support::tailReadPool(), agent.reader(), "sess", start, [path] { return path; },
      [&heard](const std::string&, const HistoryMessage& m) {
        heard.texts.push_back(m.text);
        heard.ids.push_back(m.messageId);
      },
      [&heard](const std::string&, const TailOffset& o) { heard.offsets.push_back(o); }, poll);
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Ticks (and lets the main loop run) until `done` holds; false on time-out.
bool tickUntil(SessionTailer& tailer, const std::function<bool()>& done, double bound = kWait) {
  return platform::runMainLoopFor(bound, [&] {
    tailer.tickNow();
    return done();
  });
}

// How a file comes back at `path` holding `after`. `tick` is a pass of the
// tailer (none while it is stopped): the tailer looks at each state the
// file passes through, as it would at the watch's events.
using Way = std::function<void(const std::string& path, const std::string& after, const std::function<void()>& tick)>;

struct WayCase {
  const char* name;
  Way way;
};

std::vector<WayCase> ways() {
  return {
      {"renamed over",
       [](const std::string& path, const std::string& after, const std::function<void()>& tick) {
         put(path + ".tmp", after);
         ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
         tick();
       }},
      {"moved away and back",
       [](const std::string& path, const std::string& after, const std::function<void()>& tick) {
         const std::string away = path + ".away";
         ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
         tick();
         put(away, after);  // written while away, in place
         ASSERT_EQ(std::rename(away.c_str(), path.c_str()), 0);
         tick();
       }},
      {"deleted and recreated",
       [](const std::string& path, const std::string& after, const std::function<void()>& tick) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         tick();
         put(path, after);
         tick();
       }},
      {"truncated and written back in place, a piece at a time",
       [](const std::string& path, const std::string& after, const std::function<void()>& tick) {
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         tick();
         const std::size_t third = after.size() / 3;
         appendFile(path, after.substr(0, third));
         tick();
         appendFile(path, after.substr(third, third));
         tick();
         appendFile(path, after.substr(2 * third));
         tick();
       }},
      {"a copy put back, written a piece at a time",
       [](const std::string& path, const std::string& after, const std::function<void()>& tick) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         tick();
         put(path, after.substr(0, after.size() / 2));
         tick();
         appendFile(path, after.substr(after.size() / 2));
         tick();
       }},
      {"an editor's backup-style save",
       [](const std::string& path, const std::string& after, const std::function<void()>& tick) {
         const std::string backup = path + "~";
         ASSERT_EQ(std::rename(path.c_str(), backup.c_str()), 0);
         tick();
         put(path, after.substr(0, after.size() / 2));
         tick();
         appendFile(path, after.substr(after.size() / 2));
         ASSERT_EQ(::unlink(backup.c_str()), 0);
         tick();
       }},
  };
}

// What the file holds when it comes back, the transcript read so far being
// turns 1 to 8 (the newest, 8, already heard), and what is then heard.
struct Content {
  const char* name;
  std::function<std::string(const Agent&)> after;
  bool holds;  // what the log is to say of it
  std::vector<std::string> heard;
};

std::vector<Content> contents() {
  const std::string longer = "go on, and tell me more about it";
  return {
      {"the old lines and a new reply", [](const Agent& a) { return turns(a, 1, 9); }, true, {reply(9)}},
      {"the old lines only", [](const Agent& a) { return turns(a, 1, 8); }, true, {}},
      {"an earlier line rewritten longer, and a new reply",
       [longer](const Agent& a) { return turns(a, 1, 9, longer); }, false, {reply(9)}},
      // While nothing read, the reply heard last is known only from what the
      // earlier run stored with its cursor.
      {"an earlier line rewritten longer, nothing new", [longer](const Agent& a) { return turns(a, 1, 8, longer); },
       false, {}},
      {"a copy of other length: an earlier line shorter, nothing new",
       [](const Agent& a) { return turns(a, 1, 8, "go"); }, false, {}},
      {"a shorter file of other turns", [](const Agent& a) { return turns(a, 20, 21); }, false, {reply(21)}},
  };
}

enum class Run { AfterAttach, AfterRestart, WhileStopped };

// The table for one agent: every way of coming back x what the file holds,
// after an attach, after a restart from the stored cursor (with the id of
// the reply heard last, stored beside it), and changed while nothing read
// (the next start decides). Afterwards reading goes on with the next append,
// once.
void everyWayOfComingBack(const Agent& agent) {
  const auto sink = Log::shared()->fileSink();
  for (const WayCase& way : ways()) {
    for (const Content& content : contents()) {
      for (const Run run : {Run::AfterAttach, Run::AfterRestart, Run::WhileStopped}) {
        SCOPED_TRACE(std::string(way.name) + ", " + content.name + ", " +
                     (run == Run::AfterAttach    ? "after an attach"
                      : run == Run::AfterRestart ? "after a restart"
                                                 : "while nothing read"));
        const std::string path = scratch(std::string("comeback") + agent.extension);
        std::optional<TailOffset> start;
        std::string heardLast;  // stored with the cursor, as a narration stores it
        if (run == Run::AfterAttach) {
          put(path, turns(agent, 1, 8));  // turn 8 is heard at the attach
        } else {
          // An earlier run heard turn 8 and stored its cursor.
          put(path, turns(agent, 1, 7));
          Heard before;
          auto first = makeTailer(agent, before, path, std::nullopt);
          ASSERT_TRUE(test_support::startPlaced(*first));
          appendFile(path, agent.turn(8, "go on"));
          ASSERT_TRUE(tickUntil(*first, [&] { return !before.texts.empty(); }));
          ASSERT_EQ(before.texts, std::vector<std::string>{reply(8)});
          first->stop();
          start = before.offsets.back();
          heardLast = before.ids.back();
        }
        const std::string after = content.after(agent);
        if (run == Run::WhileStopped) way.way(path, after, [] {});
        sink->flush();
        const std::size_t logFrom = test_support::readFile(sink->filePath()).size();

        Heard heard;
        auto tailer = makeTailer(agent, heard, path, start);
        tailer->setHeardBefore(heardLast);
        ASSERT_TRUE(test_support::startPlaced(*tailer));
        if (run != Run::WhileStopped) way.way(path, after, [&] { tailer->tickNow(); });
        // Decided: the cursor stands at the end of the file as it came back.
        ASSERT_TRUE(tickUntil(*tailer, [&] { return tailer->offset() == TailOffset::byte(sizeOf(path)); }));
        tailer->tickNow();
        EXPECT_EQ(heard.texts, content.heard);
        if (run != Run::WhileStopped) {
          EXPECT_EQ(toldAbout(content.holds ? kHolding : kWithout, path, logFrom), 1u);
          EXPECT_EQ(toldAbout(content.holds ? kWithout : kHolding, path, logFrom), 0u);
        } else {
          EXPECT_EQ(tailer->startFoundRewritten(), !content.holds);
        }

        const std::size_t count = heard.texts.size();
        appendFile(path, agent.turn(30, "and now?"));
        ASSERT_TRUE(tickUntil(*tailer, [&] { return heard.texts.size() > count; }));
        tailer->tickNow();
        EXPECT_EQ(std::vector<std::string>(heard.texts.begin() + static_cast<std::ptrdiff_t>(count), heard.texts.end()),
                  std::vector<std::string>{reply(30)});
        tailer->stop();
        for (const char* suffix : {"", ".tmp", ".away", "~"}) ::unlink((path + suffix).c_str());
      }
    }
  }
}

const Agent& agentNamed(const std::string& name) {
  static const auto all = agents();
  for (const Agent& a : all)
    if (a.name == name) return a;
  throw std::invalid_argument(name);
}

class SessionTailerComeback : public ::testing::Test {
 protected:
  // Each way writes its states one after another with one pass between, so
  // a short settle is never met by a state the way passes through.
  test_support::ComebackSettle settle_{0.1};
};

TEST_F(SessionTailerComeback, ClaudeCodeHearsWhatIsNewOnceAndNothingOld) { everyWayOfComingBack(agentNamed("claude code")); }
TEST_F(SessionTailerComeback, CodexHearsWhatIsNewOnceAndNothingOld) { everyWayOfComingBack(agentNamed("codex")); }
TEST_F(SessionTailerComeback, PiHearsWhatIsNewOnceAndNothingOld) { everyWayOfComingBack(agentNamed("pi")); }
TEST_F(SessionTailerComeback, AiderHearsWhatIsNewOnceAndNothingOld) { everyWayOfComingBack(agentNamed("aider")); }


// On a live main loop (the watch, and a poll as short as a test can afford)
// with the settle the service has: a Claude Code transcript of eight turns,
// attached, comes back with a ninth after being away a moment or longer,
// after being cut and written back over a second and a half, and after an
// editor's backup-style save. Only the ninth reply is heard, then the
// tenth appended after it.
TEST(SessionTailerComebackTimed, ShortAndLongAbsencesAndSlowRewritesHearOnlyTheNewReply) {
  const Agent& agent = agentNamed("claude code");
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& after)> change;
  };
  std::vector<Case> cases;
  for (const double away : {0.01, 0.2, 1.0, 3.0}) {
    cases.push_back({"moved away for " + std::to_string(away) + " s", [away](const std::string& path,
                                                                             const std::string& after) {
                       const std::string moved = path + ".away";
                       ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
                       platform::runMainLoopFor(away);
                       put(moved, after);
                       ASSERT_EQ(std::rename(moved.c_str(), path.c_str()), 0);
                     }});
  }
  cases.push_back({"cut, then written back in six pieces over 1.5 s", [](const std::string& path,
                                                                         const std::string& after) {
                     ASSERT_EQ(::truncate(path.c_str(), 0), 0);
                     const std::size_t piece = after.size() / 6 + 1;
                     for (std::size_t at = 0; at < after.size(); at += piece) {
                       platform::runMainLoopFor(0.25);
                       appendFile(path, after.substr(at, piece));
                     }
                   }});
  cases.push_back({"an editor's backup-style save, written over half a second", [](const std::string& path,
                                                                                   const std::string& after) {
                     const std::string backup = path + "~";
                     ASSERT_EQ(std::rename(path.c_str(), backup.c_str()), 0);
                     put(path, after.substr(0, after.size() / 2));
                     platform::runMainLoopFor(0.5);
                     appendFile(path, after.substr(after.size() / 2));
                     ASSERT_EQ(::unlink(backup.c_str()), 0);
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch("comeback-timed.jsonl");
    put(path, turns(agent, 1, 8));
    Heard heard;
    auto tailer = makeTailer(agent, heard, path, std::nullopt, 0.05);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    c.change(path, turns(agent, 1, 9));
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !heard.texts.empty(); }));
    EXPECT_EQ(heard.texts, std::vector<std::string>{reply(9)});
    appendFile(path, agent.turn(10, "and now?"));
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return heard.texts.size() >= 2; }));
    EXPECT_EQ(heard.texts, (std::vector<std::string>{reply(9), reply(10)}));
    tailer->stop();
    for (const char* suffix : {"", ".away", "~"}) ::unlink((path + suffix).c_str());
  }
}

// A 21 MB Aider history (16,927 answers) put back by a checkout with one
// new answer at its end, copied in a megabyte at a time: the new answer is
// heard and nothing older, after an attach and after a restart from the
// stored cursor.
TEST(SessionTailerComebackTimed, ALargeAiderHistoryRestoredWithANewAnswerHearsOnlyThatAnswer) {
  const Agent& agent = agentNamed("aider");
  const std::string path = scratch("comeback-large.md");
  const std::string body(1200, 'w');
  const auto answer = [&](int n) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-%02d-%02d %02d:%02d:00", 1 + n / 40000, 1 + n / 1440 % 28, n / 60 % 24,
                  n % 60);
    return std::string("#### ") + stamp + "\n> go on\n\n#### aider response\nAnswer " + std::to_string(n) + ": " +
           body + "\n\n";
  };
  std::string history = "# aider chat started at 2026-01-01 00:00:00\n\n";
  for (int n = 1; n <= 16927; ++n) history += answer(n);
  ASSERT_GT(history.size(), 21u * 1000 * 1000);
  put(path, history);

  // Deleted, then copied back a megabyte at a time, the main loop running.
  const auto restore = [&](const std::string& bytes) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    platform::runMainLoopFor(0.05);
    put(path, "");
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      appendFile(path, bytes.substr(at, kPiece));
      platform::runMainLoopFor(0.01);
    }
  };
  const auto textOf = [&](int n) { return "Answer " + std::to_string(n) + ": " + body; };
  // Said by count and first words: a failure lists no megabytes of answers.
  const auto expectOnly = [](const Heard& heard, const std::string& text) {
    ASSERT_EQ(heard.texts.size(), 1u);
    EXPECT_EQ(heard.texts.front().substr(0, 16), text.substr(0, 16));
    EXPECT_TRUE(heard.texts.front() == text);
  };

  TailOffset stored = TailOffset::byte(0);
  {
    Heard heard;
    auto tailer = makeTailer(agent, heard, path, std::nullopt, 0.05);
    ASSERT_TRUE(test_support::startPlaced(*tailer));
    history += answer(16928);
    restore(history);
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !heard.texts.empty(); }));
    platform::runMainLoopFor(0.2);
    expectOnly(heard, textOf(16928));
    tailer->stop();
    stored = heard.offsets.back();
  }
  Heard heard;
  auto tailer = makeTailer(agent, heard, path, stored, 0.05);
  ASSERT_TRUE(test_support::startPlaced(*tailer));
  history += answer(16929);
  restore(history);
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !heard.texts.empty(); }));
  platform::runMainLoopFor(0.2);
  expectOnly(heard, textOf(16929));
  tailer->stop();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::transcripts::comeback_test
