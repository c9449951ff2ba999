#pragma once
// The control socket's commands as one table: a name, the arguments it reads
// (key, JSON type, required or not) and its handler. A new command is one
// row and one handler. The handlers act through CommandTargets, which the
// service implements (and tests replace).

#include "core/json_fwd.h"
#include "playback/audio_chunk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::app {

class CommandTargets {
 public:
  virtual ~CommandTargets() = default;
  virtual void play(const AudioChunk& chunk) = 0;  // record in the history, then queue
  virtual void setCaptionText(const std::string& text) = 0;
  virtual void highlightCaption(double progress) = 0;
  virtual void showCaptions() = 0;
  virtual void hideCaptions() = 0;
  virtual void clearPlayback() = 0;  // the audio queue, then the history
  virtual void quit() = 0;
  virtual void openSearch() = 0;
  virtual void inject(const std::string& text, bool submit) = 0;
  virtual void scrub(std::int64_t messagesBack) = 0;
  virtual void speakText(const std::string& text) = 0;
  virtual void speakFile(const std::string& path) = 0;
  virtual void speakSelection() = 0;
  virtual void openUrl(const std::string& url) = 0;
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

 private:
  const Json& object_;
};

struct ControlCommand {
  std::string_view name;
  std::vector<ArgRule> args;
  void (*handler)(const CommandArgs& args, CommandTargets& targets);
};

const std::vector<ControlCommand>& controlCommandTable();

// Runs the row whose name equals "cmd" exactly, when every required argument
// is there with its type; anything else does nothing and comes back as the
// reason it was refused. Never throws.
std::optional<std::string> dispatchControlCommand(const Json& command, CommandTargets& targets);

// The scrub index as a count of messages: truncated toward zero and held
// within what the walk can use; nothing for a value that is not finite.
std::optional<std::int64_t> scrubIndexFrom(double value);

// A "play" path as an absolute path (a relative one is taken from the
// working folder).
std::string absolutePath(const std::string& path);

}  // namespace murla::app
