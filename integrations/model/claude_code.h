#pragma once
// Claude Code and the narrator's agent plugin ("tts" from the marketplace
// "murla"): whether the agent's `claude` tool is installed, whether it lists
// the plugin, and installing the plugin with the tool's own two commands.
// Everything runs through a ClaudeCodeRunner and blocks the calling thread:
// call it on a serial queue of its own.
//
// Every command has a time limit: a `claude` that waits for something (a
// first-run prompt, a network that never answers) is ended with its process
// group, and the check reports that instead of never coming back.

#include "core/json_fwd.h"
#include "integrations/model/agent_cli_runner.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace murla::integrations {

struct ClaudeCodeStatus {
  enum class Kind {
    unknown,                 // the check came to no result; `message` says why
    notInstalled,            // `claude` is not on the search path
    installedPluginMissing,  // it runs and does not list the plugin
    installedPluginPresent,  // it runs and lists the plugin
  };
  Kind kind = Kind::unknown;
  std::string message;  // unknown only: at most 500 characters

  static ClaudeCodeStatus unknown(std::string why);
  static ClaudeCodeStatus notInstalled() { return {Kind::notInstalled, {}}; }
  static ClaudeCodeStatus pluginMissing() { return {Kind::installedPluginMissing, {}}; }
  static ClaudeCodeStatus pluginPresent() { return {Kind::installedPluginPresent, {}}; }
  bool operator==(const ClaudeCodeStatus&) const = default;
};

// One entry of the machine-readable plugin list.
struct PluginEntry {
  std::string name;
  std::string marketplace;  // empty when the entry names none
  bool operator==(const PluginEntry&) const = default;

  // "name" must be a string; the marketplace is the first string among
  // "marketplace", "source" and "origin".
  static std::optional<PluginEntry> fromJson(const Json& object);
};

struct ClaudeCodeInstallError {
  enum class Kind {
    spawnFailed,    // `text` is "spawn failed: " and the runner's reason
    commandFailed,  // `argv` exited with `exitCode`; `text` is the tail of its output
    timedOut,       // `argv` did not finish within `seconds` and was stopped
  };
  Kind kind = Kind::spawnFailed;
  std::vector<std::string> argv;
  std::int32_t exitCode = 0;
  std::string text;
  double seconds = 0;

  bool operator==(const ClaudeCodeInstallError&) const = default;
  // What the installing view shows.
  std::string description() const;
};

struct InstallOutcome {
  std::optional<ClaudeCodeInstallError> error;  // none: both steps exited 0
  bool cancelled = false;                       // the stop request ended it
};

struct ClaudeCodeIntegration {
  struct Limits {
    std::chrono::milliseconds perCommand;
    std::stop_token stop;
  };
  // A check answers in seconds; the install fetches the marketplace.
  static constexpr std::chrono::milliseconds kDetectCommandLimit{20000};
  static constexpr std::chrono::milliseconds kInstallStepLimit{300000};

  static const std::vector<std::string>& whichArgv();          // which claude
  static const std::vector<std::string>& pluginListJsonArgv();  // claude plugin list --json
  static const std::vector<std::string>& pluginListArgv();      // claude plugin list
  // The plugin's two steps, from the agent integration table.
  static const std::vector<std::vector<std::string>>& installSteps();

  // Never fails: every problem becomes `unknown` with its reason. A stop
  // request ends the running command; the answer is then unknown too.
  static ClaudeCodeStatus detect(ClaudeCodeRunner& runner, const Limits& limits = {kDetectCommandLimit, {}});

  // Runs the steps in order, reporting "$ <command>" before each and its
  // trimmed output after it; stops at the first failure. `progress` is
  // called on the calling thread, in order, always before the outcome.
  static InstallOutcome installPlugin(ClaudeCodeRunner& runner, const std::function<void(const std::string&)>& progress,
                                      const Limits& limits = {kInstallStepLimit, {}});

  // The product site's page on the Claude Code integration, and the
  // vendor's Claude Code page.
  static const char* installDocsUrl();
  static const char* productPageUrl();

  static std::optional<std::vector<PluginEntry>> parsePluginList(std::string_view text);
  static bool textListContainsTts(std::string_view text);
  // Trimmed of white space and line breaks, then its last 500 characters.
  static std::string messageTail(std::string_view text);
};

}  // namespace murla::integrations
