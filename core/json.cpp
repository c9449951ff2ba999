#include "core/json.h"

#include <cmath>
#include <cstring>

namespace murla::json {

bool hasNonFiniteNumber(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : value) {
        if (hasNonFiniteNumber(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::optional<std::string> compact(const Json& value) {
  // nlohmann writes NaN as null; a line must fail instead of lying.
  if (hasNonFiniteNumber(value)) return std::nullopt;
  try {
    return value.dump();
  } catch (const Json::exception&) {  // invalid UTF-8 in a string
    return std::nullopt;
  }
}

std::optional<std::string> pretty(const Json& value) {
  if (hasNonFiniteNumber(value)) return std::nullopt;
  std::string text;
  try {
    text = value.dump(2);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // In JSON text a "/" can only stand inside a string, so escaping every one
  // is safe.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// The value of the four hex digits at text[at]; -1 when they are not there.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

Json parseStrict(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text before this has been copied to `out`
  bool changed = false;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    // Every backslash starts a two-character escape, so "\\\\ud83d" is a
    // backslash followed by plain letters.
    if (text[i + 1] != 'u') {
      i = text.find('\\', i + 2);
      continue;
    }
    const int unit = hex4(text, i + 2);
    std::size_t next = i + 6;
    bool lone = false;
    if (isHighSurrogate(unit)) {
      const bool paired = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u' &&
                          isLowSurrogate(hex4(text, next + 2));
      if (paired) {
        next += 6;
      } else {
        lone = true;
      }
    } else if (isLowSurrogate(unit)) {
      lone = true;  // a low half never paired with the high half before it
    } else if (unit < 0) {
      next = i + 2;  // not an escape of ours: the parser will judge it
    }
    if (lone) {
      out.append(text.substr(copied, i - copied));
      out += "\\ufffd";
      copied = i + 6;
      changed = true;
    }
    i = text.find('\\', next);
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  // Each level takes at least one byte.
  if (text.size() <= limit) return false;
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: it ends at the first quote after an even number of
      // backslashes (each pair is one escaped backslash). Strings hold most
      // of a record's bytes, so they are crossed with memchr.
      const char* const start = p;
      for (;;) {
        const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!found) return false;  // unterminated: nothing after it counts
        const char* quote = static_cast<const char*>(found);
        std::size_t backslashes = 0;
        for (const char* b = quote; b > start && b[-1] == '\\'; --b) ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string describe(Fault fault) {
  switch (fault) {
    case Fault::notJson:
      return "not valid JSON";
    case Fault::tooDeep:
      return "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    case Fault::notObject:
      return "not a JSON object";
  }
  return "not valid JSON";
}

std::optional<Json> parse(std::string_view text, Fault* fault) {
  auto refuse = [&](Fault why) -> std::optional<Json> {
    if (fault) *fault = why;
    return std::nullopt;
  };
  if (nestsDeeperThan(text)) return refuse(Fault::tooDeep);
  Json value = parseStrict(text);
  if (value.is_discarded()) {
    // The repair runs only after a failed parse, so good text costs nothing more.
    const auto repaired = replaceLoneSurrogates(text);
    if (!repaired) return refuse(Fault::notJson);
    value = parseStrict(*repaired);
    if (value.is_discarded()) return refuse(Fault::notJson);
  }
  return value;
}

std::optional<ArrayTail> parseArrayTail(std::string_view text, std::string_view key, std::size_t first,
                                        Fault* fault) {
  auto refuse = [&](Fault why) -> std::optional<ArrayTail> {
    if (fault) *fault = why;
    return std::nullopt;
  };
  if (nestsDeeperThan(text)) return refuse(Fault::tooDeep);
  ArrayTail tail = parseTailOnce<Json>(text, key, first);
  if (tail.document.is_discarded()) {
    const auto repaired = replaceLoneSurrogates(text);
    if (!repaired) return refuse(Fault::notJson);
    tail = parseTailOnce<Json>(*repaired, key, first);
    if (tail.document.is_discarded()) return refuse(Fault::notJson);
  }
  return tail;
}

std::optional<Json> parseObject(std::string_view text, Fault* fault) {
  auto value = parse(text, fault);
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    if (fault) *fault = Fault::notObject;
    return std::nullopt;
  }
  return value;
}

namespace {
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> getString(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> getNumber(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<long long> getInteger(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* getObject(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* getArray(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace murla::json
