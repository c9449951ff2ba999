// The transcript summariser on real text: cut multi-byte characters at both
// window edges, malformed and invalid lines, the prompt and snippet rules, and
// the cleaning of list text.
#include "core/digest.h"
#include "core/heap.h"
#include "core/json.h"
#include "search/summarizer.h"
#include "tests/unit/search/codex_rollout_fixture.h"
#include "tests/unit/test_support.h"
#include "transcripts/agents.h"
#include "transcripts/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace murla::search {
namespace {

namespace fs = std::filesystem;
using test_support::writeFile;

// Writes made-up transcripts below the temporary directory, summarises them, and compares the
// prompt, snippet, folder, branch and message count with what the text should give. Small builders
// turn out JSON lines that a test joins into the bytes of a file. Claude Code text goes through
// summarizeText, whose folder name encodes a path, and the other agents mostly go through
// summarizeUnderRoot, which looks up the session root of the agent first. TMPDIR must be set,
// because its value goes straight into a string. Cases that reuse a file name overwrite it, so a
// summary is taken right after its write.
std::string tempRoot() { return std::string(std::getenv("TMPDIR")) + "/summarizer"; }

// The content is JSON already, so the caller brings its own quotes or a list of blocks. Extra
// members go in ahead of the message and must end with a comma, as in "isSidechain":true, or the
// line will not parse.
std::string userLine(const std::string& content, const std::string& extra = "") {
  return R"({"type":"user",)" + extra + R"("message":{"role":"user","content":)" + content + "}}\n";
}
// The text lands between the quotes unescaped. That lets a test pass raw invalid bytes through,
// but a quote or a backslash in it would have to be escaped by the caller. The line break is a
// separate ordinary literal because a raw literal would write a backslash and an n.
std::string assistantLine(const std::string& text, const std::string& extra = "") {
  return R"({"type":"assistant",)" + extra + R"("message":{"role":"assistant","content":[{"type":"text","text":")" + text +
         R"("}]}})" "\n";
}

// The folder name matters: when no record names a folder, it is decoded to /Users/test/src/tts,
// which the folder test below relies on. If there is no summary the failure is recorded here and
// an empty record is returned, so the caller's own comparisons can still run.
SessionRecord summarizeText(const std::string& name, const std::string& bytes) {
  const std::string path = tempRoot() + "/-Users-test-src-tts/" + name;
  writeFile(path, bytes);
  auto r = Summarizer::summarize(path);
  EXPECT_TRUE(r.has_value());
  return r.value_or(SessionRecord{});
}

TEST(SearchSummarizer, PromptRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string prompt;
  };
  // Where a line is to be passed over, it stands ahead of the wanted prompt, so a rule that
  // stopped working would show the earlier text as the prompt instead of leaving it empty.
  const Case cases[] = {
      {"command lines are passed over",
       userLine(R"("<command-name>/clear</command-name>")") + userLine(R"("  real prompt  ")"), "real prompt"},
      {"system reminders and stdout are passed over",
       userLine(R"("<system-reminder>x</system-reminder>")") + userLine(R"("<local-command-stdout>ok")") +
           userLine(R"("third")"),
       "third"},
      {"blank text is passed over", userLine(R"("  \n ")") + userLine(R"("next")"), "next"},
      {"text blocks join with one space",
       userLine(R"([{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}])"), "one two"},
      {"a reminder first block passes the whole line over",
       userLine(R"([{"type":"text","text":"<system-reminder>r"},{"type":"text","text":"hidden"}])") +
           userLine(R"("shown")"),
       "shown"},
      {"a tool result alone is passed over",
       userLine(R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])") + userLine(R"("after tool")"),
       "after tool"},
      {"a sidechain prompt is passed over",
       userLine(R"("side")", R"("isSidechain":true,)") + userLine(R"("main")"), "main"},
      {"markdown and addresses are cleaned",
       userLine(R"("**Fixed** the ```build``` now https://x.y/z?q=1 done")"), "Fixed the build now done"},
  };
  // All cases share one file name, so each write replaces the transcript of the case before, and
  // the case name in the message tells which rule failed.
  for (const auto& c : cases) {
    EXPECT_EQ(summarizeText("prompt.jsonl", c.bytes).firstUserPrompt, c.prompt) << c.name;
  }
}

// A Claude Code session as the agent writes it: each record names the one
// before it, the session, folder, branch and version, in the agent's key
// order; what Claude Code writes in the user's place carries "isMeta".
struct ClaudeSession {
  std::string bytes;
  // Counts the records written so far, which makes it also the number of the next one: its uuid,
  // its time stamp and its parent all derive from it.
  int records = 0;

  // Pads the number with zeros to eleven characters and adds a letter, so the last group has the
  // twelve characters of a uuid. For 7 that is ten zeros, then 7, then a.
  std::string uuid(int n) const { return "5c0ffee0-3f2a-4b1c-9d8e-" + std::string(11 - std::to_string(n).size(), '0') + std::to_string(n) + "a"; }
  // Opens the object and leaves it open after a trailing comma, so more members must follow. The
  // first record has no parent and says null; with one record written, the next names uuid 0.
  std::string envelope() const {
    return std::string(R"({"parentUuid":)") + (records ? "\"" + uuid(records - 1) + "\"" : "null") +
           R"(,"isSidechain":false,"userType":"external","cwd":"/home/dev/relay","sessionId":"5c0ffee0-3f2a-4b1c-9d8e-7a6b5c4d3e2f","version":"1.0.51","gitBranch":"main",)";
  }
  // Closes the object and ends the line, so it must come last. Seconds start at 10 to keep two
  // digits, and stay below 60 for the first fifty records of a session.
  std::string stamp() const { return R"("uuid":")" + uuid(records) + R"(","timestamp":"2026-05-04T10:00:)" + std::to_string(10 + records) + R"(.000Z"})" "\n"; }
  // `content` as JSON: a string, or a list of blocks.
  ClaudeSession& user(const std::string& content, bool meta = false) {
    return userWith(content, meta ? R"("isMeta":true,)" : "");
  }
  // The summary that opens a session continued from a compacted one.
  ClaudeSession& compactSummary(const std::string& content) {
    return userWith(content, R"("isVisibleInTranscriptOnly":true,"isCompactSummary":true,)");
  }
  // The counter goes up only after the line is built, since the envelope takes the parent from the
  // count minus one and the stamp takes the record's own number from the count. For the second
  // record the count is 1, so its parent is uuid 0 and its own is uuid 1. Returning the object
  // lets the turns be chained on a temporary, which the case table then copies.
  ClaudeSession& userWith(const std::string& content, const std::string& flags) {
    bytes += envelope() + R"("type":"user","message":{"role":"user","content":)" + content + "}," + flags + stamp();
    ++records;
    return *this;
  }
  // Takes plain text and escapes it here, unlike the user turns, whose content is already JSON.
  // The message comes before the record's own type, so the first "type" in the line belongs to the
  // message and not to the record.
  ClaudeSession& assistant(const std::string& text) {
    bytes += envelope() + R"("message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4","content":[{"type":"text","text":)" +
             codex_fixture::jsonString(text) + R"(}]},"type":"assistant",)" + stamp();
    ++records;
    return *this;
  }
};

// The title of a Claude Code session is the user's own words: not the
// notice Claude Code writes ahead of a local command such as /clear, nor the
// command and its output; a command that asks on the user's behalf is
// titled as the user typed it, not by the prompt it writes out (a bare /init
// by its request, however Claude Code marks it); the editor's blocks ahead
// of the user's words, and a compacted conversation's summary, are passed
// over; a shell command reads as typed after "!".
TEST(SearchSummarizer, ClaudeCodeTitleIsTheUsersOwnWords) {
  const auto q = codex_fixture::jsonString;
  const std::string caveat =
      "Caveat: The messages below were generated by the user while running local commands. DO NOT respond to "
      "these messages or otherwise consider them in your response unless the user explicitly asks you to.";
  const std::string clear = "<command-name>/clear</command-name>\n<command-message>clear</command-message>\n<command-args></command-args>";
  // Here the message tag comes before the name and there is no arguments tag at all, while the
  // /clear text above has the name first and an empty arguments tag. Both orders and both forms of
  // a bare command have to be understood.
  const std::string init = "<command-message>init is analyzing your codebase\u2026</command-message>\n<command-name>/init</command-name>";
  const std::string request =
      "Please analyze this codebase and create a CLAUDE.md file, which will be given to future instances of Claude "
      "Code to operate in this repository.\n\nWhat to add:\n1. Commands that will be commonly used, such as how to "
      "build, lint, and run tests. Include the necessary commands to develop in this codebase, such as how to run a "
      "single test.\n2. High-level code architecture and structure so that future instances can be productive more "
      "quickly.";
  const std::string asked = "why does the relay drop the last frame?";
  const std::string blocks = R"([{"type":"text","text":)" + q(request) + "}]";
  // The prompt a custom command writes out, as Claude Code records it.
  auto templateOf = [&](const std::string& prompt) { return R"([{"type":"text","text":)" + q(prompt) + "}]"; };
  struct Case {
    const char* name;
    ClaudeSession session;
    std::string title;
  };
  // Read the command cases together. A bare /init is titled by the request after it, whether or
  // not that is marked as meta, but the same request after /init with arguments gives way to what
  // was typed. A bare custom command such as /review-pr is titled by its name and not by its
  // template. So neither the meta mark nor the missing arguments decide the title alone.
  const Case cases[] = {
      {"after /clear: the notice, the command and its output come first",
       ClaudeSession().user(q(caveat), true).user(q(clear)).user(q("<local-command-stdout></local-command-stdout>")).user(q(asked)),
       asked},
      {"/init: its request as the command writes it", ClaudeSession().user(q(init)).user(blocks), request},
      {"/init: its request marked as Claude Code's own", ClaudeSession().user(q(init)).user(blocks, true), request},
      {"a local command, the notice in a tag of its own",
       ClaudeSession()
           .user(q("<local-command-caveat>" + caveat + "</local-command-caveat>"), true)
           .user(q("<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args>opus</command-args>"))
           .user(q("<local-command-stdout>Set model to opus</local-command-stdout>"))
           .user(q(asked)),
       asked},
      {"the notice after the command it belongs to",
       ClaudeSession().user(q(clear)).user(q(caveat), true).user(q("<local-command-stdout></local-command-stdout>")).user(q(asked)),
       asked},
      {"a turn Claude Code marks as its own, no command before it",
       ClaudeSession().user(R"([{"type":"text","text":"Continue from where you left off."}])", true).user(q(asked)),
       asked},
      {"a custom command with arguments: as typed, not its template",
       ClaudeSession()
           .user(q("<command-message>orchestrator is running\u2026</command-message>\n<command-name>/orchestrator</command-name>\n"
                   "<command-args>create TODO app by Next.js</command-args>"))
           .user(templateOf("Split complex tasks into independent subtasks and run them in parallel.\n\n"
                            "ARGUMENTS: create TODO app by Next.js"),
                 true),
       "/orchestrator create TODO app by Next.js"},
      {"a custom command without arguments: its name",
       ClaudeSession()
           .user(q("<command-message>review-pr is running\u2026</command-message>\n<command-name>/review-pr</command-name>\n"
                   "<command-args></command-args>"))
           .user(templateOf("Review the open pull request: read the diff, run the tests, list the risks."), true),
       "/review-pr"},
      {"/init with arguments: as typed",
       ClaudeSession()
           .user(q("<command-message>init is analyzing your codebase\u2026</command-message>\n<command-name>/init</command-name>\n"
                   "<command-args>only the relay crate</command-args>"))
           .user(blocks, true),
       "/init only the relay crate"},
      {"a plugin's command",
       ClaudeSession()
           .user(q("<command-message>plugin:create-beads is running\u2026</command-message>\n"
                   "<command-name>/plugin:create-beads</command-name>\n<command-args>split the relay epic</command-args>"))
           .user(templateOf("Create beads issues for each task of the plan below.\n\nARGUMENTS: split the relay epic"), true),
       "/plugin:create-beads split the relay epic"},
      {"a workflow command after /clear",
       ClaudeSession()
           .user(q(clear))
           .user(q("<local-command-caveat>" + caveat + "</local-command-caveat>"), true)
           .user(q("<local-command-stdout></local-command-stdout>"))
           .user(q("<command-message>workflow is running\u2026</command-message>\n<command-name>/workflow</command-name>\n"
                   "<command-args>ship the relay fix</command-args>"))
           .user(templateOf("Follow the team's workflow: plan, implement, test, open a pull request.\n\n"
                            "ARGUMENTS: ship the relay fix"),
                 true),
       "/workflow ship the relay fix"},
      {"the editor's open file ahead of the words",
       ClaudeSession().user(R"([{"type":"text","text":"<ide_opened_file>The user opened the file /home/dev/relay/src/frame.rs in the IDE. This may or may not be related to the current task.</ide_opened_file>"},{"type":"text","text":)" +
                            q(asked) + "}]"),
       asked},
      {"the editor's selection ahead of the words",
       ClaudeSession().user(R"([{"type":"text","text":"<ide_selection>The user selected the lines 10 to 11 from /home/dev/relay/src/frame.rs:\nlet last = frames.pop();\nsend(last);\n\nThis may or may not be related to the current task.</ide_selection>"},{"type":"text","text":)" +
                            q(asked) + "}]"),
       asked},
      {"the editor's open file alone, the words in the next turn",
       ClaudeSession()
           .user(R"([{"type":"text","text":"<ide_opened_file>The user opened the file /home/dev/relay/Cargo.toml in the IDE. This may or may not be related to the current task.</ide_opened_file>"}])")
           .user(q(asked)),
       asked},
      {"a shell command",
       ClaudeSession()
           .user(q("<local-command-caveat>" + caveat + "</local-command-caveat>"), true)
           .user(q("<bash-input>git status</bash-input>"))
           .user(q("<bash-stdout>On branch main\nnothing to commit, working tree clean</bash-stdout><bash-stderr></bash-stderr>")),
       "! git status"},
      {"continued from a compacted session",
       ClaudeSession()
           .compactSummary(q("This session is being continued from a previous conversation that ran out of context. "
                             "The conversation is summarized below:\nAnalysis: the relay drops frames.\n\nSummary:\n1. Primary "
                             "Request and Intent: fix the relay."))
           .user(q(asked)),
       asked},
  };
  int n = 0;
  // Taken by value because the loop adds a turn to the session, and the table is constant.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The same closing answer ends every case, so the snippet must come out the same however the
    // session began, also where no plain prompt follows the command.
    c.session.assistant("The loop stops one frame early.");
    const auto r = summarizeText("title-" + std::to_string(n++) + ".jsonl", c.session.bytes);
    // The expected title goes through the same cleaning and cut as a real one, since the /init
    // request has line breaks and is long. The cut here counts bytes, which equals characters only
    // because the titles in the table are plain ASCII; a title with accents would need another
    // comparison.
    EXPECT_EQ(r.firstUserPrompt, SummarizerHelpers::cleanForList(c.title).substr(0, Summarizer::listLength));
    EXPECT_EQ(r.cwd, "/home/dev/relay");
    EXPECT_EQ(r.gitBranch, "main");
    EXPECT_EQ(r.lastSnippet, "The loop stops one frame early.");
  }
}

TEST(SearchSummarizer, PromptAndSnippetKeepTwoHundredCharacters) {
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "\xC3\xA9";  // é: one character, two bytes
  const auto r = summarizeText("long.jsonl", userLine("\"" + longText + "\"") + assistantLine(longText));
  std::string expected;
  // 200 characters are 400 bytes here. A cut that counted bytes would keep only 100 of them, so
  // the two ways of counting cannot be confused.
  for (int i = 0; i < 200; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(r.firstUserPrompt, expected);
  EXPECT_EQ(r.lastSnippet, expected);
}

TEST(SearchSummarizer, SnippetRules) {
  // An assistant message whose content is a string and not a list of blocks. It is placed after
  // the good answer below, so accepting it would change the snippet.
  const std::string plainString =
      R"({"type":"assistant","message":{"role":"assistant","content":"a plain string never counts"}})" "\n";
  // Going back from the end, the line that is not JSON, the plain string and the sidechain reply
  // give nothing. In the line before them the tool call and the blank text are passed over and the
  // first block with words wins, so neither "second" nor "older reply" may show up.
  const auto r = summarizeText(
      "snippet.jsonl",
      userLine(R"("hi")") + assistantLine("older reply") +
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"},{"type":"text","text":"  "},{"type":"text","text":"first text block"},{"type":"text","text":"second"}]}})"
          "\n" +
          assistantLine("sidechain reply", R"("isSidechain":true,)") + plainString + "not json at all\n");
  EXPECT_EQ(r.lastSnippet, "first text block");
}

TEST(SearchSummarizer, BranchAndFolderRules) {
  // Both facts stand on the sidechain line, but only one may be taken from it. The branch has to
  // wait for the next line, which is not a sidechain.
  const auto side = summarizeText(
      "branch.jsonl", userLine(R"("p")", R"("isSidechain":true,"cwd":"/from/side","gitBranch":"side",)") +
                          userLine(R"("q")", R"("gitBranch":"main",)"));
  EXPECT_EQ(side.cwd, "/from/side");  // a sidechain line still gives the folder
  EXPECT_EQ(side.gitBranch, "main");

  // No record names a folder, so the transcript's own folder name is decoded, and the project is
  // the last part of the result.
  const auto fallback = summarizeText("nocwd.jsonl", userLine(R"("no folder named")"));
  EXPECT_EQ(fallback.cwd, "/Users/test/src/tts");
  EXPECT_EQ(fallback.project, "tts");

  // A folder named by a single dash decodes to nothing, so folder and project stay empty. An empty
  // file still gives a record, with size and count 0 and the id from its file name, where a
  // missing file gives none.
  writeFile(tempRoot() + "/-/empty.jsonl", "");
  const auto dash = Summarizer::summarize(tempRoot() + "/-/empty.jsonl");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->cwd, "");
  EXPECT_EQ(dash->project, "");
  EXPECT_EQ(dash->size, 0);
  EXPECT_EQ(dash->msgCount, 0);
  EXPECT_EQ(dash->id, "empty");
}

// The cut after the head's 32,768 bytes and the start of the tail fall inside
// multi-byte characters; each loses at most its own line.
TEST(SearchSummarizer, CutCharactersAndInvalidBytesCostOnlyTheirLine) {
  const std::string cjk = "\xE6\xBC\xA2\xE5\xAD\x97";  // two three-byte characters
  std::string bytes = userLine(R"("日本語のプロンプト")", R"("cwd":"/w/日本","gitBranch":"機能",)");
  // Fill so that a three-byte character straddles byte 32,768.
  std::string filler;
  while (bytes.size() + filler.size() + 200 < 32768 - 1) filler += cjk;
  bytes += assistantLine(filler);
  // The bytes FF and FE occur in no valid UTF-8, so this line is bad in its middle and not through
  // a cut at a window edge.
  bytes += assistantLine("bad \xFF\xFE byte inside a whole line");
  // A tail that starts inside a character: the line before is long.
  std::string big;
  // 40,000 times six bytes puts 240,000 bytes of text on one line, so any tail shorter than that
  // which reaches back past the closing lines begins within this one.
  for (int i = 0; i < 40000; ++i) big += cjk;
  bytes += assistantLine(big);
  // This line says it is an assistant's but does not parse. It stands right before the last
  // answer, which must be found all the same.
  bytes += "{\"type\":\"assistant\", broken json\n";
  bytes += assistantLine("最後の返事 \xF0\x9F\x98\x80");
  const auto r = summarizeText("cut.jsonl", bytes);
  EXPECT_EQ(r.cwd, "/w/日本");
  EXPECT_EQ(r.gitBranch, "機能");
  EXPECT_EQ(r.firstUserPrompt, "日本語のプロンプト");
  EXPECT_EQ(r.lastSnippet, "最後の返事 \xF0\x9F\x98\x80");

  // A last line whose only fault is an invalid byte still gives the snippet.
  const auto invalid = summarizeText("invalid.jsonl", userLine(R"("p")") + assistantLine("caf\xE9 ok"));
  // The byte E9 would open a three-byte character, but a space follows it. It alone becomes the
  // replacement character, the bytes EF BF BD, and the space and the words after it are kept.
  EXPECT_EQ(invalid.lastSnippet, "caf\xEF\xBF\xBD ok");
}

TEST(SearchSummarizer, MessageEstimateScalesTheHead) {
  std::string bytes;
  // Each pass adds one user turn and one assistant turn, so the true count is 4,000 messages in
  // about 300,000 bytes, far more than the head holds.
  for (int i = 0; i < 2000; ++i) bytes += userLine(R"("p)" + std::to_string(i) + "\"") + assistantLine("r");
  const auto r = summarizeText("count.jsonl", bytes);
  const std::string head = bytes.substr(0, 32768);
  // Repeats the estimate by hand: the role markers in the first 32,768 bytes, scaled by file size
  // over head size. The head holds 438 of them and the file is about 9.18 times as long, which
  // gives 4,022. It comes out slightly high because the early prompts have shorter numbers, so the
  // head is a little denser than the rest.
  const double markers = static_cast<double>(SummarizerHelpers::countOccurrences(R"("role":"user")", head) +
                                             SummarizerHelpers::countOccurrences(R"("role":"assistant")", head));
  EXPECT_EQ(r.msgCount, static_cast<std::int64_t>(std::llround(markers * static_cast<double>(bytes.size()) / 32768.0)));
  // Compares with the true 4,000 as well, since the check above would also hold for a formula that
  // is far off in both places.
  EXPECT_GT(r.msgCount, 3900);
}

// Another agent's records plug in through a decoder of their own: the
// summary then reads only what that decoder says.
TEST(SearchSummarizer, ReadsRecordsThroughThePluggedDecoder) {
  struct Decoder final : transcripts::RecordDecoder {
    transcripts::HistorySource source() const override { return transcripts::HistorySource::Pi; }
    // The facts hold views and not copies, so the strings are taken by reference from the parsed
    // object and are valid only while it lives. Copying them into locals first would leave the
    // views dangling on return. "who" and "said" must be present, or the access throws; "dir" is
    // optional because only the first line has it.
    transcripts::RecordFacts facts(const Json& object) const override {
      transcripts::RecordFacts facts;
      const auto& said = object.at("said").get_ref<const std::string&>();
      facts.role = object.at("who") == "me" ? transcripts::RecordFacts::Role::User
                                            : transcripts::RecordFacts::Role::Assistant;
      facts.cwd = object.contains("dir") ? std::string_view(object.at("dir").get_ref<const std::string&>()) : "";
      facts.textBlocks = std::vector<std::string_view>{said};
      return facts;
    }
    // The list is static because the caller gets a span over it, which would point at a dead array
    // if this were a local one.
    std::span<const std::string_view> turnMarkers() const override {
      static constexpr std::string_view markers[] = {R"("who":)"};
      return markers;
    }
    // A look at the raw line before it is parsed. The last line of the test holds the word "skip",
    // so it is ruled out as an answer here, although facts() would report it as an assistant turn.
    bool mayHoldAssistantTurn(std::string_view line) const override {
      return line.find("skip") == std::string_view::npos;
    }
  };
  const std::string path = tempRoot() + "/-Users-x-pi/plugged.jsonl";
  writeFile(path, R"({"who":"me","dir":"/home/x/pi","said":"first ask"})" "\n"
                  R"({"who":"it","said":"the answer"})" "\n"
                  R"({"who":"it","said":"skip me"})" "\n");
  const auto r = Summarizer::summarize(path, Decoder());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "pi");
  // The transcript's folder name would decode to /Users/x/pi, so this also shows that a folder
  // named by a record goes ahead of the decoded one.
  EXPECT_EQ(r->cwd, "/home/x/pi");
  EXPECT_EQ(r->project, "pi");
  EXPECT_EQ(r->firstUserPrompt, "first ask");
  EXPECT_EQ(r->lastSnippet, "the answer");
  // All three lines carry the marker "who":, the skipped one included: being ruled out for the
  // snippet does not take a line out of the count.
  EXPECT_EQ(r->msgCount, 3);
}

// ------------------------------------------------------- the other agents

SessionRecord summarizeUnderRoot(transcripts::HistorySource source, const std::string& path, const std::string& bytes) {
  writeFile(path, bytes);
  // The agent's session root is looked up by its source. The test path need not lie under that
  // root's real folder, since the path is handed over separately.
  const auto* root = transcripts::findSessionRoot(source);
  EXPECT_NE(root, nullptr);
  // A missing root gives an empty result instead of a null dereference, so the test reports the
  // failure and goes on with an empty record.
  auto r = root ? Summarizer::summarize(path, *root) : std::nullopt;
  EXPECT_TRUE(r.has_value()) << path;
  return r.value_or(SessionRecord{});
}

// Dumping the JSON escapes line breaks inside the payload, so a record stays on one line however
// long its text is.
std::string codexLine(const std::string& type, const Json& payload) {
  return Json{{"timestamp", "2026-04-30T09:00:00.000Z"}, {"type", type}, {"payload", payload}}.dump() + "\n";
}
// Only the assistant's text is typed as output; the user's and the developer's are both input, so
// the part type does not tell those two apart.
std::string codexMessage(const std::string& role, const std::string& text) {
  const std::string part = role == "assistant" ? "output_text" : "input_text";
  return codexLine("response_item", {{"type", "message"}, {"role", role},
                                     {"content", Json::array({{{"type", part}, {"text", text}}})}});
}

// A rollout as Codex 0.125 writes it: its first line, the session_meta, holds
// the whole instructions and is longer than the head; the user's prompt
// comes after the instructions' own turns. The prompt, the folder and the
// count are read past it.
TEST(SearchSummarizer, CodexPromptAndCountPastAnOverLongFirstRecord) {
  std::string instructions;
  while (instructions.size() < 60'000) instructions += "You are Codex, a coding agent. Follow the \"role\":\"user\" rules.\n";
  // The id goes both into the first record and at the end of the file name, as the summary is
  // expected to report exactly this value and not the whole name.
  const std::string id = "019a1b2c-3d4e-7f60-8a9b-0c1d2e3f4a5b";
  // The quotes around the role words in the instructions are written out with backslashes, so the
  // raw line does not contain the plain marker that a real turn has.
  std::string bytes = codexLine("session_meta", {{"id", id}, {"timestamp", "2026-04-30T09:00:00.000Z"},
                                                 {"cwd", "/home/dev/relay"}, {"originator", "codex_cli_rs"},
                                                 {"cli_version", "0.125.0"},
                                                 {"base_instructions", {{"text", instructions}}},
                                                 {"git", {{"branch", "main"}}}});
  // Guards the point of the test: were the head ever made larger than this record, the prompt
  // would be easy to reach and the test would prove nothing.
  ASSERT_GT(bytes.size(), static_cast<std::size_t>(Summarizer::headBytes));
  bytes += codexMessage("developer", "<permissions instructions>sandboxed</permissions instructions>");
  // This turn and the environment turn after it have the role of the user but were not typed by
  // one. They are passed over for the prompt, yet they do count as messages.
  bytes += codexMessage("user", "# AGENTS.md instructions for /home/dev/relay\n\nRun the tests first.");
  bytes += codexMessage("user", "<environment_context>\n  <cwd>/home/dev/relay</cwd>\n</environment_context>");
  bytes += codexLine("turn_context", {{"cwd", "/home/dev/relay"}, {"approval_policy", "on-request"}, {"model", "gpt-5.1"}});
  bytes += codexMessage("user", "why does the relay drop the last frame?");
  for (int i = 0; i < 6; ++i) {
    bytes += codexMessage("assistant", "Looking at the frame loop, step " + std::to_string(i) + ".");
    bytes += codexMessage("user", "go on");
  }
  bytes += codexMessage("assistant", "The loop stops one frame early.");
  const auto r = summarizeUnderRoot(transcripts::HistorySource::Codex,
                                    tempRoot() + "/codex/2026/04/30/rollout-2026-04-30T09-00-00-" + id + ".jsonl", bytes);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.firstUserPrompt, "why does the relay drop the last frame?");
  EXPECT_EQ(r.cwd, "/home/dev/relay");
  EXPECT_EQ(r.project, "relay");
  EXPECT_EQ(r.lastSnippet, "The loop stops one frame early.");
  // Every user and assistant turn, the instructions' own two included; the
  // role words inside the instructions' text are no turns.
  EXPECT_EQ(r.msgCount, 3 + 6 * 2 + 1);
}

// Current Codex rollouts as the command-line tool and the desktop app write
// them: the records ahead of the first user turn pass the head's size, and
// the desktop app writes user turns only as events. Each shows its first
// prompt, without the editor's state or the files mentioned put ahead of
// the request, its folder, branch and last answer, and counts its messages
// (each user turn once).
TEST(SearchSummarizer, CurrentCodexRolloutsShowTheirPromptAndCount) {
  using codex_fixture::Origin;
  const std::string plain = "why does the relay drop the last frame?";
  // Only the words below the request heading may become the title. The headings, the active file
  // and the open tabs above them are the editor's.
  const std::string fromEditor =
      "# Context from my IDE setup:\n\n## Active file: src/frame.rs\n\n## Open tabs:\n- frame.rs: src/frame.rs\n"
      "- relay.rs: src/relay.rs\n\n## My request for Codex:\n" + plain + "\n";
  // The desktop app names the files the user mentioned ahead of the request.
  const std::string withFiles =
      "\n# Files mentioned by the user:\n\n## frame.rs: /home/dev/relay/src/frame.rs\n\n## My request for Codex:\n" +
      plain + "\n";
  struct Case {
    const char* name;
    Origin origin;
    int turns;
    std::string asked;
    double tolerance;  // of the message count, as a fraction of it
  };
  // A tolerance of 0 asks for the exact count in the short sessions. With 150 turns the count may
  // be off by a fifth.
  const Case cases[] = {
      {"command line", Origin::Cli, 3, plain, 0},
      {"desktop app", Origin::Desktop, 3, plain, 0},
      {"desktop app, asked from the editor", Origin::Desktop, 2, fromEditor, 0},
      {"command line, asked from the editor", Origin::Cli, 2, fromEditor, 0},
      {"desktop app, files mentioned", Origin::Desktop, 2, withFiles, 0},
      {"command line, files mentioned", Origin::Cli, 2, withFiles, 0},
      {"command line, long session", Origin::Cli, 150, plain, 0.2},
      {"desktop app, long session", Origin::Desktop, 150, plain, 0.2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the text as asked, possibly wrapped in the editor's state, and the
    // fourth is always the bare question.
    const auto rollout = codex_fixture::rollout(c.origin, c.turns, c.asked, plain);
    // The real shapes: where the first user message starts.
    EXPECT_EQ(rollout.firstUserAt,
              c.origin == Origin::Cli ? codex_fixture::kCliFirstUserAt : codex_fixture::kDesktopFirstUserAt);
    // Eleven zeros and one digit make the twelve characters of the id's last group, which holds
    // for up to ten cases; there are eight.
    const std::string id = "019a7c3e-5b21-7d40-9c8e-00000000000" + std::to_string(n++);
    const auto r = summarizeUnderRoot(transcripts::HistorySource::Codex,
                                      tempRoot() + "/codex-now/2026/05/02/rollout-2026-05-02T09-00-00-" + id + ".jsonl",
                                      rollout.bytes);
    EXPECT_EQ(r.firstUserPrompt, rollout.prompt);
    EXPECT_EQ(r.cwd, rollout.cwd);
    EXPECT_EQ(r.gitBranch, rollout.branch);
    EXPECT_EQ(r.lastSnippet, rollout.lastAnswer);
    EXPECT_NEAR(static_cast<double>(r.msgCount), static_cast<double>(rollout.messages),
                c.tolerance * static_cast<double>(rollout.messages))
        << rollout.bytes.size() << " bytes";
  }
}

// Several records of 20-30 KB ahead of the prompt, of the kinds each agent
// writes there (set-up the agent records, command output, side texts): the
// prompt is still found and the messages counted, for every agent the index
// summarises. A count taken from the head alone may miss the odd message
// after it.
TEST(SearchSummarizer, LargeRecordsAheadOfThePromptHideItForNoAgent) {
  using transcripts::HistorySource;
  // Any one of these would fit in a head of 32,768 bytes, but the first two together already pass
  // it, so the prompt behind all three lies outside.
  const std::string big[] = {codex_fixture::instructions(21'000), codex_fixture::instructions(25'000),
                             codex_fixture::instructions(29'000)};
  const std::string prompt = "make the header sticky";
  const std::string answer = "The header sticks now.";
  const auto q = codex_fixture::jsonString;
  const std::string base = tempRoot() + "/large-ahead";

  std::string claude;
  // Left open right after the content key, so each record below adds its content, closes the
  // message and then adds its own uuid. The three large ones are user records of kinds that are
  // passed over for the prompt but still counted, which is why this transcript expects five
  // messages and not two.
  const std::string claudeHead = R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/site","sessionId":"7d2e","version":"2.0.14","gitBranch":"main","type":"user","message":{"role":"user","content":)";
  claude += claudeHead + q("<local-command-stdout>" + big[0] + "</local-command-stdout>") + R"(},"uuid":"u1"})" "\n";
  claude += claudeHead + q("<system-reminder>" + big[1] + "</system-reminder>") + R"(},"uuid":"u2"})" "\n";
  claude += claudeHead + q("<local-command-stdout>" + big[2] + "</local-command-stdout>") + R"(},"uuid":"u3"})" "\n";
  claude += claudeHead + q(prompt) + R"(},"uuid":"u4"})" "\n";
  claude += R"({"type":"assistant","cwd":"/home/dev/site","gitBranch":"main","message":{"role":"assistant","content":[{"type":"text","text":)" +
            q(answer) + R"(}]},"uuid":"a1"})" "\n";

  const std::string geminiHeader = R"({"sessionId":"3b44bc68-aaaa","projectHash":")" + std::string(64, 'b') +
                                   R"(","startTime":"2026-05-03T08:04:00Z","lastUpdated":"2026-05-03T08:09:00Z","kind":"main"})";
  std::vector<std::string> geminiRecords;
  // Records of type info are not turns, so they take up room ahead of the prompt without adding to
  // the expected count of 2.
  for (int i = 0; i < 3; ++i)
    geminiRecords.push_back(R"({"id":"i)" + std::to_string(i) + R"(","timestamp":"2026-05-03T08:04:0)" +
                            std::to_string(i) + R"(Z","type":"info","content":)" + q(big[i]) + "}");
  geminiRecords.push_back(R"({"id":"u1","timestamp":"2026-05-03T08:05:00Z","type":"user","content":[{"text":)" + q(prompt) + "}]}");
  geminiRecords.push_back(R"({"id":"g1","timestamp":"2026-05-03T08:05:09Z","type":"gemini","content":)" + q(answer) + "}");
  std::string geminiLines = geminiHeader + "\n";
  // The document form keeps the same header but drops its closing brace, so that the messages can
  // be added as one more member. The array and the object are closed after the loop.
  std::string geminiDocument = geminiHeader.substr(0, geminiHeader.size() - 1) + R"(,"messages":[)";
  // One set of records feeds both shapes, one to a line or parted by commas in an array, so a
  // difference between the two results can only come from the shape.
  for (std::size_t i = 0; i < geminiRecords.size(); ++i) {
    geminiLines += geminiRecords[i] + "\n";
    geminiDocument += (i ? "," : "") + geminiRecords[i];
  }
  geminiDocument += "]}";

  std::string pi = R"({"type":"session","version":3,"id":"1b7c9e40","timestamp":"2026-06-04T07:10:00.000Z","cwd":"/home/dev/site"})" "\n"
                   R"({"type":"model_change","id":"m0","parentId":null,"timestamp":"2026-06-04T07:10:00.100Z","provider":"anthropic","modelId":"claude-sonnet-4-5"})" "\n";
  // Custom records carry an extension's data and no message, so their text is neither a prompt nor
  // a turn.
  for (int i = 0; i < 3; ++i)
    pi += R"({"type":"custom","id":"c)" + std::to_string(i) + R"(","parentId":"m0","timestamp":"2026-06-04T07:10:01.000Z","customType":"project-notes","data":{"notes":)" +
          q(big[i]) + "}}\n";
  pi += R"({"type":"message","id":"b1","parentId":"c2","timestamp":"2026-06-04T07:10:05.000Z","message":{"role":"user","content":[{"type":"text","text":)" + q(prompt) + "}]}}\n";
  pi += R"({"type":"message","id":"b2","parentId":"b1","timestamp":"2026-06-04T07:10:09.000Z","message":{"role":"assistant","content":[{"type":"text","text":)" + q(answer) + "}]}}\n";

  // Cline puts the editor's state, here three large file listings, into
  // the task's own request.
  std::string clineContent = R"([{"type":"text","text":)" + q("<task>\n" + prompt + "\n</task>") + "}";
  // These blocks follow the task inside the same message, so unlike the other agents' records they
  // do not precede the prompt. They push the answer far back and make the first message itself
  // larger than the head.
  for (const auto& b : big)
    clineContent += R"(,{"type":"text","text":)" + q("<environment_details>\n# Current Working Directory (/home/dev/site) Files\n" + b + "</environment_details>") + "}";
  clineContent += "]";
  // The whole file is one JSON array on a single line, so there are no line ends at which a reader
  // could cut it into records.
  const std::string cline = R"([{"role":"user","content":)" + clineContent + R"(,"ts":1780470000000},{"role":"assistant","content":[{"type":"text","text":)" +
                            q(answer) + R"(}],"ts":1780470004200}])";

  const auto codexCli = codex_fixture::rollout(codex_fixture::Origin::Cli, 2, prompt, prompt);
  const auto codexDesktop = codex_fixture::rollout(codex_fixture::Origin::Desktop, 2, prompt, prompt);

  struct Case {
    const char* name;
    HistorySource source;
    std::string path;
    std::string bytes;
    std::int64_t messages;
  };
  const Case cases[] = {
      {"claude code", HistorySource::ClaudeCode, base + "/claude/-home-dev-site/7d2e0000-1111-2222-3333-444455556666.jsonl", claude, 5},
      {"codex command line", HistorySource::Codex, base + "/codex/rollout-2026-05-02T09-00-00-019a7c3e-5b21-7d40-9c8e-aaaaaaaaaaaa.jsonl",
       codexCli.bytes, codexCli.messages},
      {"codex desktop", HistorySource::Codex, base + "/codex/rollout-2026-05-02T09-00-00-019a7c3e-5b21-7d40-9c8e-bbbbbbbbbbbb.jsonl",
       codexDesktop.bytes, codexDesktop.messages},
      {"gemini lines", HistorySource::Gemini, base + "/gemini/h/chats/session-2026-05-03T08-04-3b44bc68.jsonl", geminiLines, 2},
      {"gemini document", HistorySource::Gemini, base + "/gemini/h/chats/session-2026-05-03T08-04-3b44bc69.json", geminiDocument, 2},
      {"pi", HistorySource::Pi, base + "/pi/--home-dev-site--/2026-06-04T07-10-00-000Z_1b7c9e40.jsonl", pi, 2},
      {"cline", HistorySource::Cline, base + "/cline/1780470000000/api_conversation_history.json", cline, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = summarizeUnderRoot(c.source, c.path, c.bytes);
    EXPECT_EQ(r.firstUserPrompt, prompt);
    // The margin is a quarter of the messages but at least one. For 2 messages the integer
    // division gives 0, so the floor of 1 applies and 1 to 3 would pass; for 5 the quarter is also
    // 1.
    EXPECT_LE(std::llabs(r.msgCount - c.messages), std::max<std::int64_t>(1, c.messages / 4)) << r.msgCount;
    EXPECT_GT(r.msgCount, 0);
  }

  // OpenCode keeps each message and each part in a file of its own, read
  // whole: large parts ahead of the user's words (files the user attached)
  // do not hide them.
  const std::string storage = base + "/opencode/storage";
  const std::string folder = storage + "/message/ses_large1";
  // The message file gives only the role and the session. The words are in part files, in a folder
  // named after the message id.
  writeFile(folder + "/msg_a001.json", R"({"id":"msg_a001","role":"user","sessionID":"ses_large1","time":{"created":1}})");
  for (int i = 0; i < 3; ++i)
    writeFile(storage + "/part/msg_a001/prt_a00" + std::to_string(i) + ".json",
              R"({"id":"prt_a00)" + std::to_string(i) + R"(","type":"text","synthetic":true,"text":)" + q(big[i]) + "}");
  // Its name sorts after the three large parts, so it comes last, and it lacks their synthetic
  // mark, which tells the user's own words from attached text.
  writeFile(storage + "/part/msg_a001/prt_a009.json", R"({"id":"prt_a009","type":"text","text":)" + q(prompt) + "}");
  // The assistant's message has its text in the file itself and no parts, and it is the one that
  // names the working folder.
  writeFile(folder + "/msg_a002.json",
            R"({"id":"msg_a002","role":"assistant","sessionID":"ses_large1","path":{"cwd":"/home/dev/site"},"content":)" + q(answer) + "}");
  const auto* root = transcripts::findSessionRoot(HistorySource::OpenCode);
  ASSERT_NE(root, nullptr);
  // The path given here is the session's folder, not a file, since this agent's session is spread
  // over many files.
  const auto openCode = Summarizer::summarize(folder, *root);
  ASSERT_TRUE(openCode);
  EXPECT_EQ(openCode->firstUserPrompt, prompt);
  // Counts the two message files; the four parts are no messages.
  EXPECT_EQ(openCode->msgCount, 2);
}

// Gemini records its folder only as a digest (the project hash); the paths
// its file tools name lead back to it, in either shape of the transcript.
TEST(SearchSummarizer, GeminiFolderFromItsToolCalls) {
  const std::string project = "/home/dev/site";
  // The digest is of the path exactly as written, without a slash at the end, so a candidate
  // folder must be spelled the same way to match.
  const std::string hash = digest::sha256Hex(project);
  // Going up from /home/dev/site/src/header.css leads through /home/dev/site/src to
  // /home/dev/site, whose digest is the project hash. The second call is there as a distraction:
  // neither /etc in its command nor the relative folder src leads to the project.
  const std::string toolCall = R"({"id":"g1","type":"gemini","content":"Reading it.","toolCalls":[)"
                               R"({"id":"t1","name":"read_file","args":{"absolute_path":"/home/dev/site/src/header.css"}},)"
                               R"({"id":"t2","name":"run_shell_command","args":{"command":"ls /etc","directory":"src"}}]})";
  const std::string prompt = R"({"id":"u1","type":"user","content":[{"text":"make the header sticky"}]})";
  const std::string answer = R"({"id":"g2","type":"gemini","content":"The header sticks now."})";
  const std::string chats = tempRoot() + "/gemini/" + hash + "/chats/";

  const auto document = summarizeUnderRoot(
      transcripts::HistorySource::Gemini, chats + "session-2026-05-03T08-04-3b44bc68.json",
      R"({"sessionId":"3b44bc68-aaaa","projectHash":")" + hash + R"(","startTime":"2026-05-03T08:04:00Z","messages":[)" +
          prompt + "," + toolCall + "," + answer + "]}");
  EXPECT_EQ(document.cwd, project);
  EXPECT_EQ(document.project, "site");
  EXPECT_EQ(document.firstUserPrompt, "make the header sticky");
  EXPECT_EQ(document.msgCount, 3);  // the header is no turn

  const auto lines = summarizeUnderRoot(
      transcripts::HistorySource::Gemini, chats + "session-2026-05-03T09-10-9f00aa11.jsonl",
      R"({"sessionId":"9f00aa11-bbbb","projectHash":")" + hash + R"(","startTime":"2026-05-03T09:10:00Z","kind":"main"})" "\n" +
          prompt + "\n" + toolCall + "\n" + answer + "\n");
  EXPECT_EQ(lines.cwd, project);
  EXPECT_EQ(lines.firstUserPrompt, "make the header sticky");

  // Paths outside the project, or a hash that none of them has, give no
  // folder: nothing is guessed.
  const auto elsewhere = summarizeUnderRoot(
      transcripts::HistorySource::Gemini, tempRoot() + "/gemini/" + std::string(64, 'a') + "/chats/session-x-11112222.json",
      R"({"projectHash":")" + std::string(64, 'a') + R"(","messages":[)" + prompt + "," + toolCall + "]}");
  EXPECT_EQ(elsewhere.cwd, "");
  EXPECT_EQ(elsewhere.firstUserPrompt, "make the header sticky");
  // Without a hash in the file, the folder the transcript lies in names it.
  const auto byFolder = summarizeUnderRoot(transcripts::HistorySource::Gemini,
                                           chats + "session-2026-05-03T10-00-0a0b0c0d.json",
                                           R"({"messages":[)" + prompt + "," + toolCall + "]}");
  EXPECT_EQ(byFolder.cwd, project);
}

// Cline names a task's folder in the environment details of its first
// request; words the user typed are not taken for it.
TEST(SearchSummarizer, ClineFolderFromTheEnvironmentDetails) {
  // The folder stands in parentheses within the heading. The test uses a name with a space,
  // "deploy tools", which a reader that stopped at white space would cut short.
  const auto details = [](const std::string& folder) {
    return "<environment_details>\n# VSCode Visible Files\n(No visible files)\n\n# Current Working Directory (" + folder +
           ") Files\ndeploy.sh\n</environment_details>";
  };
  // Builds a task of two messages. The typed words are always wrapped in the task tag, and the
  // environment details become a second block of the same message, left out when empty.
  const auto task = [&](const std::string& typed, const std::string& env) {
    Json first = {{"role", "user"}, {"ts", 1780470000000},
                  {"content", Json::array({{{"type", "text"}, {"text", "<task>\n" + typed + "\n</task>"}}})}};
    if (!env.empty()) first["content"].push_back({{"type", "text"}, {"text", env}});
    const Json answer = {{"role", "assistant"}, {"ts", 1780470004200},
                         {"content", Json::array({{{"type", "text"}, {"text", "I'll read the deploy script first."}}})}};
    return Json::array({first, answer}).dump();
  };
  const std::string tasks = tempRoot() + "/cline/tasks/";
  const auto r = summarizeUnderRoot(transcripts::HistorySource::Cline, tasks + "1780470000000/api_conversation_history.json",
                                    task("Add a --dry-run flag", details("/home/dev/deploy tools")));
  // The file name is the same for every task, so the id has to come from the folder that holds it.
  EXPECT_EQ(r.id, "1780470000000");
  EXPECT_EQ(r.cwd, "/home/dev/deploy tools");
  EXPECT_EQ(r.project, "deploy tools");
  EXPECT_EQ(r.firstUserPrompt, "Add a --dry-run flag");
  // The typed words imitate the heading exactly but stand inside the task tag with no environment
  // block, so the folder must stay empty.
  const auto typed = summarizeUnderRoot(transcripts::HistorySource::Cline,
                                        tasks + "1780470000001/api_conversation_history.json",
                                        task("# Current Working Directory (/etc) Files", ""));
  EXPECT_EQ(typed.cwd, "");
}

TEST(SearchSummarizer, Helpers) {
  // An empty needle matches at every position, so it is defined to count as 0.
  EXPECT_EQ(SummarizerHelpers::countOccurrences("", "aaaa"), 0);
  // Matches do not overlap: the pairs at 0 and 2 count, the one at 1 does not.
  EXPECT_EQ(SummarizerHelpers::countOccurrences("aa", "aaaa"), 2);
  EXPECT_EQ(SummarizerHelpers::countOccurrences("aaa", "aa"), 0);
  EXPECT_EQ(SummarizerHelpers::decodeCwd("-Users-test-src-tts"), "/Users/test/src/tts");
  // Decoding cannot tell a dash that stood for a slash from one in a folder's name, so my-app
  // comes back as my/app. A folder taken this way is therefore only a fallback for transcripts
  // that name none.
  EXPECT_EQ(SummarizerHelpers::decodeCwd("-Users-a-my-app"), "/Users/a/my/app");
  EXPECT_EQ(SummarizerHelpers::decodeCwd("-"), "");
  EXPECT_EQ(SummarizerHelpers::decodeCwd(""), "");
  // The no-break space and the em space count as white space too, and a mixed run of them shrinks
  // to one plain space.
  EXPECT_EQ(SummarizerHelpers::cleanForList("a\t\r\n  b\u00a0\u2003c"), "a b c");
  // Only addresses that begin in lower case are removed, and the space left at the end goes with
  // them.
  EXPECT_EQ(SummarizerHelpers::cleanForList("see HTTPS://x.y and http://a.b/c"), "see HTTPS://x.y and");
  EXPECT_FALSE(Summarizer::summarize(tempRoot() + "/missing.jsonl"));
}

// A long Gemini session document summarised again: its tree is freed under
// the summary's strings, allocated after it, and its pages go back to the
// system rather than stay with the process at every summary.
TEST(SearchSummarizer, ALongDocumentLeavesNothingResidentBehind) {
  heap::keepLargeBlocksSeparate();  // as the service runs
  constexpr int kAnswers = 30000;   // a tree of some 15 MB
  // Left without its closing brackets so that the loop can go on adding answers; they are added
  // when the file is written.
  std::string document = R"({"sessionId":"3b44bc68-aaaa","messages":[{"id":"u","type":"user","content":"fix the parser"})";
  for (int n = 1; n <= kAnswers; ++n)
    document += R"(,{"id":"g-)" + std::to_string(n) + R"(","type":"gemini","content":"Answer )" + std::to_string(n) +
                R"(: the parser now reads the socket's header."})";
  const std::string path = tempRoot() + "/gemini/memory/chats/session-2026-05-03T08-04-3b44bc68.json";
  writeFile(path, document + "]}");
  const auto* root = transcripts::findSessionRoot(transcripts::HistorySource::Gemini);
  ASSERT_NE(root, nullptr);
  // Declared outside the measured work so that the summary's strings are still alive when the
  // growth is taken, as they would be in an index that keeps them.
  std::optional<SessionRecord> r;
  const double growth = test_support::residentGrowthOnAThread([&] {
    r = Summarizer::summarize(path, *root);
    return r.has_value();
  });
  ASSERT_TRUE(r);
  // The exact number, 30,001, not an estimate scaled from the head, so the whole document was read
  // and its tree really was built.
  EXPECT_EQ(r->msgCount, kAnswers + 1);
  EXPECT_EQ(r->firstUserPrompt, "fix the parser");
  // The tree is around 15 MB, so staying below 3 means that most of its pages were given back,
  // with some room left for the allocator and for the summary itself.
  EXPECT_LT(growth, 3.0) << "MB still resident after the summary";
}

}  // namespace
}  // namespace murla::search
