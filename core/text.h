#pragma once
// Unicode text helpers over ICU. Strings are UTF-8 in std::string; a
// "character" is a user-perceived character (extended grapheme cluster).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::text {

// Conversions between UTF-8 and UTF-16. Invalid UTF-8 becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
// ISO 8859-1 bytes (X11's STRING) as UTF-8: every byte is its code point.
std::string fromLatin1(std::string_view latin1);

bool isValidUtf8(std::string_view bytes);
// Some byte is an ASCII control character (below 0x20, or DEL): text that
// may not stand in a path, an id or a line of a file.
bool hasAsciiControl(std::string_view bytes);
// The text with every invalid sequence replaced by U+FFFD, exactly as a
// round trip through toUtf16 replaces it; valid text comes back unchanged.
std::string replacingInvalidUtf8(std::string_view bytes);
// The text without control characters (C0 but tab and the line breaks, DEL,
// C1 but the line break U+0085), which a voice would stumble on or a
// terminal would act on. An escape sequence goes whole, whether it begins
// with ESC or with its C1 control: a control sequence ("ESC [ 31 m") to its
// final byte, a control string (an operating system command, a device
// control string) to its terminator or else to the end of its line, any
// other ("ESC ( B") to its final byte.
std::string withoutControlCharacters(std::string_view text);

// `s` for a line on a terminal or in the system log: in single quotes, its
// first `maxCharacters` code points only (then an ellipsis and its whole
// size in bytes), with every character that would act on the line escaped
// (controls as \xNN, bidirectional and invisible format characters as
// \uNNNN or \UNNNNNNNN, bytes that are no UTF-8 as \xNN, a backslash
// doubled), so that text someone else chose (an argument, a path) can
// neither flood the terminal nor reorder or recolour what it prints.
std::string quotedForTerminal(std::string_view s, std::size_t maxCharacters);
// Whether quotedForTerminal() shows `s` whole and as it is: decided by what
// it shows, nothing cut and nothing escaped.
bool showsUnchanged(std::string_view s, std::size_t maxCharacters);
// `s` itself where quotedForTerminal() would show it whole and change
// nothing but double its backslashes, so that a plain path reads as it
// always did; else quoted by it.
std::string shownForTerminal(std::string_view s, std::size_t maxCharacters);
// Enough characters for any path the system can open (PATH_MAX).
inline constexpr std::size_t kShownPathCharacters = 4096;

// Number of UTF-16 code units of the text.
std::size_t utf16Length(std::string_view utf8);

// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view utf8);
// The first `n` grapheme clusters (the whole text when it is shorter).
std::string graphemePrefix(std::string_view utf8, std::size_t n);
// Everything after the first `n` grapheme clusters.
std::string graphemeDropPrefix(std::string_view utf8, std::size_t n);

// One extended grapheme cluster of a text: its half-open byte range and its
// first code point.
struct Grapheme {
  std::size_t begin = 0;
  std::size_t end = 0;
  char32_t first = 0;
};
// The text's grapheme clusters in order; their ranges cover the text exactly.
// An invalid UTF-8 sequence is a cluster of its own whose first code point
// is U+FFFD.
std::vector<Grapheme> graphemes(std::string_view utf8);

// Unicode character properties: White_Space (spaces, tabs, line breaks,
// U+0085, U+2028 ...), and having a numeric type (decimal digits of any
// script, letter numbers such as Roman numerals, other numbers such as ½).
bool isUnicodeWhiteSpace(char32_t c);
bool hasNumericType(char32_t c);

// Full Unicode case mapping, locale-independent.
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);

// The two trim sets: whitespace and newlines (Zs, tab, LF, VT, FF, CR, U+0085,
// U+2028, U+2029) and spaces and tabs (Zs, tab).
bool isWhitespaceOrNewline(char32_t c);
bool isSpaceOrTab(char32_t c);
std::string trimWhitespaceAndNewlines(std::string_view utf8);
std::string trimSpacesAndTabs(std::string_view utf8);

// A number in as few digits as read back to the same value, keeping ".0" on
// whole numbers ("1.5", "1.0", "0.75").
std::string shortestDecimal(double value);
std::string shortestDecimal(float value);

// A speech rate as the menu and the settings show it: "1x", "2x", "1.5x",
// rounded to one decimal (halves away from zero), without ".0".
std::string formatSpeed(double speed);

// A message written with Markdown code spans ("run `tts on` again") as a
// window shows it: each span's backticks go, its words stay. A backtick
// without a closing run of the same length stays as it is.
std::string withoutCodeMarks(std::string_view text);

// One match of a Regex, with offsets in UTF-8 bytes of the subject.
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Capture groups 0..n; a group that did not take part is nullopt.
  std::vector<std::optional<std::string>> groups;
};

// An ICU regular expression matched over the subject's UTF-16 code units.
// Compiled once, immutable, shareable across threads.
class Regex {
 public:
  enum Flags : unsigned {
    None = 0,
    CaseInsensitive = 1u << 0,
    Multiline = 1u << 1,        // ^ and $ match at line ends
    DotMatchesAll = 1u << 2,
    Comments = 1u << 3,
  };

  // Throws std::invalid_argument with ICU's reason when the pattern is bad.
  explicit Regex(std::string_view pattern, unsigned flags = None);
  // Nothing (instead of throwing) when the pattern does not compile.
  static std::shared_ptr<const Regex> tryCompile(std::string_view pattern, unsigned flags = None);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  bool search(std::string_view subject) const;            // any match
  bool fullMatch(std::string_view subject) const;         // the whole subject
  std::optional<RegexMatch> firstMatch(std::string_view subject) const;
  std::vector<RegexMatch> allMatches(std::string_view subject) const;

  // Replaces every match by `replacement` taken literally: "$" and "\" in it
  // are plain characters.
  std::string replaceAllLiteral(std::string_view subject, std::string_view replacement) const;
  // Replaces every match by an ICU template where "$1" stands for group 1
  // and "\$" for a dollar sign.
  std::string replaceAllTemplate(std::string_view subject, std::string_view tmpl) const;

  // Escapes `literal` so that as a pattern it matches exactly itself.
  static std::string escape(std::string_view literal);

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murla::text
