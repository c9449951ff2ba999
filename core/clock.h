#pragma once
// Wall-clock time and its ISO-8601 text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murla::clock {

using TimePoint = std::chrono::system_clock::time_point;

std::int64_t nowMillis();   // Unix time in milliseconds
double nowSeconds();        // Unix time in seconds, fractional

// "2026-05-04T09:08:07.123Z": UTC, three fraction digits.
std::string iso8601Millis(TimePoint t);
std::string iso8601MillisNow();

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)" into Unix
// milliseconds; nothing for any other text.
std::optional<std::int64_t> parseIso8601Millis(std::string_view text);

}  // namespace murla::clock
