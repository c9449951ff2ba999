#pragma once
// Short spoken commands that steer narration instead of being typed: the
// fixed table of commands and their phrases, the matcher that turns a
// transcript (or injected text) into a command, and the dispatch that runs a
// command through six playback callbacks. A phrase must be the whole text:
// a sentence that merely contains one is typed. Pure; main queue by use.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::ports {

enum class VoiceCommand { skip, pause, resume, mute, unmute, louder, quieter, repeatChunk, stop };

inline constexpr std::array<VoiceCommand, 9> kAllVoiceCommands = {
    VoiceCommand::skip,   VoiceCommand::pause,   VoiceCommand::resume,      VoiceCommand::mute, VoiceCommand::unmute,
    VoiceCommand::louder, VoiceCommand::quieter, VoiceCommand::repeatChunk, VoiceCommand::stop};

// "skip", "pause", …, "repeat" for repeatChunk: the word the logs carry.
std::string_view description(VoiceCommand command);

// The playback actions a command can run; each is one callback.
struct VoiceCommandDispatch {
  std::function<void()> skip;
  std::function<void(bool paused)> setPaused;
  std::function<void(bool muted)> setMuted;
  std::function<void(int percentPoints)> adjustVolume;
  std::function<void()> restart;
  std::function<void()> clear;

  // Runs the command's action with these callbacks; an unset callback does
  // nothing.
  void dispatch(VoiceCommand command) const;
};

struct VoiceCommandSpec {
  std::string_view id;
  std::vector<std::string_view> phrases;  // lower case, whole-text matches
  VoiceCommand command;
  void (*action)(const VoiceCommandDispatch&);
  std::string_view selftestTranscript;  // a transcript that resolves to this entry
};

struct VoiceCommandRegistry {
  // One entry per command, in the table's order.
  static const std::vector<VoiceCommandSpec>& all();
  // The first entry with a phrase equal to the normalised text: trimmed,
  // lower-cased, trailing . , ! ? ; : removed, a leading "go " dropped.
  static const VoiceCommandSpec* match(std::string_view text);
  // The text as match() compares it.
  static std::string normalise(std::string_view text);
};

struct VoiceCommandParser {
  static std::optional<VoiceCommand> parse(std::string_view text);
};

}  // namespace murla::ports
