#include "narration/text_cleaner.h"

#include "core/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <memory>

namespace murla {

namespace {

using text::Regex;

// One rule of the cleaner: a pattern and what replaces each match.
struct CleanRule {
  Regex regex;
  std::string replacement;
  bool usesGroups;  // the replacement is a template ("$1"), else literal
};

// The ten rules, in the order they must run. Built once, then only read.
const std::vector<std::unique_ptr<CleanRule>>& cleanRules() {
  static const auto rules = [] {
    std::vector<std::unique_ptr<CleanRule>> r;
    auto add = [&r](const char* pattern, unsigned flags, const char* replacement, bool usesGroups) {
      r.push_back(std::unique_ptr<CleanRule>(new CleanRule{Regex(pattern, flags), replacement, usesGroups}));
    };
    add(R"(```[\s\S]*?```)", Regex::None, " code block. ", false);               // fenced code
    add(R"(`[^`]*`)", Regex::None, "", false);                                     // inline code
    add(R"(!\[[^\]]*\]\([^)]*\))", Regex::None, "", false);                       // image
    add(R"(\[([^\]]+)\]\([^)]*\))", Regex::None, "$1", true);                     // link -> label
    add(R"(https?://\S+)", Regex::None, "", false);                                // bare address
    add(R"(\*\*([^*]+)\*\*)", Regex::None, "$1", true);                           // bold
    add(R"((?<!\*)\*([^*\n]+)\*(?!\*))", Regex::None, "$1", true);                // italic
    add(R"(^#+\s+)", Regex::Multiline, "", false);                                 // heading marker
    add(R"(^[-*+]\s+)", Regex::Multiline, "", false);                              // bullet marker
    add(R"(\n{3,})", Regex::None, "\n\n", false);                                  // blank-line runs
    return r;
  }();
  return rules;
}

bool isSpaceOrTabUnit(char16_t c) {
  // Every space separator is in the Basic Multilingual Plane.
  return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

struct Span {
  std::size_t begin;
  std::size_t end;
  bool empty() const { return begin >= end; }
};

Span trimSpacesAndTabs(const std::u16string& s, Span span) {
  while (span.begin < span.end && isSpaceOrTabUnit(s[span.begin])) ++span.begin;
  while (span.end > span.begin && isSpaceOrTabUnit(s[span.end - 1])) --span.end;
  return span;
}

std::string utf8Of(const std::u16string& s, Span span) {
  return text::toUtf8(std::u16string_view(s).substr(span.begin, span.end - span.begin));
}

// A grapheme-cluster iterator per thread: ICU break iterators are not
// thread-safe, and making one per call costs more than the walk itself.
icu::BreakIterator* graphemeIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

// Appends the chunks of one trimmed line. Only the first maxChunkChars + 1
// clusters of what is left are ever walked, so a long line costs linear time.
void splitLong(const std::u16string& s, Span piece, std::vector<std::string>& out) {
  constexpr std::size_t limit = NarrationChunker::maxChunkChars;
  icu::BreakIterator* it = graphemeIterator();
  while (!piece.empty()) {
    // Boundaries are found on the piece itself: trimming can change how the
    // first cluster of a tail forms.
    const char16_t* base = s.data() + piece.begin;
    const auto length = static_cast<int32_t>(piece.end - piece.begin);
    std::size_t clusters = 0;
    int32_t cutAfter = -1;  // offset just after the last ender seen
    bool overLimit = false;

    UErrorCode status = U_ZERO_ERROR;
    UText* ut = nullptr;
    if (it) {
      ut = utext_openUChars(nullptr, base, length, &status);
      it->setText(ut, status);
    }
    if (it && U_SUCCESS(status)) {
      int32_t prev = it->first();
      for (int32_t next = it->next(); next != icu::BreakIterator::DONE; prev = next, next = it->next()) {
        if (++clusters > limit) {
          overLimit = true;
          break;
        }
        if (next - prev == 1 && NarrationChunker::isSentenceEnder(base[prev])) cutAfter = next;
      }
    } else {
      // Without break data fall back to code points.
      for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(base, i, length, c);
        if (++clusters > limit) {
          overLimit = true;
          break;
        }
        if (NarrationChunker::isSentenceEnder(static_cast<char32_t>(c))) cutAfter = i;
      }
    }
    if (ut) utext_close(ut);

    if (!overLimit || cutAfter < 0) {
      out.push_back(utf8Of(s, piece));
      return;
    }
    const std::size_t cut = piece.begin + static_cast<std::size_t>(cutAfter);
    Span head = trimSpacesAndTabs(s, {piece.begin, cut});
    if (!head.empty()) out.push_back(utf8Of(s, head));
    piece = trimSpacesAndTabs(s, {cut, piece.end});
  }
}

}  // namespace

std::string TextCleaner::cleanForSpeech(std::string_view input) {
  if (input.empty()) return {};
  std::string text(input);
  for (const auto& rule : cleanRules()) {
    text = rule->usesGroups ? rule->regex.replaceAllTemplate(text, rule->replacement)
                            : rule->regex.replaceAllLiteral(text, rule->replacement);
  }
  return text::trimWhitespaceAndNewlines(text);
}

bool NarrationChunker::isSentenceEnder(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
}

std::vector<std::string> NarrationChunker::split(std::string_view text) {
  std::vector<std::string> chunks;
  const std::u16string s = text::toUtf16(text);
  // Every character of both trim sets is a single UTF-16 unit.
  bool blank = true;
  for (char16_t unit : s) {
    if (!text::isWhitespaceOrNewline(unit)) {
      blank = false;
      break;
    }
  }
  if (blank) return chunks;

  // Lines are the stretches between runs of line feeds.
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t stop = s.find(u'\n', start);
    if (stop == std::u16string::npos) stop = s.size();
    Span line = trimSpacesAndTabs(s, {start, stop});
    if (!line.empty()) splitLong(s, line, chunks);
    if (stop == s.size()) break;
    start = stop;
    while (start < s.size() && s[start] == u'\n') ++start;
  }
  return chunks;
}

}  // namespace murla
