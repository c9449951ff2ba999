/*
 * Turns a short text into a playback command and runs it, with one static table behind both steps.
 * Parsing normalises the text, then compares it with each entry's phrases until one is equal;
 * dispatching finds the entry by its enum value and runs its action on the caller's callbacks.
 * Nothing here changes after the table is built.
 */
#include "ports/voice_commands.h"

#include "core/text.h"

namespace murla::ports {

namespace {

// Testing first matters because calling an empty std::function throws std::bad_function_call.
template <class F, class... A>
void call(const F& f, A... args) {
  if (f) f(args...);
}

}  // namespace

std::string_view description(VoiceCommand command) {
  switch (command) {
    case VoiceCommand::skip: return "skip";
    case VoiceCommand::pause: return "pause";
    case VoiceCommand::resume: return "resume";
    case VoiceCommand::mute: return "mute";
    case VoiceCommand::unmute: return "unmute";
    case VoiceCommand::louder: return "louder";
    case VoiceCommand::quieter: return "quieter";
    case VoiceCommand::repeatChunk: return "repeat";
    case VoiceCommand::stop: return "stop";
  }
  // Reached only by a value cast from outside the enum, since the switch names every command.
  return "unknown";
}

const std::vector<VoiceCommandSpec>& VoiceCommandRegistry::all() {
  using D = const VoiceCommandDispatch&;
  // The lambdas capture nothing, so they convert to the plain function pointer in `action`; the
  // callbacks arrive as an argument instead. Paired commands share one callback and differ in its
  // value: louder passes 10, quieter -10.
  static const std::vector<VoiceCommandSpec> table = {
      {"skip", {"skip", "next"}, VoiceCommand::skip, [](D d) { call(d.skip); }, "skip"},
      {"pause", {"pause"}, VoiceCommand::pause, [](D d) { call(d.setPaused, true); }, "pause"},
      {"resume", {"resume", "play"}, VoiceCommand::resume, [](D d) { call(d.setPaused, false); }, "resume"},
      {"mute", {"mute"}, VoiceCommand::mute, [](D d) { call(d.setMuted, true); }, "mute"},
      {"unmute", {"unmute"}, VoiceCommand::unmute, [](D d) { call(d.setMuted, false); }, "unmute"},
      {"louder", {"louder", "volume up"}, VoiceCommand::louder, [](D d) { call(d.adjustVolume, 10); }, "louder"},
      {"quieter", {"quieter", "volume down"}, VoiceCommand::quieter, [](D d) { call(d.adjustVolume, -10); },
       "quieter"},
      {"repeat", {"repeat", "again"}, VoiceCommand::repeatChunk, [](D d) { call(d.restart); }, "repeat"},
      {"stop", {"stop", "stop narration"}, VoiceCommand::stop, [](D d) { call(d.clear); }, "stop"},
  };
  return table;
}

std::string VoiceCommandRegistry::normalise(std::string_view input) {
  std::string text = text::lowercased(text::trimWhitespaceAndNewlines(input));
  while (!text.empty() && std::string_view(".,!?;:").find(text.back()) != std::string_view::npos) text.pop_back();
  // Runs after trimming and lower-casing, so " Go skip! " becomes "go skip!", then "go skip", then
  // "skip". A bare "go" has no space left after it and stays as it is.
  if (text.rfind("go ", 0) == 0) text = text::trimSpacesAndTabs(std::string_view(text).substr(3));
  return text;
}

const VoiceCommandSpec* VoiceCommandRegistry::match(std::string_view input) {
  const std::string text = normalise(input);
  for (const VoiceCommandSpec& entry : all())
    for (std::string_view phrase : entry.phrases)
      if (phrase == text) return &entry;
  return nullptr;
}

std::optional<VoiceCommand> VoiceCommandParser::parse(std::string_view text) {
  if (const VoiceCommandSpec* entry = VoiceCommandRegistry::match(text)) return entry->command;
  return std::nullopt;
}

void VoiceCommandDispatch::dispatch(VoiceCommand command) const {
  for (const VoiceCommandSpec& entry : VoiceCommandRegistry::all()) {
    if (entry.command != command) continue;
    entry.action(*this);
    return;
  }
}

}  // namespace murla::ports
