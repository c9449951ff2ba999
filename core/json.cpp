#include "core/json.h"

#include <cmath>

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

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseObject(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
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
