#include "narration/text/text_cleaner.h"

#include "core/text.h"
#include "core/text_icu.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace murla {

namespace {

// Both tools work on the UTF-8 bytes as they are: a message is neither
// converted to UTF-16 nor copied whole more often than a rule needs. Text
// that is not valid UTF-8 is first made so, with U+FFFD for every bad
// sequence, as the UTF-16 conversions would; from then on no ASCII byte
// can be part of a longer character, so ASCII markers are found bytewise.
using View = std::string_view;
constexpr std::size_t npos = View::npos;

View validated(View in, std::string& holder) {
  if (text::isValidUtf8(in)) return in;
  holder = text::replacingInvalidUtf8(in);
  return holder;
}

// The character that starts at `i` (of valid text), and where the next starts.
char32_t charAt(View s, std::size_t i, std::size_t& next) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(bytes, at, static_cast<int32_t>(s.size()), c);
  next = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

// The character that ends just before `i`, and where it starts.
char32_t charBefore(View s, std::size_t i, std::size_t& start) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_PREV(bytes, 0, at, c);
  start = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

// The White_Space property: what "\s" means in the expressions the rules
// were first written as.
bool isWhiteSpaceAscii(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Where the run of white space (or, with `space` false, of anything else)
// that starts at `i` ends.
std::size_t skipRun(View s, std::size_t i, bool space) {
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (isWhiteSpaceAscii(b) != space) break;
      ++i;
      continue;
    }
    std::size_t next = i;
    if (static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(charAt(s, i, next)))) != space) break;
    i = next;
  }
  return i;
}

// Where "^" matches in multi-line mode: at the start, and after a line
// terminator except at the very end.
bool atLineStart(View s, std::size_t i) {
  if (i == 0) return true;
  if (i >= s.size()) return false;
  const auto b = static_cast<unsigned char>(s[i - 1]);
  if (b >= 0x0A && b <= 0x0D) return true;
  if (b < 0x80) return false;
  std::size_t start = 0;
  const char32_t c = charBefore(s, i, start);
  return c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool hasAt(View s, std::size_t i, View what) { return i <= s.size() && s.substr(i).starts_with(what); }

// Where one match lies; the group is empty for rules without one.
struct Found {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t groupStart = 0;
  std::size_t groupEnd = 0;
};

// Each rule is matched by hand in a forward scan: a backtracking engine
// retries every opener that never closes, and spends more on each match
// than these rules need. The comment above each finder is the expression it
// stands for; a unit test holds the finders to those expressions. Each
// returns the leftmost match at or after `from`; no match is empty.

// ```[\s\S]*?``` : an opener and the nearest closer after it. When an
// opener has no closer, no later one has either.
bool findFence(View s, std::size_t from, Found& found) {
  const std::size_t open = s.find("```", from);
  if (open == npos) return false;
  const std::size_t close = s.find("```", open + 3);
  if (close == npos) return false;
  found = {open, close + 3};
  return true;
}

// What "\w" means in the expressions: letters, marks, decimal digits,
// connectors ("_" among them) and the two zero-width joiners.
bool isWordCharacter(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (c == 0x200C || c == 0x200D) return true;
  if ((U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0) return true;
  return static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_ALPHABETIC));
}

bool wordCharacterBefore(View s, std::size_t i) {
  if (i == 0) return false;
  std::size_t start = 0;
  return isWordCharacter(charBefore(s, i, start));
}

bool wordCharacterAt(View s, std::size_t i) {
  if (i >= s.size()) return false;
  std::size_t next = 0;
  return isWordCharacter(charAt(s, i, next));
}

// How many `c` stand right before `i`, and right from `i` on.
std::size_t runBefore(View s, std::size_t i, char c) {
  std::size_t n = 0;
  while (n < i && s[i - n - 1] == c) ++n;
  return n;
}
std::size_t runAfter(View s, std::size_t i, char c) {
  std::size_t n = 0;
  while (i + n < s.size() && s[i + n] == c) ++n;
  return n;
}

// Whether `n` markers `c` may close emphasis at `at`: exactly that many, and
// for underscores no word character after them.
bool closesAt(View s, std::size_t at, char c, std::size_t n) {
  if (runAfter(s, at, c) != n) return false;
  return c == '*' || !wordCharacterAt(s, at + n);
}

// An inline code span goes with its content. When emphasis markers wrap
// nothing but code ("**`a`**", "_`a`_", "**_`a`_**"), they go with it: left
// behind they would be an empty pair that the bold and italic rules cannot
// take, and the voice would read them out or pair them with the wrong
// marker further on. Spans that follow one another directly count as one.
// As the expression (CODE standing for (?:`[^`]*`)+):
//   (?<!\*)(\*+)(?:(_+)CODE\2|CODE)\1(?!\*)
//   |(?<!\w)(_+)(?:(\*+)CODE\4|CODE)\3(?!\w)
//   |`[^`]*`
// Backticks pair exactly as "`[^`]*`" alone pairs them: a match that starts
// at markers still starts its code at the first backtick after `from`.
bool findInlineCode(View s, std::size_t from, Found& found) {
  const std::size_t open = s.find('`', from);
  if (open == npos) return false;
  const std::size_t close = s.find('`', open + 1);
  if (close == npos) return false;
  found = {open, close + 1};

  std::size_t end = close + 1;  // past the run of directly following spans
  while (end < s.size() && s[end] == '`') {
    const std::size_t next = s.find('`', end + 1);
    if (next == npos) break;
    end = next + 1;
  }
  if (open == from || (s[open - 1] != '*' && s[open - 1] != '_')) return true;
  const char inner = s[open - 1];
  const char outer = inner == '*' ? '_' : '*';
  const std::size_t innerCount = runBefore(s, open, inner);
  const std::size_t innerStart = open - innerCount;
  if (innerStart < from) return true;
  if (runAfter(s, end, inner) != innerCount) return true;
  // Two kinds nested: the outer one opens before the inner.
  const std::size_t outerCount = runBefore(s, innerStart, outer);
  const std::size_t outerStart = innerStart - outerCount;
  if (outerCount > 0 && outerStart >= from && (outer == '*' || !wordCharacterBefore(s, outerStart)) &&
      closesAt(s, end + innerCount, outer, outerCount)) {
    found = {outerStart, end + innerCount + outerCount};
    return true;
  }
  if ((inner == '*' || !wordCharacterBefore(s, innerStart)) && closesAt(s, end, inner, innerCount)) {
    found = {innerStart, end + innerCount};
  }
  return true;
}

// !\[[^\]]*\]\([^)]*\) : the alt text runs to the first "]" and the target
// to the first ")", so when a start fails every start before that "]"
// fails the same way.
bool findImage(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find("![", from); i != npos;) {
    const std::size_t close = s.find(']', i + 2);
    if (close == npos) return false;
    if (!hasAt(s, close + 1, "(")) {
      i = s.find("![", close + 1);
      continue;
    }
    const std::size_t paren = s.find(')', close + 2);
    if (paren == npos) return false;  // no later start can find one either
    found = {i, paren + 1};
    return true;
  }
  return false;
}

// \[([^\]]+)\]\([^)]*\) with the label as the group; skips like the image
// rule.
bool findLink(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find('[', from); i != npos;) {
    const std::size_t close = s.find(']', i + 1);
    if (close == npos) return false;
    if (close == i + 1) {  // empty label
      i = s.find('[', i + 1);
      continue;
    }
    if (!hasAt(s, close + 1, "(")) {
      i = s.find('[', close + 1);
      continue;
    }
    const std::size_t paren = s.find(')', close + 2);
    if (paren == npos) return false;
    found = {i, paren + 1, i + 1, close};
    return true;
  }
  return false;
}

// https?://\S+
bool findAddress(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find("http", from); i != npos; i = s.find("http", i + 1)) {
    std::size_t rest = i + 4;
    if (hasAt(s, rest, "s://")) {
      rest += 4;
    } else if (hasAt(s, rest, "://")) {
      rest += 3;
    } else {
      continue;
    }
    const std::size_t end = skipRun(s, rest, false);
    if (end == rest) continue;
    found = {i, end};
    return true;
  }
  return false;
}

// \*\*([^*]+)\*\* : the content runs to the next "*", which must begin a
// pair. With no "*" left, no later start can close either.
bool findBold(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find("**", from); i != npos; i = s.find("**", i + 1)) {
    const std::size_t close = s.find('*', i + 2);
    if (close == npos) return false;
    if (close == i + 2 || !hasAt(s, close, "**")) continue;
    found = {i, close + 2, i + 2, close};
    return true;
  }
  return false;
}

// (?<!\*)\*([^*\n]+)\*(?!\*) : the content runs to the next "*" or line
// feed; the look-behind sees the text as it was before this rule ran.
bool findItalic(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find('*', from); i != npos; i = s.find('*', i + 1)) {
    if (i > 0 && s[i - 1] == '*') continue;
    const std::size_t close = s.find_first_of("*\n", i + 1);
    if (close == npos) return false;  // no later start can close either
    if (close == i + 1 || s[close] != '*' || hasAt(s, close + 1, "*")) continue;
    found = {i, close + 1, i + 1, close};
    return true;
  }
  return false;
}

// ^#+\s+ in multi-line mode: the hashes, then all the white space after them.
bool findHeading(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find('#', from); i != npos; i = s.find('#', i + 1)) {
    if (!atLineStart(s, i)) continue;
    std::size_t hashes = i;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    const std::size_t end = skipRun(s, hashes, true);
    if (end == hashes) continue;
    found = {i, end};
    return true;
  }
  return false;
}

// ^[-*+]\s+ in multi-line mode.
bool findBullet(View s, std::size_t from, Found& found) {
  for (std::size_t i = s.find_first_of("-*+", from); i != npos; i = s.find_first_of("-*+", i + 1)) {
    if (!atLineStart(s, i)) continue;
    const std::size_t end = skipRun(s, i + 1, true);
    if (end == i + 1) continue;
    found = {i, end};
    return true;
  }
  return false;
}

// \n{3,}
bool findBlankLines(View s, std::size_t from, Found& found) {
  const std::size_t i = s.find("\n\n\n", from);
  if (i == npos) return false;
  std::size_t end = i + 3;
  while (end < s.size() && s[end] == '\n') ++end;
  found = {i, end};
  return true;
}

using Finder = bool (*)(View, std::size_t, Found&);

struct CleanRule {
  Finder find;
  View replacement;  // literal text, unless groupOne
  bool groupOne;     // the replacement is the group's text
};

// The ten rules, in the order they must run.
constexpr CleanRule kCleanRules[] = {
    {&findFence, " code block. ", false},
    {&findInlineCode, "", false},
    {&findImage, "", false},
    {&findLink, "", true},  // a link reads as its label
    {&findAddress, "", false},
    {&findBold, "", true},
    {&findItalic, "", true},
    {&findHeading, "", false},
    {&findBullet, "", false},
    {&findBlankLines, "\n\n", false},
};

// Writes `in` with every match of `rule` replaced into `out`, left to
// right, each search starting where the last match ended. False (and `out`
// untouched) when nothing matches.
bool applyRule(const CleanRule& rule, View in, std::string& out) {
  Found found;
  if (!rule.find(in, 0, found)) return false;
  out.clear();
  out.reserve(in.size());
  std::size_t last = 0;
  do {
    out.append(in.substr(last, found.start - last));
    out.append(rule.groupOne ? in.substr(found.groupStart, found.groupEnd - found.groupStart) : rule.replacement);
    last = found.end;
  } while (rule.find(in, last, found));
  out.append(in.substr(last));
  return true;
}

struct Span {
  std::size_t begin;
  std::size_t end;
  bool empty() const { return begin >= end; }
};

Span trimSpacesAndTabs(View s, Span span) {
  std::size_t next = 0;
  while (span.begin < span.end && text::isSpaceOrTab(charAt(s, span.begin, next))) span.begin = next;
  while (span.end > span.begin && text::isSpaceOrTab(charBefore(s, span.end, next))) span.end = next;
  return span;
}

std::string bytesOf(View s, Span span) { return std::string(s.substr(span.begin, span.end - span.begin)); }

using Range = NarrationChunker::Range;

// How the first maxChunkChars + 1 characters of a piece fall.
struct Walk {
  bool overLimit = false;  // the piece has more than maxChunkChars characters
  std::size_t cutAfter = npos;  // just after the last sentence ender among the first maxChunkChars
  // Where the last space or tab among the first maxChunkChars + 1 starts: a
  // cut there leaves at most maxChunkChars before it.
  std::size_t blankAt = npos;
  std::size_t limitEnd = npos;  // just after the maxChunkChars-th character
};

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// When the first maxChunkChars + 1 bytes are ASCII, each of the first
// maxChunkChars is a character of its own and another one follows: only CR
// LF and non-ASCII marks join ASCII into larger characters, and a piece of
// a line holds no line feed. No break iterator is needed then.
bool walkAscii(View piece, Walk& walk) {
  constexpr std::size_t limit = NarrationChunker::maxChunkChars;
  if (piece.size() <= limit) return false;
  for (std::size_t i = 0; i <= limit; ++i) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (b >= 0x80) return false;
  }
  walk.overLimit = true;
  const std::size_t ender = piece.substr(0, limit).find_last_of(".!?");
  if (ender != npos) walk.cutAfter = ender + 1;
  walk.blankAt = piece.substr(0, limit + 1).find_last_of(" \t");
  walk.limitEnd = limit;
  return true;
}

bool isEnderAt(View piece, std::size_t start, std::size_t end) {
  if (end - start == 1) return NarrationChunker::isSentenceEnder(static_cast<unsigned char>(piece[start]));
  return piece.substr(start, end - start) == "\u2026";
}

Walk walkClusters(View piece) {
  constexpr std::size_t limit = NarrationChunker::maxChunkChars;
  Walk walk;
  std::size_t clusters = 0;
  icu::BreakIterator* it = text::threadCharacterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = nullptr;
  if (it) {
    ut = utext_openUTF8(nullptr, piece.data(), static_cast<int64_t>(piece.size()), &status);
    it->setText(ut, status);
  }
  if (it && U_SUCCESS(status)) {
    int32_t prev = it->first();
    for (int32_t next = it->next(); next != icu::BreakIterator::DONE; prev = next, next = it->next()) {
      const auto start = static_cast<std::size_t>(prev);
      const auto end = static_cast<std::size_t>(next);
      // A blank that carries a mark is no blank to cut at.
      if (end - start == 1 && isBlankByte(piece[start])) walk.blankAt = start;
      if (++clusters > limit) {
        walk.overLimit = true;
        walk.limitEnd = start;
        break;
      }
      if (end - start <= 3 && isEnderAt(piece, start, end)) walk.cutAfter = end;
    }
  } else {
    // Without break data fall back to characters.
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t start = i;
      const char32_t c = charAt(piece, start, i);
      if (c == U' ' || c == U'\t') walk.blankAt = start;
      if (++clusters > limit) {
        walk.overLimit = true;
        walk.limitEnd = start;
        break;
      }
      if (NarrationChunker::isSentenceEnder(c)) walk.cutAfter = i;
    }
  }
  if (ut) utext_close(ut);
  return walk;
}

// Appends the chunks of one trimmed line. Only the first maxChunkChars + 1
// characters of what is left are ever walked, so a long line costs linear time.
// A piece over the limit is cut after its last sentence end within it; with
// none, at its last blank, else after the limit's character: no chunk is
// longer than an engine is asked to speak at once.
void splitLong(View s, Span piece, const NarrationChunker::RangeVisitor& out) {
  constexpr std::size_t limit = NarrationChunker::maxChunkChars;
  while (!piece.empty()) {
    // A character has at least one byte: a piece of at most `limit` bytes is
    // within the limit without walking it.
    if (piece.end - piece.begin <= limit) {
      out({piece.begin, piece.end});
      return;
    }
    // Characters are found on the piece itself: trimming can change how the
    // first character of a tail forms.
    const View bytes = s.substr(piece.begin, piece.end - piece.begin);
    Walk walk;
    if (!walkAscii(bytes, walk)) walk = walkClusters(bytes);
    if (!walk.overLimit) {
      out({piece.begin, piece.end});
      return;
    }
    // Never 0: a piece starts with neither a blank nor an empty character.
    const std::size_t at = walk.cutAfter != npos ? walk.cutAfter : walk.blankAt != npos ? walk.blankAt : walk.limitEnd;
    const std::size_t cut = piece.begin + at;
    const Span head = trimSpacesAndTabs(s, {piece.begin, cut});
    if (!head.empty()) out({head.begin, head.end});
    piece = trimSpacesAndTabs(s, {cut, piece.end});
  }
}

// Lines holding something besides spaces and tabs (non-ASCII spaces aside):
// the number of chunks, unless some line is long.
std::size_t linesWithContent(View s) {
  std::size_t lines = 0;
  bool content = false;
  for (const char c : s) {
    if (c == '\n') {
      lines += content ? 1 : 0;
      content = false;
    } else if (c != ' ' && c != '\t') {
      content = true;
    }
  }
  return lines + (content ? 1 : 0);
}

// Some character that is a control other than the line feed: C0, DEL, or
// C1 (C2 80 .. C2 9F in UTF-8).
bool holdsControl(View s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

// A voice reads a control character out or stumbles on it: none reaches
// it. Most just go; the line breaks other than the line feed (CR, VT, FF,
// NEL) become one (CR LF one in all), so that the rules see one kind of line
// and a chunk, a line of the text, never holds one; a tab becomes a space.
void withoutControls(View s, std::string& out) {
  const std::string kept = text::withoutControlCharacters(s);
  out.clear();
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const char c = kept[i];
    if (c == '\t') {
      out += ' ';
    } else if (c == '\r' && i + 1 < kept.size() && kept[i + 1] == '\n') {
      continue;
    } else if (c == '\r' || c == '\v' || c == '\f') {
      out += '\n';
    } else if (c == '\xC2' && i + 1 < kept.size() && kept[i + 1] == '\x85') {
      out += '\n';
      ++i;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string TextCleaner::cleanForSpeech(std::string_view input) {
  if (input.empty()) return {};
  std::string holder;
  View text = validated(input, holder);
  std::string calm;
  if (holdsControl(text)) {
    withoutControls(text, calm);
    text = calm;
  }
  // A rule that matches writes into whichever buffer the text is not in.
  std::string buffers[2];
  std::string* owner = nullptr;  // the buffer holding the text, once a rule matched
  for (const CleanRule& rule : kCleanRules) {
    std::string& out = owner == &buffers[0] ? buffers[1] : buffers[0];
    if (applyRule(rule, text, out)) {
      text = out;
      owner = &out;
    }
  }

  // Every character of the trim set is a single code point.
  Span kept{0, text.size()};
  std::size_t next = 0;
  while (kept.begin < kept.end && text::isWhitespaceOrNewline(charAt(text, kept.begin, next))) kept.begin = next;
  while (kept.end > kept.begin && text::isWhitespaceOrNewline(charBefore(text, kept.end, next))) kept.end = next;
  if (!owner) return bytesOf(text, kept);
  owner->erase(kept.end);
  owner->erase(0, kept.begin);
  return std::move(*owner);
}

bool NarrationChunker::isSentenceEnder(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
}

std::vector<std::string> NarrationChunker::split(std::string_view input) {
  std::string holder;
  const View s = validated(input, holder);
  std::vector<std::string> chunks;
  // Room for one chunk per line up front: growing the list step by step
  // moves every chunk again each time, which shows with many short lines.
  chunks.reserve(linesWithContent(s));
  forEachRange(s, [&](Range r) { chunks.emplace_back(r.of(s)); });
  return chunks;
}

void NarrationChunker::forEachRange(std::string_view s, const RangeVisitor& visit) {
  bool blank = true;
  std::size_t next = 0;
  for (std::size_t i = 0; i < s.size(); i = next) {
    if (!text::isWhitespaceOrNewline(charAt(s, i, next))) {
      blank = false;
      break;
    }
  }
  if (blank) return;

  // Lines are the stretches between runs of line feeds.
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t stop = s.find('\n', start);
    if (stop == npos) stop = s.size();
    const Span line = trimSpacesAndTabs(s, {start, stop});
    if (!line.empty()) splitLong(s, line, visit);
    if (stop == s.size()) break;
    start = stop;
    while (start < s.size() && s[start] == '\n') ++start;
  }
}

}  // namespace murla
