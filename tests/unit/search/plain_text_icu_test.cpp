// Plain ASCII text is counted, cut, trimmed and cleaned for the session list,
// and shown while it is spoken, without ICU: a service whose sessions' titles
// and replies are plain text never pages in ICU's break rules, locale data or
// regular expression engine.
// Each case runs in a forked child, whose page tables start empty for the
// libraries' read-only mappings, so the pages ICU's code and data show
// there are exactly the ones the case touched.
#include "captions/model/caption_window_logic.h"
#include "core/text.h"
#include "menubar/model/session_rows.h"
#include "search/summarizer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace murla::search {
namespace {

// Resident kB of every mapping of an ICU library (code and data).
long icuResidentKb() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool icu = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (line.find("-") != std::string::npos && line.find(':') > line.find(' ')) {
      icu = line.find("/libicu") != std::string::npos;  // a mapping's header line
    } else if (icu && line.rfind("Rss:", 0) == 0) {
      kb += std::stol(line.substr(4));
    }
  }
  return kb;
}

// In a forked child: whether `work` touched ICU pages (1) or not (0).
int touchesIcu(const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    const long before = icuResidentKb();
    work();
    _exit(icuResidentKb() > before ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlainTextIcu, AsciiTextNeedsNoIcuWhileOtherTextStillGetsIt) {
  const std::string plain = "  Fix the **build** at https://example.com/x and\r\nthen   run   the tests.  ";
  const std::string accented = "Cafe\xcc\x81 au lait";  // e + a combining acute: one character
  struct Case {
    const char* name;
    std::function<void()> work;
    int touches;
  };
  const Case cases[] = {
      {"graphemeCount of ASCII", [&] { (void)text::graphemeCount(plain); }, 0},
      {"graphemePrefix of ASCII", [&] { (void)text::graphemePrefix(plain, 20); }, 0},
      {"graphemeDropPrefix of ASCII", [&] { (void)text::graphemeDropPrefix(plain, 20); }, 0},
      {"graphemes of ASCII (caption words)", [&] { (void)text::graphemes(plain); }, 0},
      {"white space and numeric type of ASCII",
       [&] {
         for (char32_t c = 0; c < 0x80; ++c) (void)(text::isUnicodeWhiteSpace(c) || text::hasNumericType(c));
       },
       0},
      {"trimWhitespaceAndNewlines of ASCII", [&] { (void)text::trimWhitespaceAndNewlines(plain); }, 0},
      {"cleanForList of ASCII", [&] { (void)SummarizerHelpers::cleanForList(plain); }, 0},
      // What speaking plain text shows besides its words: the counter, a
      // symbol before the chunk's number; and the menu's rows at every tick.
      {"the counters shown while speaking",
       [&] {
         for (const char* counter : {"\u25B6", "\u25B6 3/7", "\u23F3", "\u26A0"})
           (void)CaptionWindowLogic::parseCounter(counter);
       },
       0},
      {"menu rows of ASCII", [&] { (void)menubar::menuSafe(plain, 32); }, 0},
      // The measure can see ICU at work: other text still goes through it.
      {"graphemePrefix of a combining mark", [&] { (void)text::graphemePrefix(accented, 4); }, 1},
      {"graphemes of a combining mark", [&] { (void)text::graphemes(accented); }, 1},
      {"cleanForList of non-ASCII", [&] { (void)SummarizerHelpers::cleanForList(accented); }, 1},
      {"a counter whose digit carries a mark", [&] { (void)CaptionWindowLogic::parseCounter("\u25B6 3/7\u0301"); }, 1},
      {"menu rows of non-ASCII", [&] { (void)menubar::menuSafe(accented, 32); }, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(touchesIcu(c.work), c.touches) << c.name;
}

// The ASCII ways give what ICU gives: CR LF is one character, a combining
// mark stays with the letter before it, \s is ASCII's six spaces.
TEST(PlainTextIcu, AsciiWaysAgreeWithIcu) {
  EXPECT_EQ(text::graphemeCount("a\r\nb"), 3u);
  EXPECT_EQ(text::graphemePrefix("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(text::graphemeDropPrefix("a\r\nb", 2), "b");
  EXPECT_EQ(text::graphemePrefix("abe\xcc\x81x", 3), "abe\xcc\x81");
  const auto g = text::graphemes("a\r\nb\n\r");
  ASSERT_EQ(g.size(), 5u);  // a, CR LF, b, LF, CR
  EXPECT_EQ(g[1].begin, 1u);
  EXPECT_EQ(g[1].end, 3u);
  EXPECT_EQ(g[1].first, U'\r');
  EXPECT_EQ(g[3].begin, 4u);
  EXPECT_EQ(g[4].begin, 5u);
  for (char32_t c = 0; c < 0x80; ++c) {
    // In ASCII, White_Space is TAB..CR and SPACE; only the digits are numbers.
    EXPECT_EQ(text::isUnicodeWhiteSpace(c), c == U' ' || (c >= 9 && c <= 13)) << static_cast<int>(c);
    EXPECT_EQ(text::hasNumericType(c), c >= U'0' && c <= U'9') << static_cast<int>(c);
  }
  EXPECT_EQ(text::trimWhitespaceAndNewlines("\t\v\f\r\n x y \x1f"), "x y \x1f");
  EXPECT_EQ(text::trimSpacesAndTabs("\t x \t\n"), "x \t\n");
  struct Case {
    const char* input;
    const char* cleaned;
  };
  const Case cases[] = {
      {"see https://a.b/c?d=1 now", "see now"},
      {"http://x", ""},
      {"https:// alone", "https:// alone"},
      {"xhttp://yz end", "x end"},
      {"a\t\v\f\r\nb", "a b"},
      {"a\x1c\x1d\x1e\x1f" "b", "a\x1c\x1d\x1e\x1f" "b"},
      {"```code``` and **bold**", "code and bold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizerHelpers::cleanForList(c.input), c.cleaned) << c.input;
    // The same text with one non-ASCII character takes ICU's regular
    // expressions, and must come out the same but for that character.
    EXPECT_EQ(SummarizerHelpers::cleanForList(std::string(c.input) + " \xc3\xa9"),
              std::string(c.cleaned) + (*c.cleaned ? " \xc3\xa9" : "\xc3\xa9"))
        << c.input;
  }
}

}  // namespace
}  // namespace murla::search
