#pragma once
// JSON helpers over nlohmann-json. Objects are std::map, so keys come out
// sorted at every level.

#include "core/json_fwd.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace murla::json {

// Compact form: no blanks, sorted keys, "/" unescaped, UTF-8. Nothing when the
// value holds a non-finite number or a string that is not valid UTF-8.
std::optional<std::string> compact(const Json& value);

// Pretty form for shared files: two-blank indent, sorted keys, "/" written
// escaped as "\/". Same failure rule as compact().
std::optional<std::string> pretty(const Json& value);

// Parses JSON text; nothing when it is not valid JSON. Text whose only fault
// is a \u escape naming half of a surrogate pair without the other half (as
// JavaScript writes a string cut inside an emoji) is read with U+FFFD there.
std::optional<Json> parse(std::string_view text);
// Parses JSON text that must be an object; nothing otherwise.
std::optional<Json> parseObject(std::string_view text);

// The text with every \u escape of an unpaired surrogate rewritten to \ufffd;
// nothing when it holds none. Escaped backslashes and valid pairs are kept.
std::optional<std::string> replaceLoneSurrogates(std::string_view text);

// True when the value holds NaN or an infinity anywhere.
bool hasNonFiniteNumber(const Json& value);

// Typed lookups in an object; nothing when the key is missing or the value
// has another type. Integers and floating numbers are told apart.
std::optional<std::string> getString(const Json& object, std::string_view key);
std::optional<double> getNumber(const Json& object, std::string_view key);  // int or float
std::optional<long long> getInteger(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
const Json* getObject(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);

}  // namespace murla::json
