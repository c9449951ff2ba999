#pragma once
// The search line's grammar (plain terms and project:, cwd:, session:
// filters) and the fuzzy matcher that scores one term against one field.
// Positions are UTF-16 code units of the field after full Unicode
// lower-casing, so the panel can embolden the characters they name.

#include "core/check_recorder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::search {

struct ParsedQuery {
  std::vector<std::string> plain;
  std::vector<std::string> projectFilters;
  std::vector<std::string> cwdFilters;
  std::vector<std::string> sessionFilters;

  bool operator==(const ParsedQuery&) const = default;
};

ParsedQuery parseQuery(std::string_view line);

struct Scorer {
  static constexpr std::int64_t runBonus = 4;
  static constexpr std::int64_t wordStartBonus = 6;
  static constexpr std::int64_t prefixBonus = 12;

  struct FieldMatch {
    std::int64_t score = 0;
    std::vector<std::int64_t> matchedIndices;
    bool operator==(const FieldMatch&) const = default;
  };

  // Nothing when the term is not a subsequence of the field (both
  // lower-cased); an empty term matches anything with score 0.
  static std::optional<FieldMatch> match(std::string_view term, std::string_view field);

  // The same over text already lower-cased: UTF-16 units, or single bytes
  // when the text is ASCII (its positions are then the same). The searcher
  // keeps its fields in these forms.
  static std::optional<FieldMatch> matchLowered(std::u16string_view term, std::u16string_view field);
  static std::optional<FieldMatch> matchLoweredAscii(std::string_view term, std::string_view field);
  // The score alone, without the positions.
  static std::optional<std::int64_t> scoreLowered(std::u16string_view term, std::u16string_view field);
  static std::optional<std::int64_t> scoreLoweredAscii(std::string_view term, std::string_view field);

  // Nine checks, tagged "[scorer]".
  static selftest::Counts runSelfTest();
};

// Full, locale-independent lower-casing as UTF-16 code units.
std::u16string lowerUtf16(std::string_view text);

}  // namespace murla::search
