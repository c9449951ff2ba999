#include "core/text.h"
#include "core/text_icu.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace murla::text {

namespace {

icu::UnicodeString toUnicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string fromUnicode(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string fromUnicode(const icu::UnicodeString& s, int32_t start, int32_t end) {
  std::string out;
  icu::UnicodeString(s, start, end - start).toUTF8String(out);
  return out;
}

// Grapheme boundaries of a UTF-16 string: offsets after each of the first
// `limit` clusters.
int32_t graphemeOffset(const icu::UnicodeString& s, std::size_t clusters, std::size_t* counted) {
  icu::BreakIterator* it = threadCharacterIterator();
  std::size_t n = 0;
  int32_t pos = 0;
  if (!it) {  // no break data: fall back to code points
    while (pos < s.length() && n < clusters) {
      pos = s.moveIndex32(pos, 1);
      ++n;
    }
  } else {
    it->setText(s);
    int32_t next = it->first();
    while (n < clusters && (next = it->next()) != icu::BreakIterator::DONE) {
      pos = next;
      ++n;
    }
  }
  if (counted) *counted = n;
  return pos;
}

// How many bytes the first `clusters` clusters of a text take, found by
// walking the UTF-8 itself only as far as they reach: a long text is neither
// converted nor copied. Nothing when those bytes are not valid UTF-8 (or
// there is no break data); the caller then takes the way that repairs them.
std::optional<std::size_t> validPrefixBytes(std::string_view utf8, std::size_t clusters) {
  icu::BreakIterator* it = threadCharacterIterator();
  if (!it || utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  it->setText(ut, status);
  std::optional<std::size_t> bytes;
  if (U_SUCCESS(status)) {
    std::size_t n = 0;
    int32_t pos = it->first();
    for (int32_t next = 0; n < clusters && (next = it->next()) != icu::BreakIterator::DONE; ++n) pos = next;
    bytes = static_cast<std::size_t>(pos);
  }
  utext_close(ut);
  if (bytes && !isValidUtf8(utf8.substr(0, *bytes))) return std::nullopt;
  return bytes;
}

bool allAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The bytes of the first `clusters` characters of a text whose characters
// up to there, and the one after, are ASCII: there every character is a
// cluster of its own but CR LF, and an ASCII character before a non-ASCII
// one may be extended by it (a combining mark), so that case is left to the
// break iterator. Answering these cases here keeps ICU's break rules and
// locale data out of memory for the common plain text.
std::optional<std::size_t> asciiPrefixBytes(std::string_view s, std::size_t clusters) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < clusters && i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
    i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  }
  if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
  return i;
}

bool inTrimSet(char32_t c, bool newlines) {
  if (c < 0x80) {
    // ASCII's only space separator is the space itself.
    return c == U'\t' || c == U' ' || (newlines && c >= 0x0A && c <= 0x0D);
  }
  if (c == U'\t') return true;
  if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) return true;
  if (!newlines) return false;
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trim(std::string_view utf8, bool newlines) {
  if (allAscii(utf8)) {
    std::size_t start = 0;
    std::size_t end = utf8.size();
    while (start < end && inTrimSet(static_cast<unsigned char>(utf8[start]), newlines)) ++start;
    while (end > start && inTrimSet(static_cast<unsigned char>(utf8[end - 1]), newlines)) --end;
    return std::string(utf8.substr(start, end - start));
  }
  icu::UnicodeString s = toUnicode(utf8);
  int32_t start = 0;
  int32_t end = s.length();
  while (start < end && inTrimSet(static_cast<char32_t>(s.char32At(start)), newlines)) start = s.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = s.moveIndex32(end, -1);
    if (!inTrimSet(static_cast<char32_t>(s.char32At(prev)), newlines)) break;
    end = prev;
  }
  return fromUnicode(s, start, end);
}

}  // namespace

icu::BreakIterator* threadCharacterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) bi.reset();
    return bi;
  }();
  return it.get();
}

std::u16string toUtf16(std::string_view utf8) {
  icu::UnicodeString s = toUnicode(utf8);
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<std::size_t>(s.length()));
}

std::string toUtf8(std::u16string_view utf16) {
  icu::UnicodeString s(reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()));
  return fromUnicode(s);
}

std::string fromLatin1(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

constexpr unsigned char kEsc = 0x1B;

bool inRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The C1 control at `i` (C2 80 .. C2 9F in UTF-8), or 0 when there is none.
unsigned char c1At(std::string_view in, std::size_t i) {
  if (i + 1 >= in.size() || static_cast<unsigned char>(in[i]) != 0xC2) return 0;
  const auto next = static_cast<unsigned char>(in[i + 1]);
  return inRange(next, 0x80, 0x9F) ? next : 0;
}

// Past the parameters, intermediates and final byte of a control sequence
// whose body starts at `i`; a sequence cut short ends before the byte that
// cannot belong to it.
std::size_t pastControlSequence(std::string_view in, std::size_t i) {
  while (i < in.size() && inRange(static_cast<unsigned char>(in[i]), 0x30, 0x3F)) ++i;
  while (i < in.size() && inRange(static_cast<unsigned char>(in[i]), 0x20, 0x2F)) ++i;
  if (i < in.size() && inRange(static_cast<unsigned char>(in[i]), 0x40, 0x7E)) ++i;
  return i;
}

// Past a control string (an operating system command, a device control
// string and the like) whose body starts at `i`: up to its terminator (BEL,
// ESC \, or the C1 string terminator), which goes with it. A string never
// ended stops before the next line break, so one stray opener costs no more
// than its own line.
std::size_t pastControlString(std::string_view in, std::size_t i) {
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == 0x07) return i + 1;
    if (c == kEsc && i + 1 < in.size() && in[i + 1] == '\\') return i + 2;
    if (c1At(in, i) == 0x9C) return i + 2;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c1At(in, i) == 0x85) return i;
  }
  return i;
}

// Past the escape sequence that starts at `i` with ESC or a C1 control
// (`c1`, else 0), its introducer included.
std::size_t pastEscapeSequence(std::string_view in, std::size_t i, unsigned char c1) {
  // Each C1 control has the 7-bit form ESC and the byte 0x40 lower.
  unsigned char kind = c1 ? static_cast<unsigned char>(c1 - 0x40) : 0;
  std::size_t body = i + (c1 ? 2 : 1);
  if (!c1) {
    if (body >= in.size()) return body;
    kind = static_cast<unsigned char>(in[body]);
    if (inRange(kind, 0x40, 0x5F)) {
      ++body;  // ESC and a C1 control's 7-bit form
    } else {
      // ESC, intermediates, a final byte (character set choices, keypad modes).
      // A space right after ESC is taken for text after a stray ESC: the
      // sequences that begin so are all but unused, words after one are not.
      std::size_t j = body;
      while (j < in.size() && inRange(static_cast<unsigned char>(in[j]), 0x21, 0x2F)) ++j;
      if (j < in.size() && inRange(static_cast<unsigned char>(in[j]), 0x30, 0x7E)) return j + 1;
      return body;  // a lone ESC: only it goes
    }
  }
  switch (kind) {
    case '[':  // control sequence (colours, cursor moves)
      return pastControlSequence(in, body);
    case ']':  // operating system command (titles, links)
    case 'P':  // device control string
    case 'X':  // start of string
    case '^':  // privacy message
    case '_':  // application program command
      return pastControlString(in, body);
    default:
      return body;
  }
}

}  // namespace

std::string withoutControlCharacters(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // A terminal acts on a whole escape sequence; only its first byte is a
    // control, so it goes whole, or its text ("[31m") would be read out.
    // Every C1 control but the line break U+0085 goes, with what it opens.
    if (const unsigned char c1 = c1At(in, i); c == kEsc || (c1 && c1 != 0x85)) {
      i = pastEscapeSequence(in, i, c == kEsc ? 0 : c1) - 1;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') continue;
    if (c == 0x7F) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool hasAsciiControl(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

namespace {

// Characters that act on a terminal line instead of showing: the controls
// (C0, DEL, C1), line and paragraph separators, the bidirectional marks,
// embeddings, overrides and isolates, and the invisible joiners and marks
// that could hide a difference between two arguments.
bool actsOnTheLine(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
         (c >= 0xe0000 && c <= 0xe007f);
}

// One character of `s` from `at`: its code point and length in bytes; a
// byte that starts no valid UTF-8 sequence is returned alone as length 1
// with `valid` false.
struct Decoded {
  char32_t c;
  std::size_t length;
  bool valid;
};
Decoded decodeAt(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if ((lead & 0xe0) == 0xc0) length = 2, c = lead & 0x1f, least = 0x80;
  else if ((lead & 0xf0) == 0xe0) length = 3, c = lead & 0x0f, least = 0x800;
  else if ((lead & 0xf8) == 0xf0) length = 4, c = lead & 0x07, least = 0x10000;
  else return {lead, 1, false};
  if (at + length > s.size()) return {lead, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {lead, 1, false};
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {lead, 1, false};
  return {c, length, true};
}

std::string hexDigits(unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
  return out;
}

// Whether `shown` is `s` in quotes and nothing else: not cut, nothing escaped.
bool isQuotedAsItIs(std::string_view shown, std::string_view s) {
  return shown.size() == s.size() + 2 && shown.front() == '\'' && shown.back() == '\'' && shown.substr(1, s.size()) == s;
}

}  // namespace

std::string quotedForTerminal(std::string_view s, std::size_t maxCharacters) {
  std::string out = "'";
  std::size_t at = 0;
  for (std::size_t shown = 0; at < s.size() && shown < maxCharacters; ++shown) {
    const Decoded d = decodeAt(s, at);
    if (!d.valid || d.c < 0x20 || d.c == 0x7f) {
      out += "\\x" + hexDigits(static_cast<unsigned char>(s[at]), 2);
    } else if (d.c == '\\') {
      out += "\\\\";
    } else if (actsOnTheLine(d.c)) {
      out += d.c > 0xffff ? "\\U" + hexDigits(static_cast<unsigned>(d.c), 8) : "\\u" + hexDigits(static_cast<unsigned>(d.c), 4);
    } else {
      out.append(s.substr(at, d.length));
    }
    at += d.length;
  }
  if (at == s.size()) return out + "'";
  return out + "\u2026' (" + std::to_string(s.size()) + " bytes)";
}

bool showsUnchanged(std::string_view s, std::size_t maxCharacters) {
  return isQuotedAsItIs(quotedForTerminal(s, maxCharacters), s);
}

std::string shownForTerminal(std::string_view s, std::size_t maxCharacters) {
  std::string shown = quotedForTerminal(s, maxCharacters);
  // Bare, a backslash needs no doubling: nothing in the text is an escape.
  std::string doubled;
  for (char c : s) doubled += c == '\\' ? std::string_view("\\\\") : std::string_view(&c, 1);
  return isQuotedAsItIs(shown, doubled) ? std::string(s) : shown;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  return fromUnicode(toUnicode(bytes));
}

std::size_t utf16Length(std::string_view utf8) { return static_cast<std::size_t>(toUnicode(utf8).length()); }

std::size_t graphemeCount(std::string_view utf8) {
  if (allAscii(utf8)) {
    std::size_t crlf = 0;
    for (std::size_t at = 0; (at = utf8.find("\r\n", at)) != std::string_view::npos; at += 2) ++crlf;
    return utf8.size() - crlf;
  }
  std::size_t n = 0;
  graphemeOffset(toUnicode(utf8), SIZE_MAX, &n);
  return n;
}

std::string graphemePrefix(std::string_view utf8, std::size_t n) {
  if (const auto bytes = asciiPrefixBytes(utf8, n)) return std::string(utf8.substr(0, *bytes));
  if (const auto bytes = validPrefixBytes(utf8, n)) return std::string(utf8.substr(0, *bytes));
  icu::UnicodeString s = toUnicode(utf8);
  return fromUnicode(s, 0, graphemeOffset(s, n, nullptr));
}

std::string graphemeDropPrefix(std::string_view utf8, std::size_t n) {
  if (allAscii(utf8)) return std::string(utf8.substr(*asciiPrefixBytes(utf8, n)));
  icu::UnicodeString s = toUnicode(utf8);
  return fromUnicode(s, graphemeOffset(s, n, nullptr), s.length());
}

std::vector<Grapheme> graphemes(std::string_view utf8) {
  if (allAscii(utf8)) {
    std::vector<Grapheme> out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
      const std::size_t end = i + *asciiPrefixBytes(utf8.substr(i), 1);
      out.push_back(Grapheme{i, end, static_cast<char32_t>(utf8[i])});
      i = end;
    }
    return out;
  }
  // Decode by hand so that every UTF-16 unit knows the byte it came from;
  // ICU's own conversion may fold several bad bytes into one replacement.
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  icu::UnicodeString units;
  std::vector<std::size_t> byteAt;  // byte offset of each UTF-16 unit's code point
  std::vector<std::size_t> breaksAfterInvalid;
  byteAt.reserve(utf8.size() + 1);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) {
      c = 0xFFFD;
      breaksAfterInvalid.push_back(static_cast<std::size_t>(units.length() + 1));
    }
    units.append(c);
    while (static_cast<int32_t>(byteAt.size()) < units.length()) byteAt.push_back(static_cast<std::size_t>(start));
  }
  byteAt.push_back(utf8.size());

  std::vector<int32_t> cuts;  // UTF-16 boundaries after 0
  if (icu::BreakIterator* it = threadCharacterIterator()) {
    it->setText(units);
    it->first();
    for (int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next()) cuts.push_back(next);
  } else {
    for (int32_t pos = 0; pos < units.length();) cuts.push_back(pos = units.moveIndex32(pos, 1));
  }
  // An invalid byte stands alone: cut right after its replacement too.
  for (std::size_t unit : breaksAfterInvalid) cuts.push_back(static_cast<int32_t>(unit));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<Grapheme> out;
  out.reserve(cuts.size());
  int32_t from = 0;
  for (int32_t to : cuts) {
    if (to <= from) continue;
    out.push_back(Grapheme{byteAt[static_cast<std::size_t>(from)], byteAt[static_cast<std::size_t>(to)],
                           static_cast<char32_t>(units.char32At(from))});
    from = to;
  }
  return out;
}

// ASCII answered here: plain text asks ICU's property tables nothing.
bool isUnicodeWhiteSpace(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool hasNumericType(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {
// ASCII text maps letter by letter, as ICU would map it, without waking
// ICU's case data (a start whose only case mapping is of ASCII words then
// does not page it in).
bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
std::string asciiCased(std::string_view s, bool lower) {
  constexpr char kShift = 'a' - 'A';
  std::string out(s);
  for (char& c : out) {
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + kShift);
    if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - kShift);
  }
  return out;
}
}  // namespace

std::string lowercased(std::string_view utf8) {
  if (isAscii(utf8)) return asciiCased(utf8, true);
  icu::UnicodeString s = toUnicode(utf8);
  s.toLower(icu::Locale::getRoot());
  return fromUnicode(s);
}

std::string uppercased(std::string_view utf8) {
  if (isAscii(utf8)) return asciiCased(utf8, false);
  icu::UnicodeString s = toUnicode(utf8);
  s.toUpper(icu::Locale::getRoot());
  return fromUnicode(s);
}

namespace {
template <typename T>
std::string shortestDecimalOf(T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string shortestDecimal(double value) { return shortestDecimalOf(value); }
std::string shortestDecimal(float value) { return shortestDecimalOf(value); }

std::string formatSpeed(double speed) {
  if (!std::isfinite(speed)) return "?x";
  const double r = std::round(std::clamp(speed, -1e12, 1e12) * 10.0) / 10.0;
  char buf[48];
  if (r == std::trunc(r)) {
    std::snprintf(buf, sizeof buf, "%.0fx", r);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fx", r);
  }
  return buf;
}

std::string withoutCodeMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('`', at);
    if (open == std::string_view::npos) break;
    const std::size_t runEnd = text.find_first_not_of('`', open);
    const std::size_t run = (runEnd == std::string_view::npos ? text.size() : runEnd) - open;
    // The span closes at the next run of exactly as many backticks.
    std::size_t close = runEnd;
    while (close != std::string_view::npos) {
      close = text.find('`', close);
      if (close == std::string_view::npos) break;
      const std::size_t closeEnd = std::min(text.find_first_not_of('`', close), text.size());
      if (closeEnd - close == run) break;
      close = closeEnd;
    }
    out.append(text.substr(at, open - at));
    if (close == std::string_view::npos) {
      out.append(text.substr(open, run));
      at = open + run;
    } else {
      out.append(text.substr(open + run, close - open - run));
      at = close + run;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

bool isWhitespaceOrNewline(char32_t c) { return inTrimSet(c, true); }
bool isSpaceOrTab(char32_t c) { return inTrimSet(c, false); }
std::string trimWhitespaceAndNewlines(std::string_view utf8) { return trim(utf8, true); }
std::string trimSpacesAndTabs(std::string_view utf8) { return trim(utf8, false); }

// ---------------------------------------------------------------------------

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;

  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& subject) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(subject, status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("regex matcher: ") + u_errorName(status));
    return m;
  }
};

namespace {

uint32_t icuFlags(unsigned flags) {
  uint32_t f = 0;
  if (flags & Regex::CaseInsensitive) f |= UREGEX_CASE_INSENSITIVE;
  if (flags & Regex::Multiline) f |= UREGEX_MULTILINE;
  if (flags & Regex::DotMatchesAll) f |= UREGEX_DOTALL;
  if (flags & Regex::Comments) f |= UREGEX_COMMENTS;
  return f;
}

// Maps UTF-16 offsets of `s` to UTF-8 byte offsets, walking forward.
class OffsetMapper {
 public:
  explicit OffsetMapper(const icu::UnicodeString& s) : s_(s) {}
  std::size_t toUtf8(int32_t utf16) {
    if (utf16 < pos16_) { pos16_ = 0; pos8_ = 0; }
    while (pos16_ < utf16) {
      UChar32 c = s_.char32At(pos16_);
      int32_t next = s_.moveIndex32(pos16_, 1);
      pos8_ += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      pos16_ = next;
    }
    return pos8_;
  }

 private:
  const icu::UnicodeString& s_;
  int32_t pos16_ = 0;
  std::size_t pos8_ = 0;
};

RegexMatch makeMatch(icu::RegexMatcher& m, const icu::UnicodeString& subject, OffsetMapper& map) {
  UErrorCode status = U_ZERO_ERROR;
  RegexMatch match;
  int32_t start = m.start(status);
  int32_t end = m.end(status);
  match.begin = map.toUtf8(start);
  match.end = map.toUtf8(end);
  for (int32_t g = 0; g <= m.groupCount(); ++g) {
    status = U_ZERO_ERROR;
    int32_t gs = m.start(g, status);
    int32_t ge = m.end(g, status);
    if (U_FAILURE(status) || gs < 0) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(fromUnicode(subject, gs, ge));
    }
  }
  return match;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  impl_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), icuFlags(flags), parseError, status));
  if (U_FAILURE(status)) {
    throw std::invalid_argument("invalid regular expression \"" + pattern_ + "\": " + u_errorName(status) +
                                " at offset " + std::to_string(parseError.offset));
  }
}

std::shared_ptr<const Regex> Regex::tryCompile(std::string_view pattern, unsigned flags) {
  try {
    return std::make_shared<const Regex>(pattern, flags);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

Regex::~Regex() = default;

bool Regex::search(std::string_view subject) const {
  icu::UnicodeString s = toUnicode(subject);
  auto m = impl_->matcher(s);
  UErrorCode status = U_ZERO_ERROR;
  return m->find(0, status) && U_SUCCESS(status);
}

bool Regex::fullMatch(std::string_view subject) const {
  icu::UnicodeString s = toUnicode(subject);
  auto m = impl_->matcher(s);
  UErrorCode status = U_ZERO_ERROR;
  return m->matches(status) && U_SUCCESS(status);
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view subject) const {
  icu::UnicodeString s = toUnicode(subject);
  auto m = impl_->matcher(s);
  OffsetMapper map(s);
  if (!m->find()) return std::nullopt;
  return makeMatch(*m, s, map);
}

std::vector<RegexMatch> Regex::allMatches(std::string_view subject) const {
  icu::UnicodeString s = toUnicode(subject);
  auto m = impl_->matcher(s);
  OffsetMapper map(s);
  std::vector<RegexMatch> out;
  while (m->find()) out.push_back(makeMatch(*m, s, map));
  return out;
}

std::string Regex::replaceAllLiteral(std::string_view subject, std::string_view replacement) const {
  icu::UnicodeString s = toUnicode(subject);
  icu::UnicodeString with = toUnicode(replacement);
  auto m = impl_->matcher(s);
  icu::UnicodeString out;
  int32_t last = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find()) {
    int32_t start = m->start(status);
    int32_t end = m->end(status);
    out.append(s, last, start - last);
    out.append(with);
    last = end;
  }
  out.append(s, last, s.length() - last);
  return fromUnicode(out);
}

std::string Regex::replaceAllTemplate(std::string_view subject, std::string_view tmpl) const {
  icu::UnicodeString s = toUnicode(subject);
  auto m = impl_->matcher(s);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = m->replaceAll(toUnicode(tmpl), status);
  if (U_FAILURE(status)) throw std::invalid_argument(std::string("bad replacement template: ") + u_errorName(status));
  return fromUnicode(out);
}

std::string Regex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char ch : literal) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!plain) {
      if (c < 0x20 || c == 0x7F) {  // control characters: escape by code
        static const char* hex = "0123456789ABCDEF";
        out += "\\x{";
        out += hex[c >> 4];
        out += hex[c & 15];
        out += '}';
        continue;
      }
      out += '\\';
    }
    out += ch;
  }
  return out;
}

}  // namespace murla::text
