/*
 * Holds the text helpers and the Regex wrapper to fixed results on input that tempts code to count
 * bytes: combining marks, joined emoji, invalid UTF-8, control sequences. Most tests walk a table
 * of inputs and expected results with EXPECT, so one failing row does not hide the next; ASSERT
 * stands where going on would index missing matches or repeat one failure many times. The
 * exception is a seeded random test, which checks graphemePrefix against the clusters graphemes
 * finds in the repaired text. Input is mostly spelled as byte escapes, so the exact encoding under
 * test is visible in the source.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace murla::text;

TEST(Text, CountsGraphemeClustersAndUtf16Units) {
  struct Case { const char* text; std::size_t graphemes; std::size_t utf16; };
  // The two counts differ on purpose. The family is three emoji of two UTF-16 units each plus two
  // joiners of one unit, so 3 * 2 + 2 = 8 units, yet one cluster.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"e\xCC\x81", 1, 2},                                   // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, 4},            // thumbs up + skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1, 8},  // family ZWJ
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1, 4},            // flag DE
      {"\r\n", 1, 2},
      {"h\xC3\xA9llo", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.graphemes) << c.text;
    EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
  }
}

TEST(Text, GraphemePrefixNeverSplitsACluster) {
  // The literal is split because a hex escape takes in as many hex digits as follow: "\xBD" run
  // together with "b" would be read as one longer escape. The text has five clusters: a, the thumb
  // with its skin tone, b, the accented e, and c. Dropping three therefore leaves the last two.
  std::string text = "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "b" "e\xCC\x81" "c";
  EXPECT_EQ(graphemePrefix(text, 0), "");
  EXPECT_EQ(graphemePrefix(text, 2), "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
  EXPECT_EQ(graphemePrefix(text, 4), "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "be\xCC\x81");
  EXPECT_EQ(graphemePrefix(text, 99), text);
  EXPECT_EQ(graphemeDropPrefix(text, 3), "e\xCC\x81" "c");
}

// The prefix is found by walking only as far as it reaches; it must still
// be what the whole text's clusters say, and invalid bytes come out as
// U+FFFD as the conversions write them.
TEST(Text, GraphemePrefixOfALongTextIsItsFirstClusters) {
  // Many pieces are only parts of a cluster: a bare combining mark, half a flag, a joiner, CR and
  // LF apart. Clusters thus form across the joins between pieces. The last two are invalid UTF-8,
  // a byte that never occurs in it and a three-byte character cut after two.
  const std::vector<std::string> pieces = {
      "a", "e\xCC\x81", "\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xA9", "\xF0\x9F\x87\xAA",
      "\xE2\x80\x8D", "\xF0\x9F\x91\xA9", "\r", "\n", " ", "\xE4\xBD\xA0", "\xFF", "\xE2\x80"};
  // A fixed seed gives the same texts on each run with the same standard library, so a failure can
  // be repeated.
  std::mt19937 random(2113);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    // Repair comes before clustering, as the prefix is returned in repaired form. Offsets into the
    // raw text would be wrong, a bad byte being one byte there and three as U+FFFD. The clusters
    // can differ too: a combining mark joins a U+FFFD before it, but not a raw bad byte.
    const std::string repaired = replacingInvalidUtf8(text);
    const auto clusters = graphemes(repaired);
    // The last two counts ask for exactly the whole text and for more than it has. For an empty
    // text they are 0 and 5.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}, clusters.size(),
                          clusters.size() + 5}) {
      const std::size_t taken = std::min(n, clusters.size());
      // A cluster's end is the byte offset just past it, so it serves as the length of the prefix.
      // For "a" and an accented e of three bytes, n = 3 gives taken = 2 and a length of 4. Zero
      // needs its own branch, since taken - 1 would wrap around.
      const std::string expected = repaired.substr(0, taken == 0 ? 0 : clusters[taken - 1].end);
      ASSERT_EQ(graphemePrefix(text, n), expected) << "text: " << text << " n: " << n;
    }
  }
  const std::string huge = std::string(8 * 1024 * 1024, 'x') + "e\xCC\x81";
  EXPECT_EQ(graphemePrefix(huge, 240), std::string(240, 'x'));
  EXPECT_EQ(graphemePrefix("\xFF" + huge, 2), "\xEF\xBF\xBDx") << "a bad byte inside the prefix is replaced";
}

TEST(Text, CaseMappingIsFullUnicode) {
  EXPECT_EQ(lowercased("HeLLo \xC3\x84\xC3\x96"), "hello \xC3\xA4\xC3\xB6");
  // One letter becomes two here, so upper case cannot be made by replacing characters one for one.
  EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");  // ß → SS
}

// ASCII text takes a path of its own: every ASCII byte (NUL and the
// neighbours of the letters included) maps as in Unicode, and a string
// with one non-ASCII character is mapped whole by ICU.
TEST(Text, AsciiCaseMappingAgreesWithUnicode) {
  std::string every;
  // NUL comes first, so this string must be passed with its length; read as a C string it would be
  // empty.
  for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
  std::string lower = every, upper = every;
  // Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97. The expected strings
  // are worked out by this arithmetic, independently of the functions under test.
  for (char& c : lower) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (char& c : upper) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  EXPECT_EQ(lowercased(every), lower);
  EXPECT_EQ(uppercased(every), upper);
  const struct {
    const char* in;
    const char* lower;
    const char* upper;
  } rows[] = {
      {"", "", ""},
      {"@[`{ Fn KEY", "@[`{ fn key", "@[`{ FN KEY"},
      {"KEY \xC3\x84", "key \xC3\xA4", "KEY \xC3\x84"},
      {"\xC4\xB0i", "i\xCC\x87i", "\xC4\xB0I"},  // İ lowers to i + combining dot
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lowercased(r.in), r.lower) << r.in;
    EXPECT_EQ(uppercased(r.in), r.upper) << r.in;
  }
}

TEST(Text, TrimSetsDifferOnNewlines) {
  // The no-break space in front counts as a space for both trims. At the end, trimSpacesAndTabs
  // takes the last space and stops at U+2028, a line separator, which keeps the line feed before
  // it as well.
  std::string padded = "\t \xC2\xA0hi there\n\xE2\x80\xA8 ";
  EXPECT_EQ(trimWhitespaceAndNewlines(padded), "hi there");
  EXPECT_EQ(trimSpacesAndTabs(padded), "hi there\n\xE2\x80\xA8");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n\t "), "");
  EXPECT_TRUE(isWhitespaceOrNewline(0x85));
  EXPECT_FALSE(isSpaceOrTab(U'\n'));
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("plain \xE2\x9C\x93"));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // surrogate
  // The emoji lies outside the basic plane, so the round trip passes through a surrogate pair.
  EXPECT_EQ(toUtf8(toUtf16("\xF0\x9F\x98\x80 x")), "\xF0\x9F\x98\x80 x");
}

TEST(Text, Latin1BecomesUtf8ByteForCodePoint) {
  EXPECT_EQ(fromLatin1(""), "");
  EXPECT_EQ(fromLatin1("plain ASCII"), "plain ASCII");
  EXPECT_EQ(fromLatin1("caf\xe9 \xa0\xff"), "caf\u00e9 \u00a0\u00ff");
  // The explicit length of 3 carries the NUL into the string; without it the text would end after
  // "a".
  EXPECT_EQ(fromLatin1(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, AsciiControlBytesAreFoundAnywhere) {
  // U+0085 is a control character, but not an ASCII one: its UTF-8 bytes are both above 0x7F.
  for (std::string_view t : {"", "/a/b c", "caf\xC3\xA9", "\x7E~", "\xC2\x85"}) EXPECT_FALSE(hasAsciiControl(t)) << t;
  const std::string_view withControl[] = {"a\nb", "\t", "end\x1F", "\x7F", std::string_view("a\0b", 3)};
  for (std::string_view t : withControl) EXPECT_TRUE(hasAsciiControl(t));
}

// A terminal acts on a whole escape sequence, not only on its ESC: what is
// left of one would be read out ("[31m"). Each kind goes whole, in its ESC
// form and its C1 form; one cut short goes as far as it got; a control
// string never ended takes the rest of its line only.
TEST(Text, EscapeSequencesGoWholeWithTheirControl) {
  struct Case {
    const char* name;
    std::string text, kept;
  };
  // What follows a broken sequence must survive. The space after a stray ESC is not taken as part
  // of a sequence, or the "h" of "here" would go as its final byte. The accented letter that cuts
  // a colour sequence short is kept, as is the line feed that ends an open title.
  const Case cases[] = {
      {"colours", "\x1b[31mred\x1b[0m and \x1b[1;32;40mgreen\x1b[m.", "red and green."},
      {"a private mode", "\x1b[?25lno cursor\x1b[?25h", "no cursor"},
      {"intermediates", "a\x1b[2 qb", "ab"},
      {"the C1 introducer", "\u009b31mred\u009b0m", "red"},
      {"a title ended by BEL", "\x1b]0;the title\x07" "after", "after"},
      {"a link ended by ESC \\", "\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\ done", "link done"},
      {"C1 string and terminator", "\u009d0;t\u009cok", "ok"},
      {"a device control string", "\x1bPq#0;2;0\x1b\\sixel", "sixel"},
      {"other escapes", "\x1b(Bset \x1b=pad \x1b" "7save \x1b" "c", "set pad save "},
      {"a stray ESC before a space", "Bell and escape\x1b here", "Bell and escape here"},
      {"a string never ended", "\x1b]0;never ended\nnext line", "\nnext line"},
      {"a sequence cut short", "text\x1b[12", "text"},
      {"a sequence cut by a letter", "\x1b[31\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"a lone ESC", "end\x1b", "end"},
      {"ESC before a line feed", "a\x1b\nb", "a\nb"},
      {"the line break U+0085 stays", "a\u0085b\u0080c", "a\u0085bc"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutControlCharacters(c.text), c.kept) << c.name;
}

// Text someone else chose (a path from the command line or the
// environment) on a terminal line: as it is when nothing in it acts on the
// line and it is not cut; else quoted, escaped and cut.
TEST(Text, OutsideTextIsShownAsItIsOnlyWhenNothingInItWouldChange) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t bound;
    std::string shown;
  };
  const std::string longPath = "/" + std::string(5000, 'p');
  // Once text is cut, the byte count after the quotes is that of the whole text, not of the part
  // shown: "abcd" with a bound of 3 shows three letters and says 4 bytes. Backslashes double only
  // inside quotes, where a single one would look like the start of an escape.
  const Case cases[] = {
      {"a plain path", "/home/u/My Music/a.wav", kShownPathCharacters, "/home/u/My Music/a.wav"},
      {"quotes and non-ASCII letters", "/tmp/it's caf\u00e9.wav", kShownPathCharacters, "/tmp/it's caf\u00e9.wav"},
      {"an escape sequence", "/tmp/\x1b[31mred.wav", kShownPathCharacters, "'/tmp/\\x1B[31mred.wav'"},
      {"an override", "/tmp/evil\u202Evaw.exe", kShownPathCharacters, "'/tmp/evil\\u202Evaw.exe'"},
      {"a backslash is doubled once quoting", "/tmp/a\\b\x07", kShownPathCharacters, "'/tmp/a\\\\b\\x07'"},
      {"a backslash alone stays", "/tmp/a\\b", kShownPathCharacters, "/tmp/a\\b"},
      {"a path longer than any the system opens", longPath, kShownPathCharacters,
       "'" + longPath.substr(0, kShownPathCharacters) + "\u2026' (5001 bytes)"},
      {"at the bound", "abc", 3, "abc"},
      {"one past the bound", "abcd", 3, "'abc\u2026' (4 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(shownForTerminal(c.text, c.bound), c.shown) << c.name;
  // Shown unchanged means quoted and nothing else: a doubled backslash is a
  // change.
  EXPECT_TRUE(showsUnchanged("--plain", 7));
  // "--plain" is exactly 7 characters and fits the bound; this one has 9 and would be cut.
  EXPECT_FALSE(showsUnchanged("--plainer", 7));
  EXPECT_FALSE(showsUnchanged("-a\\b", 7));
  EXPECT_FALSE(showsUnchanged("-\x1b", 7));
}

TEST(Regex, MatchesOverUtf16WithByteOffsets) {
  Regex word("\\b\\w+\\b");
  auto matches = word.allMatches("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 go");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].groups[0], "\xC3\xA9t\xC3\xA9");
  // Offsets are bytes of the UTF-8 input, though matching runs over UTF-16. Before "go" come 5
  // bytes of the first word, a space, 4 bytes of emoji and a space, which makes 11; in UTF-16
  // units it would be 7.
  EXPECT_EQ(matches[1].begin, 11u);
  EXPECT_EQ(matches[1].end, 13u);
}

TEST(Regex, LiteralReplacementNeverReadsATemplate) {
  Regex r("cat");
  // In a template, "$1" and the backslash would have a meaning of their own; here they must come
  // out as written.
  EXPECT_EQ(r.replaceAllLiteral("a cat, a cat", "$1 \\dog$"), "a $1 \\dog$, a $1 \\dog$");
  Regex g("(\\w+)@(\\w+)");
  EXPECT_EQ(g.replaceAllTemplate("me@home", "$2 at $1"), "home at me");
}

TEST(Regex, EscapedLiteralMatchesOnlyItself) {
  // The "\E" is there because it ends a \Q quotation in a pattern: an escape that merely wrapped
  // the text in \Q and \E would break on it.
  const char* literals[] = {"a.b", "(x)", "1+1=2", "$HOME\\E", "[a-z]*", "caf\xC3\xA9 ^|?", "tab\there"};
  for (const char* lit : literals) {
    Regex r(Regex::escape(lit));
    EXPECT_TRUE(r.fullMatch(lit)) << lit;
  }
  EXPECT_FALSE(Regex(Regex::escape("a.b")).search("axb"));
}

TEST(Regex, FlagsAndBadPatterns) {
  EXPECT_TRUE(Regex("^second$", Regex::Multiline).search("first\nsecond\nthird"));
  EXPECT_FALSE(Regex("^second$").search("first\nsecond\nthird"));
  EXPECT_TRUE(Regex("HELLO", Regex::CaseInsensitive).search("say hello"));
  // A bad pattern is reported in two ways: the constructor throws, while tryCompile returns null.
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  EXPECT_EQ(Regex::tryCompile("[z-a]"), nullptr);
  auto m = Regex("(a)|(b)").firstMatch("b");
  ASSERT_TRUE(m.has_value());
  // A group that took no part in the match is an empty optional, which callers can tell from a
  // group that matched an empty string. Group 0 is the whole match, so "(b)" is group 2.
  EXPECT_FALSE(m->groups[1].has_value());
  EXPECT_EQ(m->groups[2], "b");
}

TEST(Text, GraphemeClustersCoverTheTextAndNeverSplitACluster) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"e\xCC\x81x", {"e\xCC\x81", "x"}},                                        // combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "!"}},  // skin tone
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}},        // flag
      {"a\r\nb", {"a", "\r\n", "b"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}},                    // CJK
      {"\xD7\xA9\xD6\xB8\xD7\x9C", {"\xD7\xA9\xD6\xB8", "\xD7\x9C"}},                    // Hebrew with a vowel point
      // A bad byte is a cluster of its own, even before a combining mark.
      {"a\xFF\xCC\x81", {"a", "\xFF", "\xCC\x81"}},
  };
  for (const auto& c : cases) {
    const auto g = graphemes(c.text);
    std::vector<std::string> got;
    std::size_t at = 0;
    for (const auto& one : g) {
      // Each cluster must begin where the one before ended, and the last must end at the text's
      // size, so no byte is skipped or counted twice. The offsets are those of the unrepaired
      // text: "a\xFF\xCC\x81" gives 0-1, 1-2 and 2-4.
      EXPECT_EQ(one.begin, at) << c.text;
      at = one.end;
      got.push_back(c.text.substr(one.begin, one.end - one.begin));
    }
    EXPECT_EQ(at, c.text.size()) << c.text;
    EXPECT_EQ(got, c.clusters) << c.text;
  }
  // A bad byte keeps its place in the text, but its code point is given as U+FFFD. For a letter
  // with a vowel point, first is the letter.
  EXPECT_EQ(graphemes("\xFF").front().first, U'\uFFFD');
  EXPECT_EQ(graphemes("\xD7\xA9\xD6\xB8").front().first, U'\u05E9');
}

TEST(Text, WhiteSpaceAndNumericProperties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u0085', U'\u00A0', U'\u2028', U'\u3000', U'\u2003'}) {
    EXPECT_TRUE(isUnicodeWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  // The zero width space and the byte order mark lack the Unicode White_Space property, despite
  // the former's name.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'.', U'\u05E9'}) EXPECT_FALSE(isUnicodeWhiteSpace(c)) << static_cast<unsigned>(c);
  // Numeric is wider than decimal digits: an Arabic-Indic three, one half, a Roman twelve and a
  // circled two count as well.
  for (char32_t c : {U'7', U'\u0663', U'\u00BD', U'\u216B', U'\u2461'}) EXPECT_TRUE(hasNumericType(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'x', U'/', U' '}) EXPECT_FALSE(hasNumericType(c)) << static_cast<unsigned>(c);
}

TEST(Text, SpeedReadsAsAMultiplierToOneDecimal) {
  // 1.25 is exact in binary and so a true tie, which must round up to 1.3; printf's "%.1f" would
  // usually give 1.2, rounding to even. A decimal of zero is dropped, so 1.04 reads "1x".
  const std::pair<double, const char*> speeds[] = {{1.0, "1x"},  {2.0, "2x"},  {1.5, "1.5x"}, {1.25, "1.3x"},
                                                   {1.04, "1x"}, {0.75, "0.8x"}, {2.5, "2.5x"}};
  for (const auto& [speed, text] : speeds) EXPECT_EQ(formatSpeed(speed), text) << speed;
}

// Messages shown in windows lose the backticks of their code spans only.
TEST(Text, CodeSpansLoseTheirBackticksAndKeepTheirWords) {
  // A span closes only at a run of as many backticks as opened it. The single one inside a
  // double-backtick span is therefore text and stays, and a run with no partner is left as it is.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Install it with `sudo apt install nodejs`, then run `murla --speak-selection`.",
       "Install it with sudo apt install nodejs, then run murla --speak-selection."},
      {"`claude` not on PATH", "claude not on PATH"},
      {"``a ` b`` stays whole", "a ` b stays whole"},
      {"a lone ` backtick", "a lone ` backtick"},
      {"unclosed `span", "unclosed `span"},
      {"``", "``"},
      {"no marks at all", "no marks at all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutCodeMarks(c.in), c.out) << c.in;
}
