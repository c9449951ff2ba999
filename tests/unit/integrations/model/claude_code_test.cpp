// Claude Code detection and the plugin installation against a scripted
// runner: which commands run, in which order, and what each answer means.
#include "integrations/model/claude_code.h"
#include "ports/agent_integrations.h"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>

namespace murla::integrations {
namespace {

using Status_ = ClaudeCodeStatus;

// Answers each run with the next scripted result and records the argv.
class ScriptedRunner : public ClaudeCodeRunner {
 public:
  explicit ScriptedRunner(std::deque<Result<CliOutput>> answers) : answers_(std::move(answers)) {}
  Result<CliOutput> run(const std::vector<std::string>& argv, const CliLimits& limits) override {
    // Recorded before the answer is looked up, so a command beyond the script still shows in
    // calls.
    calls.push_back(argv);
    timeouts.push_back(limits.timeout);
    // A command too many gets a failure instead of a read from an empty queue, and the test goes
    // on to compare the calls.
    if (answers_.empty()) return Status::failure(EINVAL, "unexpected command");
    Result<CliOutput> next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts;

 private:
  // Consumed from the front, one per run, so the script's order is the order of the commands.
  std::deque<Result<CliOutput>> answers_;
};

CliOutput exited(std::int32_t code, std::string out = "", std::string err = "") {
  return CliOutput{code, std::move(out), std::move(err)};
}
CliOutput timedOut() {
  // The code alone could be an ordinary exit with SIGTERM's number; the timedOut flag is what
  // marks a hung command.
  CliOutput o{SIGTERM, "", ""};
  o.timedOut = true;
  return o;
}

const std::vector<std::string> kWhich = {"which", "claude"};
const std::vector<std::string> kJson = {"claude", "plugin", "list", "--json"};
const std::vector<std::string> kPlain = {"claude", "plugin", "list"};

TEST(ClaudeCodeDetect, EachAnswerMeansOneStatus) {
  struct Case {
    const char* name;
    std::deque<Result<CliOutput>> answers;
    Status_ expected;
    // The exact commands expected, in order, which also shows where detection stops.
    std::vector<std::vector<std::string>> calls;
  };
  // Longer than the 500 characters kept of an error. In the case that uses it the text begins with
  // "start", which has to be cut off.
  const std::string big(2000, 'x');
  std::vector<Case> cases;
  cases.push_back({"which fails: not installed", {exited(1)}, Status_::notInstalled(), {kWhich}});
  // A runner that fails to start is not the same as `which` finding nothing: the status is unknown
  // and carries the runner's own message.
  cases.push_back({"the runner cannot start", {Status::failure(ENOEXEC, "cannot start /usr/bin/env")},
                   Status_::unknown("cannot start /usr/bin/env"), {kWhich}});
  cases.push_back({"empty JSON array", {exited(0), exited(0, "[]")}, Status_::pluginMissing(), {kWhich, kJson}});
  // Name and marketplace must both match within one entry; the entry "other" before it does not
  // end the search.
  cases.push_back({"plugins object with tts of murla",
                   {exited(0), exited(0, R"({"plugins":[{"name":"other"},{"name":"tts","marketplace":"murla"}]})")},
                   Status_::pluginPresent(), {kWhich, kJson}});
  // The marketplace is a number here, not a string, so the source is used in its place.
  cases.push_back({"source stands in for marketplace",
                   {exited(0), exited(0, R"([{"name":"tts","marketplace":7,"source":"murla"}])")},
                   Status_::pluginPresent(), {kWhich, kJson}});
  // Once the output parses as a plugin list, that answer stands. The text scan ignores case and
  // would have found this one.
  cases.push_back({"JSON names compare case-sensitively", {exited(0), exited(0, R"([{"name":"TTS","source":"murla"}])")},
                   Status_::pluginMissing(), {kWhich, kJson}});
  // The listing exited with 0, so its own output is scanned as text and the plain listing is not
  // run.
  cases.push_back({"a table instead of JSON: the text scan",
                   {exited(0), exited(0, "NAME  MARKETPLACE\nTTS   Murla\n")}, Status_::pluginPresent(),
                   {kWhich, kJson}});
  // Unlike the empty array above, a list without a single object does not count as a plugin list,
  // so the text decides.
  cases.push_back({"an array of non-objects: the text scan", {exited(0), exited(0, R"(["tts@murla"])")},
                   Status_::pluginPresent(), {kWhich, kJson}});
  cases.push_back({"JSON listing fails, plain listing has it",
                   {exited(0), exited(2, "", "unknown option --json"), exited(0, "tts@murla 1.0\n")},
                   Status_::pluginPresent(), {kWhich, kJson, kPlain}});
  // The error is trimmed at both ends before it is shown.
  cases.push_back({"both listings fail: the plain one's error",
                   {exited(0), exited(2, "", "json err"), exited(1, "", "  plain err\n")}, Status_::unknown("plain err"),
                   {kWhich, kJson, kPlain}});
  cases.push_back({"both fail, the plain one silent: the JSON one's error",
                   {exited(0), exited(2, "", "\n json err \n"), exited(1, "", "")}, Status_::unknown("json err"),
                   {kWhich, kJson, kPlain}});
  cases.push_back({"a long error keeps its last 500 characters",
                   {exited(0), exited(2, "", "x"), exited(1, "", "start" + big)}, Status_::unknown(std::string(500, 'x')),
                   {kWhich, kJson, kPlain}});
  // A marketplace address holds "tts" inside "https": not the plugin.
  cases.push_back({"https is not the word tts",
                   {exited(0), exited(0, "murla  https://github.com/brindlecot/murla-plugin\n")},
                   Status_::pluginMissing(), {kWhich, kJson}});
  // Not const, because the answers are moved into the runner.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner(std::move(c.answers));
    EXPECT_EQ(ClaudeCodeIntegration::detect(runner), c.expected);
    EXPECT_EQ(runner.calls, c.calls);
    for (const auto& limit : runner.timeouts) EXPECT_EQ(limit, ClaudeCodeIntegration::kDetectCommandLimit);
  }
}

TEST(ClaudeCodeDetect, AHungCommandEndsTheCheckWithItsReason) {
  for (int hungAt = 0; hungAt < 3; ++hungAt) {
    SCOPED_TRACE(hungAt);
    // Scripted so that the check goes through all three commands: `which` succeeds, the JSON
    // listing fails, the plain listing follows. Each round then replaces one answer with a hang.
    std::deque<Result<CliOutput>> answers = {exited(0), exited(2, "", "no json"), exited(0)};
    answers[hungAt] = timedOut();
    ScriptedRunner runner(std::move(answers));
    // The limit is given here so that the number in the message is known: 20000 ms reads as 20 s.
    const Status_ status = ClaudeCodeIntegration::detect(runner, {std::chrono::milliseconds(20000), {}});
    ASSERT_EQ(status.kind, Status_::Kind::unknown);
    const std::vector<std::string>& hung = runner.calls.back();
    EXPECT_EQ(runner.calls.size(), static_cast<std::size_t>(hungAt + 1)) << "nothing runs after a hung command";
    std::string command;
    for (const auto& word : hung) command += (command.empty() ? "" : " ") + word;
    // rfind with position 0 tests for a prefix, so further text may follow the reason.
    EXPECT_EQ(status.message.rfind("`" + command + "` did not answer within 20 s and was stopped.", 0), 0u)
        << status.message;
  }
}

TEST(ClaudeCodeText, ScanAndTail) {
  struct Case {
    const char* text;
    bool present;
  };
  // Both words must stand on the same line, in either order and in any case, with no letter or
  // digit joined to them. So "tts-murla" counts, while "tts2", "attstt" and the "tts" inside
  // "https" do not, and "murla\ntts" fails on the line break.
  const Case cases[] = {
      {"TTS@MURLA", true},        {"murla/tts", true},          {"tts (murla)", true},
      {"murla\ntts", false},      {"- tts from Murla", true},   {"tts-murla", true},
      {"https murla", false},     {"httpsmurla", false},        {"", false},
      {"attstt murla", false},    {"murla: tts2", false},       {"tts\tmurla", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ClaudeCodeIntegration::textListContainsTts(c.text), c.present) << c.text;

  EXPECT_EQ(ClaudeCodeIntegration::messageTail("  \n short \n"), "short");
  // Characters, not bytes: 600 accented letters keep 500.
  std::string accents;
  // An e followed by a combining accent: three bytes and two code points, but one visible
  // character. Keeping 500 of them leaves 1500 bytes; counting code points would leave 750.
  for (int i = 0; i < 600; ++i) accents += "e\xCC\x81";
  EXPECT_EQ(ClaudeCodeIntegration::messageTail(accents).size(), 500u * 3);
  // nullopt means the text is no plugin list, which sends detection to the text scan. An empty
  // list would mean that no plugins are installed.
  EXPECT_EQ(ClaudeCodeIntegration::parsePluginList(""), std::nullopt);
  EXPECT_EQ(ClaudeCodeIntegration::parsePluginList("{\"other\":[]}"), std::nullopt);
  // The entry without a name is dropped, and "origin" is accepted for the marketplace.
  EXPECT_EQ(ClaudeCodeIntegration::parsePluginList(R"([{"nom":"x"},{"name":"a","origin":"b"}])"),
            (std::vector<PluginEntry>{{"a", "b"}}));
}

struct InstallRun {
  InstallOutcome outcome;
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> calls;
};

// Runs a whole installation against the script and gathers what a caller sees: the outcome and the
// progress lines. The commands are copied out because the runner ends with this function.
InstallRun install(std::deque<Result<CliOutput>> answers) {
  ScriptedRunner runner(std::move(answers));
  InstallRun r;
  r.outcome = ClaudeCodeIntegration::installPlugin(runner, [&](const std::string& line) { r.lines.push_back(line); });
  r.calls = runner.calls;
  for (const auto& limit : runner.timeouts) EXPECT_EQ(limit, ClaudeCodeIntegration::kInstallStepLimit);
  return r;
}

TEST(ClaudeCodeInstall, StepsProgressAndErrors) {
  const auto& steps = ClaudeCodeIntegration::installSteps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (std::vector<std::string>{"claude", "plugin", "marketplace", "add", "brindlecot/murla-plugin"}));
  EXPECT_EQ(steps[1], (std::vector<std::string>{"claude", "plugin", "install", "tts@murla"}));
  // The commands offered as text must be the ones the installer runs, so both are pinned to the
  // same words.
  EXPECT_EQ(ports::installCommandsText(*ports::findAgentIntegration("claude-code")),
            "claude plugin marketplace add brindlecot/murla-plugin\nclaude plugin install tts@murla");

  const std::string step1 = "$ claude plugin marketplace add brindlecot/murla-plugin";
  const std::string step2 = "$ claude plugin install tts@murla";
  {
    SCOPED_TRACE("both steps succeed");
    // Progress shows the command, then its output, then its error text. A final newline adds no
    // extra line, but an output of just "\n" still gives one empty line.
    InstallRun r = install({exited(0, "Added murla\n", "warning: x\n"), exited(0, "\n")});
    EXPECT_FALSE(r.outcome.error);
    EXPECT_EQ(r.lines, (std::vector<std::string>{step1, "Added murla", "warning: x", step2, ""}));
    EXPECT_EQ(r.calls, steps);
  }
  {
    SCOPED_TRACE("step 1 exits 2 silently");
    // One answer is enough: a failed first step must end the installation before the second.
    InstallRun r = install({exited(2)});
    ASSERT_TRUE(r.outcome.error);
    EXPECT_EQ(r.lines, std::vector<std::string>{step1});
    EXPECT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.outcome.error->description(),
              "`claude plugin marketplace add brindlecot/murla-plugin` exited with code 2.");
  }
  {
    SCOPED_TRACE("step 2 fails with output only");
    // With nothing on the error stream, the trimmed standard output supplies the detail of the
    // message.
    InstallRun r = install({exited(0), exited(1, "  not found\n")});
    ASSERT_TRUE(r.outcome.error);
    EXPECT_EQ(r.outcome.error->description(), "`claude plugin install tts@murla` exited with code 1.\nnot found");
  }
  {
    SCOPED_TRACE("the runner cannot start");
    InstallRun r = install({Status::failure(ENOEXEC, "no launcher")});
    ASSERT_TRUE(r.outcome.error);
    EXPECT_EQ(r.lines, (std::vector<std::string>{step1, "spawn failed: no launcher"}));
    EXPECT_EQ(r.outcome.error->description(), "Could not run claude: spawn failed: no launcher");
  }
  {
    SCOPED_TRACE("a step that never ends");
    CliOutput hung = timedOut();
    // What a step printed before its time ran out is still reported as progress.
    hung.out = "Cloning…\n";
    InstallRun r = install({hung});
    ASSERT_TRUE(r.outcome.error);
    EXPECT_EQ(r.lines, (std::vector<std::string>{step1, "Cloning…"}));
    EXPECT_EQ(r.outcome.error->description(),
              "`claude plugin marketplace add brindlecot/murla-plugin` did not finish within 300 s and was stopped.");
  }
  {
    SCOPED_TRACE("stopped by the user");
    CliOutput stopped = exited(SIGTERM);
    // The cancelled flag outranks the non-zero exit code, so a stop asked for by the user is not
    // reported as an error.
    stopped.cancelled = true;
    InstallRun r = install({exited(0), stopped});
    EXPECT_TRUE(r.outcome.cancelled);
    EXPECT_FALSE(r.outcome.error);
  }
}

}  // namespace
}  // namespace murla::integrations
