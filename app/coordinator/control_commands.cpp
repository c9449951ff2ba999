/*
 * Turns one JSON command into one call on CommandTargets. dispatchControlCommand finds the table
 * row by name, checks the row's required arguments, then runs its handler, which reads the
 * arguments again through CommandArgs and fills in defaults for the optional ones. Handlers
 * dereference required arguments without testing them, so they depend on that check having passed
 * and on the row marking those keys as required. The table is built once and stays constant; no
 * other state outlives a call.
 */
#include "app/coordinator/control_commands.h"

#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace murla::app {

std::optional<std::string> CommandArgs::string(std::string_view key) const { return json::getString(object_, key); }
std::optional<double> CommandArgs::number(std::string_view key) const { return json::getNumber(object_, key); }
std::optional<bool> CommandArgs::boolean(std::string_view key) const { return json::getBool(object_, key); }

bool CommandArgs::has(const ArgRule& rule) const {
  switch (rule.type) {
    case ArgType::string: return string(rule.key).has_value();
    case ArgType::number: return number(rule.key).has_value();
    case ArgType::boolean: return boolean(rule.key).has_value();
  }
  // Reached only when the type holds none of the enumerators; the argument then counts as missing.
  return false;
}

std::optional<std::int64_t> scrubIndexFrom(double value) {
  // Must come before the conversion: clamp would let a NaN through, and casting that to an integer
  // is undefined.
  if (!std::isfinite(value)) return std::nullopt;
  // The walk takes at most 256 steps; anything beyond a million is the same
  // request ("the oldest message") and must not overflow on conversion.
  constexpr double kLimit = 1'000'000;
  // 2.9 gives 2, -2.9 gives -2 and 5e9 gives 1000000.
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -kLimit, kLimit)));
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

namespace {

void play(const CommandArgs& a, CommandTargets& t) {
  AudioChunk chunk;
  chunk.url = absolutePath(*a.string("wav"));
  chunk.text = a.string("text").value_or("");
  chunk.title = a.string("title").value_or("Claude");
  chunk.artist = a.string("artist").value_or("TTS");
  // Falls back to the spoken text, then to an empty line, when no snippet is given.
  chunk.albumLine = a.string("snippet").value_or(a.string("text").value_or(""));
  chunk.sessionId = a.string("sessionId").value_or("");
  chunk.messageId = a.string("messageId").value_or("");
  // Any client may name any file: the service never takes over (and so
  // never deletes) a file it did not make itself.
  chunk.ephemeral = false;
  t.play(chunk);
}

void inject(const CommandArgs& a, CommandTargets& t) {
  const std::string text = *a.string("text");
  // An empty string still satisfies the required check, which looks only at presence and type, so
  // it is dropped here.
  if (text.empty()) return;
  t.inject(text, a.boolean("submit").value_or(false));
}

void scrub(const CommandArgs& a, CommandTargets& t) {
  // A missing or mistyped index scrubs to 0 rather than being refused.
  if (auto index = scrubIndexFrom(a.number("index").value_or(0))) t.scrub(*index);
}

// Only "text" and "file" need a value, so the table leaves it optional and its absence is tested
// here. An unknown shape does nothing, yet the dispatcher still reports the command as run.
void speak(const CommandArgs& a, CommandTargets& t) {
  const std::string shape = a.string("shape").value_or("text");
  const auto value = a.string("value");
  if (shape == "text") {
    if (value) t.speakText(*value);
  } else if (shape == "file") {
    if (value) t.speakFile(absolutePath(*value));
  } else if (shape == "clipboard") {
    t.speakSelection();
  }
}

}  // namespace

const std::vector<ControlCommand>& controlCommandTable() {
  using T = ArgType;
  // Handlers are plain function pointers, so a lambda in a row cannot capture anything.
  static const std::vector<ControlCommand> table = {
      {"play",
       {{"wav", T::string, true}, {"text", T::string, false}, {"title", T::string, false},
        {"artist", T::string, false}, {"snippet", T::string, false}, {"sessionId", T::string, false},
        {"messageId", T::string, false}},
       &play},
      {"set", {{"text", T::string, true}}, [](const CommandArgs& a, CommandTargets& t) { t.setCaptionText(*a.string("text")); }},
      {"highlight", {{"progress", T::number, true}},
       [](const CommandArgs& a, CommandTargets& t) { t.highlightCaption(*a.number("progress")); }},
      {"show", {}, [](const CommandArgs&, CommandTargets& t) { t.showCaptions(); }},
      {"hide", {}, [](const CommandArgs&, CommandTargets& t) { t.hideCaptions(); }},
      {"clear", {}, [](const CommandArgs&, CommandTargets& t) { t.clearPlayback(); }},
      {"quit", {}, [](const CommandArgs&, CommandTargets& t) { t.quit(); }},
      {"search", {}, [](const CommandArgs&, CommandTargets& t) { t.openSearch(); }},
      {"inject", {{"text", T::string, true}, {"submit", T::boolean, false}}, &inject},
      {"scrub", {{"index", T::number, false}}, &scrub},
      {"speak", {{"shape", T::string, false}, {"value", T::string, false}}, &speak},
      {"open", {{"url", T::string, true}}, [](const CommandArgs& a, CommandTargets& t) { t.openUrl(*a.string("url")); }},
  };
  return table;
}

std::optional<std::string> dispatchControlCommand(const Json& command, CommandTargets& targets) {
  if (!command.is_object()) return "not an object";
  const auto name = json::getString(command, "cmd");
  if (!name) return "no \"cmd\" string";
  const CommandArgs args(command);
  for (const ControlCommand& row : controlCommandTable()) {
    if (row.name != *name) continue;
    // Optional arguments of the wrong type are not refused: an inject with "submit" given as the
    // string "yes" runs with submit false.
    for (const ArgRule& rule : row.args)
      if (rule.required && !args.has(rule)) return "missing or mistyped \"" + std::string(rule.key) + "\"";
    row.handler(args, targets);
    return std::nullopt;
  }
  return "unknown command";
}

}  // namespace murla::app
