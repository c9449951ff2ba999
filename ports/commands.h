#pragma once
// Socket commands as tables: a name, the arguments it reads (key, JSON type,
// required or not) and its handler, which acts through a small targets
// interface. The control socket's table acts on CommandTargets, which the
// service implements (and tests replace); the legacy caption server's table
// acts on CaptionTargets alone. A new command is one row and one handler.

#include "core/json_fwd.h"
#include "playback/audio_chunk.h"
#include "transcripts/agents.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace murla::ports {

// What a caption line can ask of a caption window.
class CaptionTargets {
 public:
  virtual ~CaptionTargets() = default;
  virtual void setCaptionText(const std::string& text) = 0;
  virtual void highlightCaption(double progress) = 0;
  virtual void showCaptions() = 0;
  virtual void hideCaptions() = 0;
  virtual void quit() = 0;
};

// What a control command can ask of the service.
class CommandTargets : public CaptionTargets {
 public:
  virtual void play(const AudioChunk& chunk) = 0;  // record in the history, then queue
  virtual void clearPlayback() = 0;                // the audio queue, then the history
  virtual void openSearch() = 0;
  virtual void openSettings() = 0;
  virtual void inject(const std::string& text, bool submit) = 0;
  virtual void scrub(std::int64_t messagesBack) = 0;
  virtual void speakText(const std::string& text) = 0;
  virtual void speakFile(const std::string& path) = 0;
  virtual void speakSelection() = 0;
  virtual void openUrl(const std::string& url) = 0;
  // A session an agent runs, named by its agent and transcript (the
  // companion tool's "on"); the service checks it as any attach.
  virtual void attachAgentSession(const transcripts::SessionAddress& session) = 0;
};

enum class ArgType { string, number, boolean };

struct ArgRule {
  std::string_view key;
  ArgType type;
  bool required;
};

// The arguments of one command, read by the row's rules: a value of another
// type counts as missing.
class CommandArgs {
 public:
  explicit CommandArgs(const Json& object) : object_(object) {}
  std::optional<std::string> string(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  bool has(const ArgRule& rule) const;
  // The key of the first required rule of `rules` that is not met.
  std::optional<std::string_view> firstMissing(const std::vector<ArgRule>& rules) const;

 private:
  const Json& object_;
};

template <class Targets>
struct CommandRow {
  std::string_view name;
  std::vector<ArgRule> args;
  void (*handler)(const CommandArgs& args, Targets& targets);
};

using ControlCommand = CommandRow<CommandTargets>;
using CaptionCommand = CommandRow<CaptionTargets>;

// The control socket's commands.
const std::vector<ControlCommand>& controlCommandTable();
// The legacy caption server's commands: missing or mistyped values read as
// empty text and no progress; "clear" empties the caption.
const std::vector<CaptionCommand>& captionCommandTable();

// The "cmd" text of a command object; nothing for anything else.
std::optional<std::string> commandName(const Json& command);
// Why a command has no name: "not an object" or "no \"cmd\" string".
std::string_view commandRefusalWithoutName(const Json& command);

// Runs the row of `table` whose name equals "cmd" exactly, when every
// required argument is there with its type; anything else does nothing and
// comes back as the reason it was refused. Never throws.
template <class Targets>
std::optional<std::string> dispatchCommand(const std::vector<CommandRow<Targets>>& table, const Json& command,
                                           std::type_identity_t<Targets>& targets) {
  const std::optional<std::string> name = commandName(command);
  if (!name) return std::string(commandRefusalWithoutName(command));
  const CommandArgs args(command);
  for (const CommandRow<Targets>& row : table) {
    if (row.name != *name) continue;
    if (auto missing = args.firstMissing(row.args)) return "missing or mistyped \"" + std::string(*missing) + "\"";
    row.handler(args, targets);
    return std::nullopt;
  }
  return "unknown command";
}

inline std::optional<std::string> dispatchControlCommand(const Json& command, CommandTargets& targets) {
  return dispatchCommand(controlCommandTable(), command, targets);
}

// The scrub index as a count of messages: truncated toward zero and held
// within what the walk can use; nothing for a value that is not finite.
std::optional<std::int64_t> scrubIndexFrom(double value);

// A "play" path as an absolute path (a relative one is taken from the
// working folder).
std::string absolutePath(const std::string& path);

}  // namespace murla::ports
