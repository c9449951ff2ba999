/*
 * Turns JSON commands into calls on the program: two tables pair a command name with its argument
 * rules and a handler that passes the values on to a targets object. Handlers dereference required
 * arguments unchecked, so firstMissing() must have found nothing for the row's rules before its
 * handler runs. Defaults for optional arguments are filled in by the handlers.
 */
#include "ports/commands.h"

#include "core/json.h"

#include <cmath>
#include <filesystem>

namespace murla::ports {

std::optional<std::string> CommandArgs::string(std::string_view key) const { return json::getString(object_, key); }
std::optional<double> CommandArgs::number(std::string_view key) const { return json::getNumber(object_, key); }
std::optional<bool> CommandArgs::boolean(std::string_view key) const { return json::getBool(object_, key); }

// Asks the same typed getter the handlers use, so a required argument that passes here can be
// dereferenced there.
bool CommandArgs::has(const ArgRule& rule) const {
  switch (rule.type) {
    case ArgType::string: return string(rule.key).has_value();
    case ArgType::number: return number(rule.key).has_value();
    case ArgType::boolean: return boolean(rule.key).has_value();
  }
  return false;
}

// Rules are tried in table order and only the first failure is named: an "attach" without
// arguments reports "id", though "transcript" and "source" are missing too.
std::optional<std::string_view> CommandArgs::firstMissing(const std::vector<ArgRule>& rules) const {
  for (const ArgRule& rule : rules)
    if (rule.required && !has(rule)) return rule.key;
  return std::nullopt;
}

std::optional<std::string> commandName(const Json& command) {
  if (!command.is_object()) return std::nullopt;
  return json::getString(command, "cmd");
}

// Meaningful only after commandName() returned nothing: for an object it reports the missing "cmd"
// without looking for it.
std::string_view commandRefusalWithoutName(const Json& command) {
  return command.is_object() ? "no \"cmd\" string" : "not an object";
}

std::optional<std::int64_t> scrubIndexFrom(double value) {
  // Infinities are refused along with NaN, not clamped to the limit.
  if (!std::isfinite(value)) return std::nullopt;
  // The walk takes at most 256 steps; anything beyond a million is the same
  // request ("the oldest message") and must not overflow on conversion.
  constexpr double kLimit = 1'000'000;
  // The clamp has to come before the cast, because converting a double outside the integer's range
  // is undefined. Fractions are cut toward zero: 2.9 gives 2, -0.5 gives 0, and 5e9 gives 1000000.
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -kLimit, kLimit)));
}

// A relative path is resolved against this process's working directory, whatever the sender's is.
// The file need not exist, and on an error the path comes back as given.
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
  // Only an absent snippet falls back to the text; an empty one that was sent is kept.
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
  // An empty string satisfies the required rule, so it is dropped here, and "submit" has no effect
  // without text.
  if (text.empty()) return;
  t.inject(text, a.boolean("submit").value_or(false));
}

void scrub(const CommandArgs& a, CommandTargets& t) {
  // A missing index counts as 0, while a non-finite one makes the command do nothing.
  if (auto index = scrubIndexFrom(a.number("index").value_or(0))) t.scrub(*index);
}

void speak(const CommandArgs& a, CommandTargets& t) {
  // "value" is optional in the table because "clipboard" needs none. The other two shapes do
  // nothing without it, and so does an unknown shape.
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

void attach(const CommandArgs& a, CommandTargets& t) {
  // The values are matched by position and all are strings, so swapping two would still compile.
  t.attachAgentSession({*a.string("id"), a.string("cwd").value_or(""), *a.string("transcript"), *a.string("source"),
                        a.string("branch").value_or(""), a.string("title").value_or("")});
}

}  // namespace

const std::vector<ControlCommand>& controlCommandTable() {
  using T = ArgType;
  using A = const CommandArgs&;
  using C = CommandTargets&;
  static const std::vector<ControlCommand> table = {
      {"play",
       {{"wav", T::string, true}, {"text", T::string, false}, {"title", T::string, false},
        {"artist", T::string, false}, {"snippet", T::string, false}, {"sessionId", T::string, false},
        {"messageId", T::string, false}},
       &play},
      {"set", {{"text", T::string, true}}, [](A a, C t) { t.setCaptionText(*a.string("text")); }},
      {"highlight", {{"progress", T::number, true}}, [](A a, C t) { t.highlightCaption(*a.number("progress")); }},
      {"show", {}, [](A, C t) { t.showCaptions(); }},
      {"hide", {}, [](A, C t) { t.hideCaptions(); }},
      {"clear", {}, [](A, C t) { t.clearPlayback(); }},
      {"quit", {}, [](A, C t) { t.quit(); }},
      {"search", {}, [](A, C t) { t.openSearch(); }},
      {"settings", {}, [](A, C t) { t.openSettings(); }},
      {"inject", {{"text", T::string, true}, {"submit", T::boolean, false}}, &inject},
      {"scrub", {{"index", T::number, false}}, &scrub},
      {"speak", {{"shape", T::string, false}, {"value", T::string, false}}, &speak},
      {"open", {{"url", T::string, true}}, [](A a, C t) { t.openUrl(*a.string("url")); }},
      {"attach",
       {{"id", T::string, true}, {"transcript", T::string, true}, {"source", T::string, true},
        {"cwd", T::string, false}, {"branch", T::string, false}, {"title", T::string, false}},
       &attach},
  };
  return table;
}

// Looser than the control table: "set" without text empties the caption, "highlight" without
// progress goes to 0, and "clear" only empties the text.
const std::vector<CaptionCommand>& captionCommandTable() {
  using T = ArgType;
  using A = const CommandArgs&;
  using C = CaptionTargets&;
  static const std::vector<CaptionCommand> table = {
      {"set", {{"text", T::string, false}}, [](A a, C t) { t.setCaptionText(a.string("text").value_or("")); }},
      {"highlight", {{"progress", T::number, false}},
       [](A a, C t) { t.highlightCaption(a.number("progress").value_or(0)); }},
      {"show", {}, [](A, C t) { t.showCaptions(); }},
      {"hide", {}, [](A, C t) { t.hideCaptions(); }},
      {"clear", {}, [](A, C t) { t.setCaptionText(""); }},
      {"quit", {}, [](A, C t) { t.quit(); }},
  };
  return table;
}

}  // namespace murla::ports
