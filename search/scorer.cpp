#include "search/scorer.h"

#include "core/text.h"

#include <cstring>

namespace murla::search {

namespace {

template <typename Char>
bool isWordSeparator(Char c) {
  return c == Char(' ') || c == Char('-') || c == Char('_') || c == Char('/') || c == Char('.') || c == Char('\t');
}

// The next position at or after `from` holding `c`, or `end`.
std::size_t findUnit(std::string_view f, std::size_t from, char c) {
  const void* hit = std::memchr(f.data() + from, c, f.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - f.data()) : f.size();
}
std::size_t findUnit(std::u16string_view f, std::size_t from, char16_t c) {
  for (std::size_t i = from; i < f.size(); ++i) {
    if (f[i] == c) return i;
  }
  return f.size();
}

// Greedy left-most subsequence and its score; no search for a better
// alignment.
template <typename View>
std::optional<Scorer::FieldMatch> greedyMatch(View t, View f) {
  Scorer::FieldMatch m;
  const std::size_t n = t.size();
  if (n == 0) return m;
  if (f.size() < n) return std::nullopt;
  m.matchedIndices.reserve(n);
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    at = findUnit(f, at, t[k]);
    if (at == f.size()) return std::nullopt;
    m.matchedIndices.push_back(static_cast<std::int64_t>(at));
    ++at;
  }
  std::int64_t longest = 1;
  std::int64_t run = 1;
  std::int64_t wordStarts = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto p = static_cast<std::size_t>(m.matchedIndices[k]);
    if (k > 0) {
      run = m.matchedIndices[k] == m.matchedIndices[k - 1] + 1 ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    if (p == 0 || isWordSeparator(f[p - 1])) ++wordStarts;
  }
  m.score = static_cast<std::int64_t>(n);
  if (longest >= 2) m.score += Scorer::runBonus * (longest - 1);
  m.score += Scorer::wordStartBonus * wordStarts;
  if (m.matchedIndices.front() == 0 && m.matchedIndices.back() == static_cast<std::int64_t>(n) - 1) {
    m.score += Scorer::prefixBonus;
  }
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

}  // namespace murla::search
