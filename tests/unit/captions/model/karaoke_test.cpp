// Words, roles, scrolling and flow geometry with fixed word sizes.
#include "captions/model/karaoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace murla;

namespace {

std::vector<std::string> wordTexts(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& w : KaraokeMath::tokenize(text)) {
    EXPECT_EQ(text.substr(w.range.lower, w.range.upper - w.range.lower), w.text) << "range slices back";
    out.push_back(w.text);
  }
  return out;
}

// ---------------------------------------------------------------- words

TEST(KaraokeWords, SplitOnUnicodeWhiteSpaceOnlyAndKeepClustersWhole) {
  using V = std::vector<std::string>;
  struct Case {
    const char* label;
    std::string text;
    V words;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks only", "   \t\n ", {}},
      {"padded", "  hello ", {"hello"}},
      {"mixed separators", "a\tb  c\nd", {"a", "b", "c", "d"}},
      {"punctuation stays", "Sure, I am.", {"Sure,", "I", "am."}},
      {"no-break and ideographic spaces separate", "a\u00A0b\u3000c\u2028d", {"a", "b", "c", "d"}},
      {"zero-width space does not", "a\u200Bb", {"a\u200Bb"}},
      {"emoji with skin tone and ZWJ family", "hi \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467!",
       {"hi", "\U0001F44D\U0001F3FD", "\U0001F468\u200D\U0001F469\u200D\U0001F467!"}},
      {"combining marks stay on their letter", "e\u0301te\u0301 cafe\u0301", {"e\u0301te\u0301", "cafe\u0301"}},
      // A space with a combining mark is still a separator: its first scalar is white space.
      {"space carrying a mark", "a \u0301b", {"a", "b"}},
      {"CJK without spaces is one word", "\u4F60\u597D\u4E16\u754C \u3002", {"\u4F60\u597D\u4E16\u754C", "\u3002"}},
      {"right-to-left text", "\u05E9\u05B8\u05DC\u05D5\u05B9\u05DD \u05E2\u05D5\u05B9\u05DC\u05B8\u05DD",
       {"\u05E9\u05B8\u05DC\u05D5\u05B9\u05DD", "\u05E2\u05D5\u05B9\u05DC\u05B8\u05DD"}},
      {"CRLF separates", "a\r\nb", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wordTexts(c.text), c.words) << c.label;
  const auto words = KaraokeMath::tokenize("the quick brown fox");
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i].id, static_cast<std::int64_t>(i));
}

TEST(KaraokeWords, RolesFollowTheActiveRangeAndTheSpokenBoundary) {
  using R = KaraokeMath::WordRole;
  const auto w = KaraokeMath::tokenize("the quick brown fox");
  const TextRange brown = w[2].range;
  struct Case {
    const char* label;
    std::optional<TextRange> active;
    std::optional<std::size_t> past;
    std::vector<R> roles;
  };
  const Case cases[] = {
      {"on brown", brown, brown.lower, {R::past, R::past, R::active, R::future}},
      {"tail of brown", TextRange{brown.lower + 2, brown.upper}, brown.lower, {R::past, R::past, R::active, R::future}},
      {"nothing", std::nullopt, std::nullopt, {R::future, R::future, R::future, R::future}},
      {"empty active range", TextRange{brown.lower, brown.lower}, brown.lower, {R::past, R::past, R::future, R::future}},
      {"range over two words", TextRange{w[1].range.lower + 1, brown.lower + 1}, std::nullopt,
       {R::future, R::active, R::active, R::future}},
      {"boundary at the end", std::nullopt, w[3].range.upper, {R::past, R::past, R::past, R::past}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(KaraokeMath::role(w[i], c.active, c.past), c.roles[i]) << c.label << " " << i;
  }
}

TEST(KaraokeFlowGeometry, ScrollKeepsTheActiveLineNearTheMiddle) {
  struct Case { double top, visible, content, offset; };
  const Case cases[] = {
      {40, 120, 90, 0}, {0, 100, 400, 0}, {200, 100, 400, 155}, {395, 100, 400, 300}, {50, 0, 400, 0},
      {50, -5, 400, 0}, {100, 100, 100, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(KaraokeMath::scrollOffset(c.top, c.visible, c.content), c.offset) << c.top << " " << c.visible;
  }
}

TEST(KaraokeFlowGeometry, WrapsWithHalfAPointOfSlackAndMeasuresTheContent) {
  // Fixed metrics: every word 30 wide (spacing included) and 20 high.
  const std::vector<WordBox> five(5, WordBox{30, 20});
  FlowLayout l = layoutFlow(five, 90, 6);
  ASSERT_EQ(l.words.size(), 5u);
  EXPECT_DOUBLE_EQ(l.words[2].x, 60);  // 60 + 30 = 90: fits exactly
  EXPECT_DOUBLE_EQ(l.words[3].x, 0);
  EXPECT_DOUBLE_EQ(l.words[3].y, 26);
  EXPECT_DOUBLE_EQ(l.contentHeight, 46);
  // Within the slack a word stays on the line; beyond it, it wraps.
  EXPECT_DOUBLE_EQ(layoutFlow(five, 89.5, 6).words[2].y, 0);
  EXPECT_DOUBLE_EQ(layoutFlow(five, 89.4, 6).words[2].y, 26);
  // A word wider than the line is alone on its line, also the first one.
  FlowLayout wide = layoutFlow({WordBox{200, 20}, WordBox{30, 20}}, 90, 6);
  EXPECT_DOUBLE_EQ(wide.words[0].x, 0);
  EXPECT_DOUBLE_EQ(wide.words[0].y, 6);
  EXPECT_DOUBLE_EQ(wide.words[1].y, 32);
  EXPECT_DOUBLE_EQ(layoutFlow({}, 90, 6).contentHeight, 0);

  const auto words = KaraokeMath::tokenize("a b c d e");
  EXPECT_EQ(l.activeTop(words, words[4].range), 26);
  EXPECT_FALSE(l.activeTop(words, std::nullopt));
}

TEST(KaraokeFlowGeometry, FrameFadesOnlyWhenTheTextOverflowsByMoreThanAPoint) {
  struct Case {
    double content;
    std::optional<double> activeTop;
    double visible;
    FlowFrame expected;
  };
  const Case cases[] = {
      {101, 50.0, 100, {1, 100, false}},     // overflow by exactly 1: no fade; offset held to 1
      {101.5, 50.0, 100, {1.5, 100, true}},  // 50 - 45, held to the overflow
      {300, 150.0, 100, {105, 100, true}},   // 150 - 45
      {400, std::nullopt, 100, {0, 100, true}},  // nothing active: stays at the top
      {400, 395.0, 100, {300, 100, true}},
      {10, std::nullopt, 100, {0, 100, false}},
      {10, std::nullopt, 0, {0, 35.2, false}},  // no window: at least 1.6 × font size
  };
  for (const Case& c : cases) {
    const FlowFrame f = flowFrame(c.content, c.activeTop, 22, c.visible);
    EXPECT_NEAR(f.offset, c.expected.offset, 1e-9) << c.content;
    EXPECT_NEAR(f.frameHeight, c.expected.frameHeight, 1e-9) << c.content;
    EXPECT_EQ(f.fade, c.expected.fade) << c.content;
  }
}

TEST(KaraokeFlowGeometry, LinesAreListedTopToBottom) {
  const FlowLayout l = layoutFlow(std::vector<WordBox>(5, WordBox{30, 20}), 90, 6);
  ASSERT_EQ(l.lines.size(), 2u);
  EXPECT_DOUBLE_EQ(l.lines[0].top, 0);
  EXPECT_DOUBLE_EQ(l.lines[0].bottom, 20);
  EXPECT_DOUBLE_EQ(l.lines[1].top, 26);
  EXPECT_DOUBLE_EQ(l.lines[1].bottom, 46);
  // A word wider than the line wraps even as the first: no empty line is listed.
  const FlowLayout wide = layoutFlow({WordBox{200, 20}, WordBox{30, 20}}, 90, 6);
  ASSERT_EQ(wide.lines.size(), 2u);
  EXPECT_DOUBLE_EQ(wide.lines[0].top, 6);
  EXPECT_TRUE(layoutFlow({}, 90, 6).lines.empty());
}

// Ten lines 20 high, 26 apart (content 254): a window of 100 holds four
// whole lines (98). The text rests only at the top of a line, the frame
// ends with the last whole line, and the spoken line is always among them,
// never under the fade.
TEST(KaraokeFlowGeometry, AnOverflowingTextRestsInWholeLines) {
  const FlowLayout l = layoutFlow(std::vector<WordBox>(30, WordBox{30, 20}), 90, 6);
  ASSERT_EQ(l.lines.size(), 10u);
  ASSERT_DOUBLE_EQ(l.contentHeight, 254);
  struct Case {
    std::optional<double> activeTop;
    double visible;
    FlowFrame expected;
  };
  const Case cases[] = {
      {0.0, 100, {0, 98, true}},             // the first line spoken: from the top
      {130.0, 100, {78, 98, true}},          // 130 - 45 = 85: the nearest line top is 78
      {156.0, 100, {104, 98, true}},         // 156 - 45 = 111: 104
      {234.0, 100, {156, 98, false}},        // the last line: the last four lines; it is not dimmed
      {std::nullopt, 100, {0, 98, true}},    // nothing spoken: from the top
      {130.0, 50, {104, 46, false}},         // two whole lines (20 + 6 + 20), the spoken one second
      {130.0, 30, {130, 20, false}},         // room for one line: the spoken one
      {130.0, 15, {130, 15, false}},         // a line taller than the window is cut
      {234.0, 254, {0, 254, false}},         // all of it fits: as it stands
      {234.0, 0, {0, 254, false}},           // no window: everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.activeTop.value_or(-1) << ", window " << c.visible);
    const FlowFrame f = flowFrameInLines(l, c.activeTop, 12, c.visible);
    EXPECT_DOUBLE_EQ(f.offset, c.expected.offset);
    EXPECT_DOUBLE_EQ(f.frameHeight, c.expected.frameHeight);
    EXPECT_EQ(f.fade, c.expected.fade);
    // Whatever is shown is whole: the frame starts at a line's top and ends
    // at a line's bottom (unless a single line cannot fit).
    const auto top = std::find_if(l.lines.begin(), l.lines.end(), [&](const FlowLine& line) { return line.top == f.offset; });
    EXPECT_TRUE(f.offset == 0 || top != l.lines.end());
    if (c.visible >= 20 && c.visible < 254) {
      EXPECT_TRUE(std::any_of(l.lines.begin(), l.lines.end(),
                              [&](const FlowLine& line) { return line.bottom == f.offset + f.frameHeight; }));
      if (c.activeTop) {
        EXPECT_GE(*c.activeTop, f.offset);
        EXPECT_LE(*c.activeTop + 20, f.offset + f.frameHeight);
      }
    }
  }
}

}  // namespace
