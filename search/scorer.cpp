#include "search/scorer.h"

#include "core/text.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace murla::search {

namespace {

template <typename Char>
bool isWordSeparator(Char c) {
  return c == Char(' ') || c == Char('-') || c == Char('_') || c == Char('/') || c == Char('.') || c == Char('\t');
}

// The next position at or after `from` holding `c`, or `end`.
// Inline rather than memchr: the next occurrence is usually a few
// characters on, where a call costs more than the scan.
inline std::size_t findUnit(std::string_view f, std::size_t from, char c) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  for (; i + 16 <= f.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data() + i));
    const int bits = _mm_movemask_epi8(_mm_cmpeq_epi8(block, needle));
    if (bits) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i < f.size(); ++i) {
    if (f[i] == c) return i;
  }
  return f.size();
}
inline std::size_t findUnit(std::u16string_view f, std::size_t from, char16_t c) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Eight units at a time: a field of a few hundred units is scanned for
  // every term at every keystroke.
  const __m128i needle = _mm_set1_epi16(static_cast<short>(c));
  for (; i + 8 <= f.size(); i += 8) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data() + i));
    const int bits = _mm_movemask_epi8(_mm_cmpeq_epi16(block, needle));
    if (bits) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)) >> 1);
  }
#endif
  for (; i < f.size(); ++i) {
    if (f[i] == c) return i;
  }
  return f.size();
}

// Greedy left-most subsequence and its score; no search for a better
// alignment. The positions are written only when asked for: the searcher
// scores every field of every session and needs positions only for the rows
// it shows.
template <typename View>
std::optional<std::int64_t> greedyScore(View t, View f, std::vector<std::int64_t>* positions) {
  const std::size_t n = t.size();
  if (n == 0) return 0;
  if (f.size() < n) return std::nullopt;
  if (positions) positions->reserve(n);
  std::size_t at = 0;
  std::size_t first = 0;
  std::size_t previous = 0;
  std::int64_t longest = 1;
  std::int64_t run = 1;
  std::int64_t wordStarts = 0;
  for (std::size_t k = 0; k < n; ++k) {
    at = findUnit(f, at, t[k]);
    if (at == f.size()) return std::nullopt;
    if (positions) positions->push_back(static_cast<std::int64_t>(at));
    if (k == 0) {
      first = at;
    } else {
      run = at == previous + 1 ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    if (at == 0 || isWordSeparator(f[at - 1])) ++wordStarts;
    previous = at;
    ++at;
  }
  std::int64_t score = static_cast<std::int64_t>(n);
  if (longest >= 2) score += Scorer::runBonus * (longest - 1);
  score += Scorer::wordStartBonus * wordStarts;
  if (first == 0 && previous == n - 1) score += Scorer::prefixBonus;
  return score;
}

template <typename View>
std::optional<Scorer::FieldMatch> greedyMatch(View t, View f) {
  Scorer::FieldMatch m;
  const auto score = greedyScore(t, f, &m.matchedIndices);
  if (!score) return std::nullopt;
  m.score = *score;
  return m;
}

// Only spaces and tabs part tokens; trimming uses the full white-space set.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::u16string lowerUtf16(std::string_view text) { return text::toUtf16(text::lowercased(text)); }

ParsedQuery parseQuery(std::string_view line) {
  ParsedQuery q;
  const std::string trimmed = text::trimWhitespaceAndNewlines(line);
  for (std::string_view token : tokens(trimmed)) {
    const auto colon = token.find(':');
    if (colon != std::string_view::npos) {
      const std::string key = text::lowercased(token.substr(0, colon));
      std::string value = text::lowercased(token.substr(colon + 1));
      if (!value.empty()) {
        if (key == "project") {
          q.projectFilters.push_back(std::move(value));
          continue;
        }
        if (key == "cwd") {
          q.cwdFilters.push_back(std::move(value));
          continue;
        }
        if (key == "session") {
          q.sessionFilters.push_back(std::move(value));
          continue;
        }
      }
    }
    q.plain.push_back(text::lowercased(token));
  }
  return q;
}

std::optional<Scorer::FieldMatch> Scorer::match(std::string_view term, std::string_view field) {
  if (term.empty()) return FieldMatch{};
  return matchLowered(lowerUtf16(term), lowerUtf16(field));
}

std::optional<Scorer::FieldMatch> Scorer::matchLowered(std::u16string_view term, std::u16string_view field) {
  return greedyMatch(term, field);
}

std::optional<Scorer::FieldMatch> Scorer::matchLoweredAscii(std::string_view term, std::string_view field) {
  return greedyMatch(term, field);
}

std::optional<std::int64_t> Scorer::scoreLowered(std::u16string_view term, std::u16string_view field) {
  return greedyScore(term, field, nullptr);
}

std::optional<std::int64_t> Scorer::scoreLoweredAscii(std::string_view term, std::string_view field) {
  return greedyScore(term, field, nullptr);
}

}  // namespace murla::search
