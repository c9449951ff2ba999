/*
 * Converts hotkey settings between the Binding variant and the JSON kept in the defaults store,
 * and names keys for storage and display. Reading is all or nothing: load() sends the stored text
 * through fromJson() and bindingFromJson(), and one missing, mistyped or out-of-range part yields
 * the caller's fallback. Writing runs through toJson() to save(), which leaves the store as it was
 * when no text can be made. Both directions must agree on the case names and on "_0", or saved
 * settings can no longer be read.
 */
#include "keys/hotkey_config.h"

#include "core/json.h"
#include "keys/key_table.h"

#include <limits>

namespace murla::keys {

namespace {

constexpr std::string_view kFn = "fn";

// An integer member that fits in 32 unsigned bits; nothing otherwise.
std::optional<std::uint32_t> u32Member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Compared at 64 bits before narrowing, so a large number is refused instead of wrapped:
    // 4294967295 passes, while 4294967296 would otherwise turn into 0.
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// Reads the one-case object that toJson() writes: {"function":{"_0":105}} becomes F13. Only the
// three known names are counted, so an extra member with another name does no harm.
std::optional<Binding> bindingFromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const char* cases[] = {"modifier", "function", "chord"};
  const char* found = nullptr;
  int count = 0;
  for (const char* name : cases) {
    if (object.contains(name)) {
      found = name;
      ++count;
    }
  }
  // None or more than one case: rejected as a whole.
  if (count != 1) return std::nullopt;
  const Json& payload = object.at(found);
  if (!payload.is_object()) return std::nullopt;
  // As a string_view the name is compared by its characters; comparing the char pointers would
  // compare addresses.
  const std::string_view kind = found;
  if (kind == "modifier") {
    auto it = payload.find("_0");
    if (it == payload.end() || !it->is_string() || it->get<std::string>() != kFn) return std::nullopt;
    return Binding::modifier(ModifierKey::fn);
  }
  if (kind == "function") {
    const auto code = u32Member(payload, "_0");
    const auto key = code ? functionKeyFromCode(*code) : std::nullopt;
    if (!key) return std::nullopt;
    return Binding::function(*key);
  }
  // Only a chord is left here, since exactly one case was found and the other two have returned.
  // All three members are required, and the label is kept as it stands, even if empty.
  const auto keyCode = u32Member(payload, "keyCode");
  const auto modifiers = u32Member(payload, "modifiers");
  auto label = payload.find("label");
  if (!keyCode || !modifiers || label == payload.end() || !label->is_string()) return std::nullopt;
  return Binding::chord(*keyCode, *modifiers, label->get<std::string>());
}

}  // namespace

const std::array<FunctionKeyRow, 7>& functionKeys() {
  static const std::array<FunctionKeyRow, 7> rows = {{
      {FunctionKey::f13, 105, "F13", "FK13"},
      {FunctionKey::f14, 107, "F14", "FK14"},
      {FunctionKey::f15, 113, "F15", "FK15"},
      {FunctionKey::f16, 106, "F16", "FK16"},
      {FunctionKey::f17, 64, "F17", "FK17"},
      {FunctionKey::f18, 79, "F18", "FK18"},
      {FunctionKey::f19, 80, "F19", "FK19"},
  }};
  return rows;
}

// Indexes by the enum's value, so the table must keep the enum's order: f15 is 2 and finds the
// third row.
const FunctionKeyRow& row(FunctionKey key) { return functionKeys()[static_cast<std::size_t>(key)]; }

std::optional<FunctionKey> functionKeyFromCode(std::uint64_t keyCode) {
  // Searched row by row, because the codes do not rise with the keys: f16 has 106 and f17 has 64.
  for (const FunctionKeyRow& r : functionKeys())
    if (r.keyCode == keyCode) return r.key;
  return std::nullopt;
}

std::string Binding::label() const {
  if (isModifier()) return std::string(kFn);
  if (isFunction()) return std::string(row(functionKey()).label);
  return chordValue().label;
}

std::string Binding::displayLabel() const {
  if (!isChord()) return label();
  // Built from the code and the mask; the stored label, which has the Mac's words, is not used.
  return linuxChordLabel(chordValue().keyCode, chordValue().modifiers);
}

HotkeyConfig HotkeyConfig::defaultConfig() {
  // The label is not derived from the code and mask, so a change to either needs a matching label.
  return HotkeyConfig{Binding::chord(2, kCarbonCommand | kCarbonOption, "Option+Cmd+D"),
                      Mode::toggle};
}

HotkeyConfig HotkeyConfig::fnKey() { return HotkeyConfig{Binding::modifier(ModifierKey::fn), Mode::toggle}; }

HotkeyConfig HotkeyConfig::speakDefault() {
  return HotkeyConfig{Binding::chord(1, kCarbonCommand | kCarbonOption, "Option+Cmd+S"),
                      Mode::toggle};
}

std::string HotkeyConfig::toJson() const {
  Json payload;
  std::string kind;
  if (binding.isModifier()) {
    kind = "modifier";
    payload = Json{{"_0", kFn}};
  } else if (binding.isFunction()) {
    kind = "function";
    payload = Json{{"_0", row(binding.functionKey()).keyCode}};
  } else {
    kind = "chord";
    const Chord& c = binding.chordValue();
    payload = Json{{"keyCode", c.keyCode}, {"modifiers", c.modifiers}, {"label", c.label}};
  }
  // The inner braces make an object with one member, named by the value of kind. A held F13 gives
  // {"function":{"_0":105}} as the binding and "hold" as the mode.
  const Json doc{{"binding", Json{{kind, payload}}}, {"mode", mode == Mode::hold ? "hold" : "toggle"}};
  return json::compact(doc).value_or(std::string());
}

std::optional<HotkeyConfig> HotkeyConfig::fromJson(std::string_view text) {
  const std::optional<Json> doc = json::parseObject(text);
  if (!doc) return std::nullopt;
  auto mode = doc->find("mode");
  auto binding = doc->find("binding");
  if (mode == doc->end() || binding == doc->end() || !mode->is_string()) return std::nullopt;
  const std::string m = mode->get<std::string>();
  // An unknown mode is refused here, so that the last line can take everything but "hold" as
  // toggle.
  if (m != "toggle" && m != "hold") return std::nullopt;
  std::optional<Binding> b = bindingFromJson(*binding);
  if (!b) return std::nullopt;
  return HotkeyConfig{std::move(*b), m == "hold" ? Mode::hold : Mode::toggle};
}

HotkeyConfig HotkeyConfig::load(const ports::DefaultsStore& store, std::string_view key,
                                const HotkeyConfig& fallback) {
  const std::optional<std::string> stored = store.string(key);
  if (!stored) return fallback;
  // Text that cannot be read counts the same as no text at all.
  return fromJson(*stored).value_or(fallback);
}

void HotkeyConfig::save(ports::DefaultsStore& store, std::string_view key) const {
  const std::string text = toJson();
  if (text.empty()) return;  // a label that is no UTF-8 cannot be stored
  store.setString(key, text);
}

}  // namespace murla::keys
