// Every agent's reader: cursors restored from a plain number after a restart,
// and bad input.
#include "core/json.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/aider.h"
#include "transcripts/cline.h"
#include "transcripts/codex.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/pi.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

namespace murla::transcripts {
namespace {

using namespace reader_test;

// Every agent

struct AgentCase {
  const char* name;
  // Shared by both tailers of the restart test, so a position has to travel through the saved
  // number and not through a new reader object.
  std::shared_ptr<const LiveTailReader> reader;
  // A single file for each agent but opencode, whose path is a folder with one file per message.
  std::string path;
  // Called with growing n, and n must stay below 10: the codex and aider cases paste the number
  // after a "0" to form two-digit seconds, so 10 would give "010".
  std::function<void(int)> writeMessages;  // the transcript with messages 1..n
};

// Picks the paths and creates only the opencode folder; the transcripts appear when writeMessages
// runs. The lambdas capture their paths by value because they outlive these locals.
std::vector<AgentCase> agentCases() {
  std::vector<AgentCase> cases;
  const std::string codex = scratch("codex.jsonl");
  cases.push_back({"codex", std::make_shared<CodexReader>(), codex, [codex](int n) {
                     std::string all;
                     for (int i = 1; i <= n; ++i) {
                       all += R"({"timestamp":"2026-05-02T09:00:0)" + std::to_string(i) +
                              R"(.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Codex )" +
                              std::to_string(i) + R"("}]}})" + "\n";
                     }
                     // Rewrites the whole file, but messages 1..n come out byte for byte as
                     // before. Going from 2 to 3 therefore looks like an append, and a byte
                     // position taken after message 2 still falls at the start of a line.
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
                       all += "#### 2026-05-03 08:00:0" + std::to_string(i) + "\n> q\n\n#### aider response\nAider " +
                              std::to_string(i) + "\n";
                     }
                     put(aider, all);
                   }});
  const std::string cline = scratch("cline.json");
  cases.push_back({"cline", std::make_shared<ClineReader>(), cline, [cline](int n) {
                     std::vector<std::string> items;
                     for (int i = 1; i <= n; ++i) {
                       // These records carry neither an id nor a time. The closing bracket also
                       // moves with each write, so unlike the line formats the new file does not
                       // begin with all the bytes of the old one.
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
                       // Files already there are left alone, so going from 2 to 3 adds m3.json and
                       // does not touch m1.json or m2.json.
                       if (::stat((opencode + "/" + name).c_str(), &st) == 0) continue;
                       // The number grows by 1000 per message (1001000 for m1, 1004000 for m4), so
                       // no two messages share one.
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
    // Stays -1 until a tailer persists a position.
    std::int64_t saved = -1;
    auto sink = [&](const std::string&, const HistoryMessage& m) { delivered.push_back(m.text); };
    // Keeps the bare number and drops the kind and whatever else the offset carries, which is all
    // the second tailer gets to start from.
    auto persist = [&](const std::string&, const TailOffset& o) { saved = o.intValue(); };
    const std::string path = c.path;
    // The long interval leaves the reading to the explicit tickNow calls, so the counts below
    // don't depend on timing.
    auto first = SessionTailer::make(test_support::tailReadPool(), c.reader, "s", std::nullopt, [path] { return path; },
                                     sink, persist, 3600.0);
    // A whole document rewritten before the start cursor is chosen counts as
    // what the session held at the start.
    ASSERT_TRUE(test_support::startPlaced(*first));
    c.writeMessages(3);
    first->tickNow();
    // Messages 1 and 2 were there at the start and stay silent; only the third is delivered.
    ASSERT_EQ(delivered.size(), 1u);
    // The first tailer must be gone before the second is made, since both write to the same
    // delivered and saved.
    first->stop();
    first.reset();

    delivered.clear();
    // The number goes in as a byte offset for every agent, even where it counts something else;
    // the tailer has to make sense of it with the reader's help.
    auto second = SessionTailer::make(test_support::tailReadPool(), c.reader, "s", TailOffset::byte(saved),
                                      [path] { return path; }, sink, persist, 3600.0);
    ASSERT_TRUE(test_support::startPlaced(*second));
    second->tickNow();
    // Nothing was written since the save, so a delivery here would be message 3 heard twice.
    EXPECT_TRUE(delivered.empty());
    c.writeMessages(4);
    second->tickNow();
    ASSERT_EQ(delivered.size(), 1u);
    // Each text ends in its message's number, so a '4' shows that the new message came and not an
    // older one.
    EXPECT_NE(delivered[0].find('4'), std::string::npos);
    second->stop();
  }
}

// Lines or files that are not JSON, not UTF-8, of unknown types or missing
// fields are passed over; what follows them is read.
TEST(AgentReadersTest, BadInputIsSkippedNeverFatal) {
  // Six lines, the last of a type Pi does use but without its message.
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
    const std::string path = scratch(std::string(c.name) + ".jsonl");
    // The good record comes last, so it is reached only by getting past all the junk.
    put(path, junk + c.good + "\n");
    TailOffset offset = TailOffset::byte(0);
    // The exact comparison also fails if a junk line turns into a message with empty text.
    EXPECT_EQ(textsOf(readOn(*c.reader, path, offset)), (std::vector<std::string>{"ok"}));
  }
  const std::string folder = scratch("oc-bad");
  ::mkdir(folder.c_str(), 0700);
  // Both invalid UTF-8 and an object that is never closed.
  put(folder + "/a.json", "\xff{");
  put(folder + "/b.json", R"({"role":"assistant"})");
  put(folder + "/c.json", R"({"role":"assistant","content":"ok"})");
  // A complete message, so only the file's name can keep it out.
  put(folder + "/d.txt", R"({"role":"assistant","content":"not a message file"})");
  // All four get the same time, later than the cursor's 0, so none is left out for its age and the
  // result rests on names and contents.
  for (const char* name : {"a.json", "b.json", "c.json", "d.txt"}) setMtimeMs(folder + "/" + name, 1000);
  TailOffset offset = TailOffset::unixMs(0);
  EXPECT_EQ(textsOf(readOn(OpenCodeReader(), folder, offset)), (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace murla::transcripts
