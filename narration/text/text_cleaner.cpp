#include "narration/text/text_cleaner.h"

#include "core/text.h"
#include "core/text_icu.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <memory>
#include <stdexcept>

namespace murla {

namespace {

// Where one match lies; group 1 is empty (-1) for rules without a group.
struct Found {
  int32_t start = 0;
  int32_t end = 0;
  int32_t groupStart = -1;
  int32_t groupEnd = -1;
};

// The image rule, "!\[[^\]]*\]\([^)]*\)", matched by hand. The alt text can
// only run to the first "]" after it and the target to the first ")", so when
// a start fails, every start before that "]" fails the same way: skipping
// past it keeps the scan linear where the backtracking engine is quadratic
// (a long run of "![" with no "]" would stall a narration queue).
bool findImage(const icu::UnicodeString& s, int32_t from, Found& found) {
  static const char16_t opener[] = u"![";
  const int32_t n = s.length();
  for (int32_t i = s.indexOf(opener, 2, from); i >= 0;) {
    const int32_t close = s.indexOf(u']', i + 2);
    if (close < 0) return false;
    if (close + 1 >= n || s.charAt(close + 1) != u'(') {
      i = s.indexOf(opener, 2, close + 1);
      continue;
    }
    const int32_t paren = s.indexOf(u')', close + 2);
    if (paren < 0) return false;  // no later start can find one either
    found = {i, paren + 1};
    return true;
  }
  return false;
}

// The link rule, "\[([^\]]+)\]\([^)]*\)" with the label as group 1, matched
// by hand for the same reason as the image rule.
bool findLink(const icu::UnicodeString& s, int32_t from, Found& found) {
  const int32_t n = s.length();
  for (int32_t i = s.indexOf(u'[', from); i >= 0;) {
    const int32_t close = s.indexOf(u']', i + 1);
    if (close < 0) return false;
    if (close == i + 1) {  // empty label
      i = s.indexOf(u'[', i + 1);
      continue;
    }
    if (close + 1 >= n || s.charAt(close + 1) != u'(') {
      i = s.indexOf(u'[', close + 1);
      continue;
    }
    const int32_t paren = s.indexOf(u')', close + 2);
    if (paren < 0) return false;
    found = {i, paren + 1, i + 1, close};
    return true;
  }
  return false;
}

using Finder = bool (*)(const icu::UnicodeString&, int32_t, Found&);

// One rule of the cleaner: an ICU pattern (or an equivalent hand matcher) and
// what replaces each match.
struct CleanRule {
  std::unique_ptr<icu::RegexPattern> pattern;
  Finder finder = nullptr;
  icu::UnicodeString replacement;  // literal text, unless groupOne
  bool groupOne = false;           // the replacement is "$1": the first group's text
};

// The ten rules, in the order they must run. Compiled once, then only read
// (a compiled ICU pattern is immutable and safe to share between threads).
const std::vector<CleanRule>& cleanRules() {
  static const std::vector<CleanRule> rules = [] {
    std::vector<CleanRule> r;
    auto add = [&r](const char* pattern, uint32_t flags, const char* replacement, bool groupOne) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError;
      std::unique_ptr<icu::RegexPattern> compiled(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, parseError, status));
      if (U_FAILURE(status)) throw std::logic_error(std::string("cleaner pattern does not compile: ") + pattern);
      r.push_back(CleanRule{std::move(compiled), nullptr, icu::UnicodeString::fromUTF8(replacement), groupOne});
    };
    auto addHand = [&r](Finder finder, const char* replacement, bool groupOne) {
      r.push_back(CleanRule{nullptr, finder, icu::UnicodeString::fromUTF8(replacement), groupOne});
    };
    add(R"(```[\s\S]*?```)", 0, " code block. ", false);  // fenced code
    add(R"(`[^`]*`)", 0, "", false);                       // inline code
    addHand(&findImage, "", false);                        // image
    addHand(&findLink, "$1", true);                        // link -> its label
    add(R"(https?://\S+)", 0, "", false);                  // bare web address
    add(R"(\*\*([^*]+)\*\*)", 0, "$1", true);             // bold
    add(R"((?<!\*)\*([^*\n]+)\*(?!\*))", 0, "$1", true);  // italic
    add(R"(^#+\s+)", UREGEX_MULTILINE, "", false);         // heading marker
    add(R"(^[-*+]\s+)", UREGEX_MULTILINE, "", false);      // bullet marker
    add(R"(\n{3,})", 0, "\n\n", false);                    // blank-line runs
    return r;
  }();
  return rules;
}

// Replaces every match of `rule` in `text`, left to right. The group text and
// the literal replacement are copied as they stand.
void applyRule(const CleanRule& rule, icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher;
  if (rule.pattern) {
    matcher.reset(rule.pattern->matcher(text, status));
    if (U_FAILURE(status)) return;
  }
  // Every rule's matches are non-empty, so the next search starts at the end.
  auto next = [&](int32_t from, Found& found) -> bool {
    if (rule.finder) return rule.finder(text, from, found);
    if (!matcher->find()) return false;
    found.start = matcher->start(status);
    found.end = matcher->end(status);
    if (rule.groupOne) {
      found.groupStart = matcher->start(1, status);
      found.groupEnd = matcher->end(1, status);
    }
    return U_SUCCESS(status);
  };

  Found found;
  if (!next(0, found)) return;
  icu::UnicodeString out(text.length(), 0, 0);  // capacity only
  int32_t last = 0;
  do {
    out.append(text, last, found.start - last);
    if (!rule.groupOne) {
      out.append(rule.replacement);
    } else if (found.groupStart >= 0) {
      out.append(text, found.groupStart, found.groupEnd - found.groupStart);
    }
    last = found.end;
  } while (next(last, found));
  out.append(text, last, text.length() - last);
  matcher.reset();  // it refers to `text`
  text.swap(out);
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

// Appends the chunks of one trimmed line. Only the first maxChunkChars + 1
// clusters of what is left are ever walked, so a long line costs linear time.
void splitLong(const std::u16string& s, Span piece, std::vector<std::string>& out) {
  constexpr std::size_t limit = NarrationChunker::maxChunkChars;
  icu::BreakIterator* it = text::threadCharacterIterator();
  while (!piece.empty()) {
    // A cluster has at least one unit: a piece of at most `limit` units is
    // within the limit without walking it.
    if (piece.end - piece.begin <= limit) {
      out.push_back(utf8Of(s, piece));
      return;
    }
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
  // One conversion in, ten passes over UTF-16, one conversion out.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
  for (const CleanRule& rule : cleanRules()) applyRule(rule, text);

  int32_t begin = 0;
  int32_t end = text.length();
  // Every character of the trim set is a single UTF-16 unit.
  while (begin < end && text::isWhitespaceOrNewline(text.charAt(begin))) ++begin;
  while (end > begin && text::isWhitespaceOrNewline(text.charAt(end - 1))) --end;
  std::string out;
  text.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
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
