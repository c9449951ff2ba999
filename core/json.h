#pragma once
// JSON helpers over nlohmann-json. Objects are std::map, so keys come out
// sorted at every level.

#include "core/json_fwd.h"
#include "core/json_tail.h"

#include <nlohmann/json.hpp>

#include <cstddef>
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

// How deep arrays and objects may nest in text from outside. Copying,
// printing and comparing a parsed value recurse once per level, so a deeper
// document is refused before it is parsed: a stack cannot be exhausted by it.
// Real documents (transcripts, settings, commands) stay far below this.
inline constexpr std::size_t kMaxDepth = 512;

// True when arrays and objects in `text` nest more than `limit` levels deep.
// Brackets inside strings (escaped quotes included) do not count. Reads
// nothing past the first level over the limit, and nothing at all of a text
// too short to hold that many brackets.
bool nestsDeeperThan(std::string_view text, std::size_t limit = kMaxDepth);

// Why parse() or parseObject() gave nothing.
enum class Fault {
  notJson,    // not valid JSON text
  tooDeep,    // nested deeper than kMaxDepth: refused before parsing
  notObject,  // valid, but parseObject() was given something other than an object
};
// The fault in words, for log lines and messages.
std::string describe(Fault fault);

// Parses JSON text; nothing when it is not valid JSON or nests deeper than
// kMaxDepth (`fault`, when given, then says which). Text whose only fault is
// a \u escape naming half of a surrogate pair without the other half (as
// JavaScript writes a string cut inside an emoji) is read with U+FFFD there.
std::optional<Json> parse(std::string_view text, Fault* fault = nullptr);
// Parses JSON text that must be an object; nothing otherwise.
std::optional<Json> parseObject(std::string_view text, Fault* fault = nullptr);

// A document of which one array is wanted from an element on: the member
// `key` of the top object, or the document itself when `key` is empty. Its
// elements before `first` are read (the text must still be valid) but never
// built, so the tail of a long array costs no tree of the rest, not even
// while it is parsed. What is built is what parse() builds, less those
// elements (see BasicArrayTail for what `found` and the counts say); the
// cost grows with the text as parse()'s does. ArrayTail is
// BasicArrayTail<Json> (core/json_tail.h). Nothing when parse() would give nothing (same faults).
std::optional<ArrayTail> parseArrayTail(std::string_view text, std::string_view key, std::size_t first,
                                        Fault* fault = nullptr);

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
