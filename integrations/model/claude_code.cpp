/*
 * Finds out whether Claude Code and its tts plugin are present, and installs the plugin, by
 * running commands through a ClaudeCodeRunner. detect() asks for the program, then for the plugin
 * list as JSON, and falls back to the plain list when the JSON command fails. installPlugin() runs
 * its steps in order and ends at the first that doesn't succeed. The time limit applies to each
 * command separately, so a sequence can take several times as long. Both block the calling thread
 * while a command runs.
 */
#include "integrations/model/claude_code.h"

#include "core/json.h"
#include "core/text.h"
#include "ports/agent_integrations.h"
#include "transcripts/agents.h"

#include <cmath>

namespace murla::integrations {

namespace {

constexpr std::size_t kTailCharacters = 500;

// For messages only: words aren't quoted, so one containing a space looks like two.
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
  return line;
}

// Rounds to the nearest second, halves upward: 1500 ms reads "2" and 400 ms reads "0".
std::string wholeSeconds(std::chrono::milliseconds limit) {
  return std::to_string(static_cast<long long>(std::llround(static_cast<double>(limit.count()) / 1000.0)));
}

// Why a check command gave no answer, or nothing when it did.
std::optional<std::string> unanswered(const Result<CliOutput>& run, const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit) {
  // This comes first because the output may be read only when the run is ok. The exit status isn't
  // examined here: a command that failed has still answered, and detect() judges its status.
  if (!run.ok()) return run.message();
  if (run->cancelled) return "the check was cancelled";
  if (run->timedOut)
    return "`" + joined(argv) + "` did not answer within " + wholeSeconds(limit) +
           " s and was stopped. Claude Code may be waiting for input: run it once in a terminal, then check again.";
  return std::nullopt;
}

// Expects lowercased text. Hyphens, underscores and the bytes of non-ASCII letters count as word
// breaks.
bool isWordCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "tts" standing as a word of its own, not inside another ("https").
bool hasTtsWord(std::string_view line) {
  // Goes on after a rejected match: in "watts tts" the match at 2 follows an "a" and fails, then
  // the one at 6 stands alone and counts.
  for (std::size_t at = line.find("tts"); at != std::string_view::npos; at = line.find("tts", at + 1)) {
    const bool before = at > 0 && isWordCharacter(line[at - 1]);
    const bool after = at + 3 < line.size() && isWordCharacter(line[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

ClaudeCodeStatus ClaudeCodeStatus::unknown(std::string why) {
  return {Kind::unknown, ClaudeCodeIntegration::messageTail(why)};
}

std::optional<PluginEntry> PluginEntry::fromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto name = json::getString(object, "name");
  if (!name) return std::nullopt;
  PluginEntry entry{std::move(*name), ""};
  // The first of these keys to give a string wins. With none, marketplace stays empty and the
  // entry can't match "murla" in detect().
  for (const char* key : {"marketplace", "source", "origin"}) {
    if (auto value = json::getString(object, key)) {
      entry.marketplace = std::move(*value);
      break;
    }
  }
  return entry;
}

std::string ClaudeCodeInstallError::description() const {
  switch (kind) {
    case Kind::spawnFailed:
      return "Could not run claude: " + text;
    case Kind::commandFailed: {
      std::string out = "`" + joined(argv) + "` exited with code " + std::to_string(exitCode);
      const std::string trimmed = text::trimWhitespaceAndNewlines(text);
      return trimmed.empty() ? out + "." : out + ".\n" + trimmed;
    }
    case Kind::timedOut:
      // Goes back to milliseconds so the rounding matches the check messages: 1.5 becomes 1500 and
      // reads "2".
      return "`" + joined(argv) + "` did not finish within " +
             wholeSeconds(std::chrono::milliseconds(static_cast<long long>(seconds * 1000))) + " s and was stopped.";
  }
  return {};
}

const std::vector<std::string>& ClaudeCodeIntegration::whichArgv() {
  static const std::vector<std::string> argv = {"which", "claude"};
  return argv;
}

const std::vector<std::string>& ClaudeCodeIntegration::pluginListJsonArgv() {
  static const std::vector<std::string> argv = {"claude", "plugin", "list", "--json"};
  return argv;
}

const std::vector<std::string>& ClaudeCodeIntegration::pluginListArgv() {
  static const std::vector<std::string> argv = {"claude", "plugin", "list"};
  return argv;
}

// Copied once from the table row for Claude Code, on first use. Without such a row the list is
// empty and installPlugin() runs nothing.
const std::vector<std::vector<std::string>>& ClaudeCodeIntegration::installSteps() {
  static const std::vector<std::vector<std::string>> steps = [] {
    std::vector<std::vector<std::string>> out;
    if (const ports::AgentIntegration* row = ports::findAgentIntegration(transcripts::kClaudeCodeId))
      for (const auto& step : row->installSteps) out.emplace_back(step.begin(), step.end());
    return out;
  }();
  return steps;
}

ClaudeCodeStatus ClaudeCodeIntegration::detect(ClaudeCodeRunner& runner, const Limits& limits) {
  const CliLimits bounded{limits.perCommand, limits.stop};
  const Result<CliOutput> which = runner.run(whichArgv(), bounded);
  // Has to come before the exit status: a command stopped at its limit can report a signal number
  // such as 15, which would otherwise pass for "not installed".
  if (auto why = unanswered(which, whichArgv(), limits.perCommand)) return ClaudeCodeStatus::unknown(*why);
  if (which->exitCode != 0) return ClaudeCodeStatus::notInstalled();

  const Result<CliOutput> listed = runner.run(pluginListJsonArgv(), bounded);
  if (auto why = unanswered(listed, pluginListJsonArgv(), limits.perCommand)) return ClaudeCodeStatus::unknown(*why);
  if (listed->exitCode == 0) {
    // A list that parses settles the question, even when it is empty; only output that isn't in a
    // known form is searched as text. Name and marketplace must both match, so a "tts" from
    // elsewhere doesn't count.
    if (auto entries = parsePluginList(listed->out)) {
      for (const PluginEntry& entry : *entries)
        if (entry.name == "tts" && entry.marketplace == "murla") return ClaudeCodeStatus::pluginPresent();
      return ClaudeCodeStatus::pluginMissing();
    }
    return textListContainsTts(listed->out) ? ClaudeCodeStatus::pluginPresent() : ClaudeCodeStatus::pluginMissing();
  }

  const Result<CliOutput> plain = runner.run(pluginListArgv(), bounded);
  if (auto why = unanswered(plain, pluginListArgv(), limits.perCommand)) return ClaudeCodeStatus::unknown(*why);
  // Prefers the error text of this last command and falls back to that of the JSON attempt.
  if (plain->exitCode != 0) return ClaudeCodeStatus::unknown(!plain->err.empty() ? plain->err : listed->err);
  return textListContainsTts(plain->out) ? ClaudeCodeStatus::pluginPresent() : ClaudeCodeStatus::pluginMissing();
}

// The outcome holds an error, or the cancelled flag, or neither once the loop has run through.
// Steps that finished before a failure or a stop are not undone.
InstallOutcome ClaudeCodeIntegration::installPlugin(ClaudeCodeRunner& runner,
                                                    const std::function<void(const std::string&)>& progress,
                                                    const Limits& limits) {
  for (const std::vector<std::string>& step : installSteps()) {
    // Catches a stop that arrives between two commands, before the next one is announced or
    // started.
    if (limits.stop.stop_requested()) return {std::nullopt, true};
    progress("$ " + joined(step));
    const Result<CliOutput> ran = runner.run(step, {limits.perCommand, limits.stop});
    if (!ran.ok()) {
      const std::string why = "spawn failed: " + ran.message();
      progress(why);
      return {ClaudeCodeInstallError{ClaudeCodeInstallError::Kind::spawnFailed, step, 0, why, 0}, false};
    }
    if (!ran->out.empty()) progress(text::trimWhitespaceAndNewlines(ran->out));
    if (!ran->err.empty()) progress(text::trimWhitespaceAndNewlines(ran->err));
    // Tested before the exit status, since a child ended by a stop or the limit may carry a
    // non-zero one and would be reported as a failed command. Its output has been passed on by
    // then.
    if (ran->cancelled) return {std::nullopt, true};
    if (ran->timedOut) {
      const double seconds = static_cast<double>(limits.perCommand.count()) / 1000.0;
      return {ClaudeCodeInstallError{ClaudeCodeInstallError::Kind::timedOut, step, ran->exitCode, "", seconds},
              false};
    }
    if (ran->exitCode != 0) {
      // Standard output stands in when the error stream is empty, so a tool that prints its errors
      // there still gets its reason into the message.
      const std::string& output = ran->err.empty() ? ran->out : ran->err;
      return {ClaudeCodeInstallError{ClaudeCodeInstallError::Kind::commandFailed, step, ran->exitCode,
                                     messageTail(output), 0},
              false};
    }
  }
  return {};
}

const char* ClaudeCodeIntegration::installDocsUrl() { return "https://murla.dev/claude-code"; }
const char* ClaudeCodeIntegration::productPageUrl() { return "https://www.anthropic.com/claude-code"; }

// Accepts a bare array or an object with the array under "plugins". Nothing means "not understood"
// and sends detect() to the text search, while an empty list means that no plugin is installed.
std::optional<std::vector<PluginEntry>> ClaudeCodeIntegration::parsePluginList(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::optional<Json> parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto entriesOf = [](const Json& array) -> std::optional<std::vector<PluginEntry>> {
    if (!array.is_array()) return std::nullopt;
    std::vector<PluginEntry> entries;
    for (const Json& element : array) {
      // One element that isn't an object rejects the whole list, whereas an object without a name
      // is merely skipped: [{"name":"tts"}, 3] gives nothing, [{"name":"tts"}, {}] gives one
      // entry.
      if (!element.is_object()) return std::nullopt;
      if (auto entry = PluginEntry::fromJson(element)) entries.push_back(std::move(*entry));
    }
    return entries;
  };
  if (parsed->is_array()) return entriesOf(*parsed);
  if (parsed->is_object()) {
    const auto plugins = parsed->find("plugins");
    if (plugins != parsed->end()) return entriesOf(*plugins);
  }
  return std::nullopt;
}

bool ClaudeCodeIntegration::textListContainsTts(std::string_view raw) {
  const std::string lower = text::lowercased(raw);
  for (const char* needle : {"tts@murla", "murla/tts", "tts (murla)"})
    if (lower.find(needle) != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= lower.size()) {
    // The last line may have no newline; min then turns npos into the text's size, and start moves
    // past it, which ends the loop. For "a\nb" the lines begin at 0 and 2, and start ends at 4.
    const std::size_t end = std::min(lower.find('\n', start), lower.size());
    const std::string_view line = std::string_view(lower).substr(start, end - start);
    // Both words must share a line, so "tts" in one plugin's line and "murla" in another's don't
    // add up to a match.
    if (!line.empty() && hasTtsWord(line) && line.find("murla") != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// Keeps the end of a long message. It counts graphemes, so no visible character is split: of 620,
// the first 120 are dropped and 500 stay.
std::string ClaudeCodeIntegration::messageTail(std::string_view raw) {
  std::string trimmed = text::trimWhitespaceAndNewlines(raw);
  const std::size_t count = text::graphemeCount(trimmed);
  if (count <= kTailCharacters) return trimmed;
  return text::graphemeDropPrefix(trimmed, count - kTailCharacters);
}

}  // namespace murla::integrations
