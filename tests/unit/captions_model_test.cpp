// The caption window's logic without widgets: words, roles, scrolling and
// flow geometry with fixed word sizes, the progress-to-word mapping, the
// counter, scrubbing, frames, appearance and the panel's layout.
#include "captions/model/caption_appearance.h"
#include "captions/model/caption_frame.h"
#include "captions/model/caption_window_logic.h"
#include "captions/model/karaoke.h"
#include "captions/model/panel_layout.h"
#include "captions/model/backdrop_style.h"
#include "core/notification_center.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace murla;

namespace {

// Checks the caption model from the text up to the window: splitting into words, their roles, the
// flow of lines, the window logic, the saved frame, the appearance settings and the panel's
// layout. The geometry tests pass in fixed sizes, so the expected numbers can be worked out by
// hand and no font is involved. A word's byte range ties the parts together: tokenize makes it,
// role compares it with the active range, and activeTop finds its line. CaptionLogic tests share a
// fixture that counts highlight writes, and the scrub tests need the main loop to run. The
// appearance test works on the shared UserDefaults and removes its keys again.
std::vector<std::string> wordTexts(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& w : KaraokeMath::tokenize(text)) {
    EXPECT_EQ(text.substr(w.range.lower, w.range.upper - w.range.lower), w.text) << "range slices back";
    out.push_back(w.text);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- words

TEST(KaraokeWords, SplitOnUnicodeWhiteSpaceOnlyAndKeepClustersWhole) {
  using V = std::vector<std::string>;
  struct Case {
    const char* label;
    std::string text;
    V words;
  };
  // Unicode counts U+00A0, U+3000 and U+2028 as white space but not U+200B, which is why the last
  // one stays inside its word. Runs of separators, and those at either end, yield no empty words.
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
  // Ids count up from zero in text order, so an id doubles as the word's index.
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i].id, static_cast<std::int64_t>(i));
}

TEST(KaraokeWords, RolesFollowTheActiveRangeAndTheSpokenBoundary) {
  using R = KaraokeMath::WordRole;
  const auto w = KaraokeMath::tokenize("the quick brown fox");
  // The words lie at [0, 3), [4, 9), [10, 15) and [16, 19), so brown is 10 to 15.
  const TextRange brown = w[2].range;
  struct Case {
    const char* label;
    // A word is active as soon as it overlaps this range, even in part: [5, 11) touches both quick
    // and brown. An empty range overlaps nothing.
    std::optional<TextRange> active;
    // Words that end before this offset are past: with 10, "the" (ends at 3) and "quick" (ends at
    // 9) are, while "brown" starts there and is not. Without a value no word counts as past.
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
    // One expected role per word, in text order; the active range wins over the boundary.
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(KaraokeMath::role(w[i], c.active, c.past), c.roles[i]) << c.label << " " << i;
  }
}

TEST(KaraokeFlowGeometry, ScrollKeepsTheActiveLineNearTheMiddle) {
  struct Case { double top, visible, content, offset; };
  // With a window of 100 the line's top is placed 45 below the window's top: 200 - 45 = 155. The
  // result stays between 0 and content minus window, so 395 - 45 = 350 becomes 300. A window of
  // zero or less does not scroll.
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
  // The arguments after the boxes are the line width and the gap between lines.
  FlowLayout l = layoutFlow(five, 90, 6);
  ASSERT_EQ(l.words.size(), 5u);
  EXPECT_DOUBLE_EQ(l.words[2].x, 60);  // 60 + 30 = 90: fits exactly
  EXPECT_DOUBLE_EQ(l.words[3].x, 0);
  // The fourth word would end at 120, so it starts a second line at 20 + 6 = 26.
  EXPECT_DOUBLE_EQ(l.words[3].y, 26);
  // Two lines and the gap between them: 20 + 6 + 20, with no gap after the last line.
  EXPECT_DOUBLE_EQ(l.contentHeight, 46);
  // Within the slack a word stays on the line; beyond it, it wraps.
  EXPECT_DOUBLE_EQ(layoutFlow(five, 89.5, 6).words[2].y, 0);
  // The third word ends at 90. 89.5 + 0.5 just reaches that, 89.4 + 0.5 = 89.9 does not.
  EXPECT_DOUBLE_EQ(layoutFlow(five, 89.4, 6).words[2].y, 26);
  // A word wider than the line is alone on its line, also the first one.
  FlowLayout wide = layoutFlow({WordBox{200, 20}, WordBox{30, 20}}, 90, 6);
  EXPECT_DOUBLE_EQ(wide.words[0].x, 0);
  // The wide word wraps although nothing stands before it, so it lies one gap below the top. The
  // next word follows at 6 + 20 + 6 = 32.
  EXPECT_DOUBLE_EQ(wide.words[0].y, 6);
  EXPECT_DOUBLE_EQ(wide.words[1].y, 32);
  EXPECT_DOUBLE_EQ(layoutFlow({}, 90, 6).contentHeight, 0);

  // Five words to match the five boxes: the fifth word takes the place of the fifth box, on the
  // second line.
  const auto words = KaraokeMath::tokenize("a b c d e");
  EXPECT_EQ(l.activeTop(words, words[4].range), 26);
  EXPECT_FALSE(l.activeTop(words, std::nullopt));
}

TEST(KaraokeFlowGeometry, FrameFadesOnlyWhenTheTextOverflowsByMoreThanAPoint) {
  struct Case {
    double content;
    // Top of the spoken line within the content; without it the offset is 0.
    std::optional<double> activeTop;
    double visible;
    FlowFrame expected;
  };
  // The expected frames read offset, height, fade.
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
    // 22 is the font size. It decides the row without a window, where 1.6 * 22 = 35.2 exceeds the
    // content height of 10.
    const FlowFrame f = flowFrame(c.content, c.activeTop, 22, c.visible);
    // Compared with a tolerance, because products such as 1.6 * 22 need not equal the decimal
    // literal to the last bit.
    EXPECT_NEAR(f.offset, c.expected.offset, 1e-9) << c.content;
    EXPECT_NEAR(f.frameHeight, c.expected.frameHeight, 1e-9) << c.content;
    EXPECT_EQ(f.fade, c.expected.fade) << c.content;
  }
}

// ---------------------------------------------------------------- window logic

class CaptionLogic : public ::testing::Test {
 protected:
  CaptionWindowLogic logic;
  int highlightWrites = 0;
  void SetUp() override {
    logic.viewModel().setObserver([this](unsigned c) {
      // The observer gets a mask of what changed; testing the single bit leaves out notifications
      // about other fields.
      if (c & CaptionPanelModel::highlightChanged) ++highlightWrites;
    });
  }
  std::optional<std::string> activeWord() {
    const auto& r = logic.viewModel().activeWordRange();
    if (!r) return std::nullopt;
    // snippet() is read at the time of the call, so the word is cut from the text the range
    // belongs to, also after a second setText.
    return logic.snippet().substr(r->lower, r->upper - r->lower);
  }
};

TEST_F(CaptionLogic, ProgressHighlightsALinearShareOfTheChunkPerWord) {
  logic.setText("the quick brown fox jumps");
  EXPECT_EQ(logic.viewModel().pastEndIndex(), std::optional<std::size_t>(0));
  struct Case { double p; std::optional<std::string> word; };
  // The thresholds depend on the word count: five words start at multiples of 1/6, so 0.2 is
  // already inside the first, whereas three words start at multiples of 1/4, so 0.2 is still
  // before it.
  const Case five[] = {{0, std::nullopt}, {0.2, "the"}, {0.5, "brown"}, {0.99, "jumps"}, {1.7, "jumps"},
                       {-0.2, std::nullopt}, {std::nan(""), std::nullopt}};
  for (const Case& c : five) {
    logic.updateProgress(c.p);
    EXPECT_EQ(activeWord(), c.word) << c.p;
    if (c.word) {
      EXPECT_EQ(logic.viewModel().pastEndIndex(), logic.viewModel().activeWordRange()->lower);
    }
  }
  logic.setText("one two three");
  const Case three[] = {{0.2, std::nullopt}, {0.25, "one"}, {0.5, "two"}, {0.75, "three"}, {1.0, "three"}};
  for (const Case& c : three) {
    logic.updateProgress(c.p);
    EXPECT_EQ(activeWord(), c.word) << c.p;
  }
  EXPECT_DOUBLE_EQ(logic.viewModel().progress(), 1.0);
}

TEST_F(CaptionLogic, TheHighlightIsWrittenOnlyWhenTheWordChanges) {
  logic.setText("alpha beta gamma delta");
  // Counted from here, so that writes made by setText itself stay out of the result.
  const int afterText = highlightWrites;
  for (int i = 0; i <= 100; ++i) logic.updateProgress(i / 100.0);
  // One write per word entered (the first tick applies "no word").
  EXPECT_EQ(highlightWrites - afterText, 5);
  EXPECT_EQ(logic.lastIndex(), 3);
}

TEST_F(CaptionLogic, TextOfOnlySpacesHasNoWordsAndMovesOnlyTheBar) {
  logic.setText("    ");
  logic.updateProgress(0.6);
  EXPECT_TRUE(logic.words().empty());
  EXPECT_FALSE(logic.viewModel().activeWordRange());
  EXPECT_DOUBLE_EQ(logic.viewModel().progress(), 0.6);
}

TEST_F(CaptionLogic, CounterTextsParseOnlyDigitsRightAroundTheFirstSlash) {
  struct Case { std::string text; std::int64_t index, total; };
  // Digits must touch the slash, but what lies beyond them is ignored: "x12/7y" reads as 12 and 7,
  // while the spaces in "3 / 7" make it unreadable. A number too big for 64 bits gives 0, 0 and
  // does not wrap around; the largest that fits is kept.
  const Case cases[] = {
      {"3/7", 3, 7}, {"\u25B6 3/7", 3, 7}, {"2/5", 2, 5}, {"x12/7y", 12, 7}, {"\u25B6", 0, 0},
      {"12/", 0, 0}, {"/4", 0, 0}, {"3 / 7", 0, 0}, {"1/2/3", 1, 2},
      {"\u0663/7", 0, 0},            // a numeric character that is no ASCII digit
      {"3\u0301/7", 0, 0},           // a digit carrying a mark
      {"99999999999999999999/1", 0, 0},  // overflows 64 bits
      {"9223372036854775807/1", 9223372036854775807LL, 1},
  };
  for (const Case& c : cases) {
    logic.setCounter(c.text);
    EXPECT_EQ(logic.viewModel().chunkIndex(), c.index) << c.text;
    EXPECT_EQ(logic.viewModel().chunkTotal(), c.total) << c.text;
  }
}

TEST_F(CaptionLogic, SettersPassValuesThroughAndIdleKeepsTheText) {
  logic.setNewLiveCount(-4);
  EXPECT_EQ(logic.viewModel().newLiveCount(), 0);
  logic.setStatus(NarrationStatus::synthesizing());
  logic.setStatus(NarrationStatus::paused(5));
  EXPECT_EQ(logic.viewModel().status(), NarrationStatus::paused(5));
  logic.setPaused(true);
  EXPECT_TRUE(logic.viewModel().isPaused());
  EXPECT_FALSE(logic.viewModel().isPlaying());

  logic.setText("keep these words");
  logic.setCounter("2/3");
  // Gives the third word the highlight (0.9 * 4 = 3.6), so that its survival after setIdle means
  // something.
  logic.updateProgress(0.9);
  logic.updateSpectrum({0.5f, 0.2f}, {0.6f, 0.3f});
  // Idle resets what belongs to playback (bar, counter, spectrum, status) and leaves the text with
  // its words and highlight standing.
  logic.setIdle();
  const auto& m = logic.viewModel();
  EXPECT_EQ(m.chunkText(), "keep these words");
  EXPECT_EQ(logic.words().size(), 3u);
  EXPECT_TRUE(m.activeWordRange());
  EXPECT_EQ(m.progress(), 0);
  EXPECT_EQ(m.chunkTotal(), 0);
  EXPECT_TRUE(m.spectrum().empty());
  EXPECT_TRUE(m.spectrumPeaks().empty());
  EXPECT_EQ(m.status(), NarrationStatus::idle());
}

TEST_F(CaptionLogic, ScrubSeeksOnEveryMoveAndEndsOnceAQuarterSecondAfterTheLast) {
  std::vector<double> seeks;
  // seeks is captured by reference and logic outlives this body, so onSeek must not fire once the
  // body has ended.
  logic.onSeek = [&](double f) { seeks.push_back(f); };
  logic.setText("one two three");
  auto& model = logic.viewModel();
  for (double f : {0.1, 0.2, 0.3}) {
    model.onScrub(f);
    // The pauses of 0.05 s are well under the quarter-second wait, so the three moves form a
    // single scrub.
    platform::runMainLoopFor(0.05);
  }
  EXPECT_EQ(seeks, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_TRUE(logic.userScrubbing());
  // While the user holds the bar, playback progress does not move it.
  logic.updateProgress(0.9);
  EXPECT_DOUBLE_EQ(model.progress(), 0.3);
  EXPECT_EQ(logic.lastIndex(), 2) << "the highlight still follows the audio";
  logic.setText("new text arrives");
  EXPECT_DOUBLE_EQ(model.progress(), 0.3) << "a new text keeps the bar where the user holds it";
  model.onScrub(1.3);
  // The callback is handed the fraction as it came, 1.3; the clamp to 1.0 applies to the bar.
  EXPECT_DOUBLE_EQ(seeks.back(), 1.3);
  EXPECT_DOUBLE_EQ(model.progress(), 1.0);
  // By the end of this run the first move is about 0.30 s old and the latest 0.15 s. A wait still
  // counted from the first would be over.
  platform::runMainLoopFor(0.15);
  EXPECT_TRUE(logic.userScrubbing()) << "the latest move restarted the wait";
  ASSERT_TRUE(platform::runMainLoopFor(1.0, [&] { return !logic.userScrubbing(); }));
  logic.updateProgress(0.4);
  EXPECT_DOUBLE_EQ(model.progress(), 0.4);
}

TEST_F(CaptionLogic, TransportPressesReachTheWindowCallbacks) {
  std::vector<std::string> calls;
  // The previous button leads to onRestart and the next button to onSkip, so the names on the two
  // sides differ.
  logic.onRestart = [&] { calls.push_back("restart"); };
  logic.onPlayPause = [&] { calls.push_back("playPause"); };
  logic.onSkip = [&] { calls.push_back("skip"); };
  logic.onJumpToLive = [&] { calls.push_back("live"); };
  auto& m = logic.viewModel();
  m.onPrev();
  m.onPlayPause();
  m.onNext();
  m.onJumpToLive();
  // Comparing the whole list checks the order and also that no press called back twice.
  EXPECT_EQ(calls, (std::vector<std::string>{"restart", "playPause", "skip", "live"}));
}

TEST(CaptionLogicLifetime, AScrubEndAfterTheWindowIsGoneTouchesNothing) {
  // The window lives in storage of our own; once it is gone, the pending
  // scrub end must not write into what is left of it.
  alignas(CaptionWindowLogic) unsigned char storage[sizeof(CaptionWindowLogic)];
  auto* logic = new (storage) CaptionWindowLogic();
  // Starts the wait that is still pending when the object is destroyed; without it the test would
  // have nothing to catch.
  logic->viewModel().onScrub(0.5);
  logic->~CaptionWindowLogic();
  unsigned char left[sizeof storage];
  // Copied after the destructor, since the destructor may itself change the bytes. From here on a
  // difference can come from late work alone.
  std::memcpy(left, storage, sizeof storage);
  platform::runMainLoopFor(0.35);
  EXPECT_EQ(std::memcmp(left, storage, sizeof storage), 0);
}

// ---------------------------------------------------------------- frame

TEST(CaptionFrameMath, RestoresClampsAndDefaults) {
  const CaptionRect v{0, 0, 1440, 900};
  struct Case {
    const char* label;
    std::optional<std::string> origin, size;
    CaptionRect expected;
  };
  // Unsaved, the panel is centred in x: (1440 - 820) / 2 = 310. For the small size x uses the
  // saved width, (1440 - 300) / 2 = 570, before the size grows to 420 by 180. A frame is kept 10
  // inside the screen: 1440 - 600 - 10 = 830, and at most 1440 - 20 = 1420 wide.
  const Case cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, {310, 100, 820, 260}},
      {"small saved size: origin from the width before the minimum", std::nullopt, "{300, 100}", {570, 100, 420, 180}},
      {"saved frame", "{40, 500}", "{600, 300}", {40, 500, 600, 300}},
      {"off screen to the right and above", "{5000, 5000}", "{600, 300}", {830, 590, 600, 300}},
      {"bigger than the screen", "{-50, -50}", "{3000, 2000}", {10, 10, 1420, 880}},
      {"unreadable strings read as zeros", "garbage", "{nan, inf}", {10, 10, 420, 180}},
      {"fractions kept", "{100.5, 200.25}", "{500.5, 250}", {100.5, 200.25, 500.5, 250}},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptionFrame::initialFrame(v, c.origin, c.size), c.expected) << c.label;
  // The screen's own origin is added in: x = 100 + (1000 - 600) / 2 = 300 and y = 50 + 100 = 150.
  EXPECT_EQ(CaptionFrame::defaultFrame(CaptionRect{100, 50, 1000, 700}), (CaptionRect{300, 150, 600, 260}));
}

TEST(CaptionFrameMath, PointStringsRoundTrip) {
  EXPECT_EQ(CaptionFrame::pairString(310, 100), "{310, 100}");
  // Negative zero is written without its sign, and whole numbers without a decimal part.
  EXPECT_EQ(CaptionFrame::pairString(-0.0, 12.5), "{0, 12.5}");
  struct Case { const char* text; double a, b; };
  // Each number falls back to 0 by itself: "{42}" keeps its 42, and the overflowing 1e999 does not
  // take the 4 down with it.
  const Case cases[] = {{"{310, 100}", 310, 100}, {"{-5.5,7}", -5.5, 7}, {"{1e2, 3}", 100, 3}, {"{42}", 42, 0},
                        {"", 0, 0}, {"{x, y}", 0, 0}, {"{1e999, 4}", 0, 4}};
  for (const Case& c : cases) {
    const auto [a, b] = CaptionFrame::parsePair(c.text);
    EXPECT_DOUBLE_EQ(a, c.a) << c.text;
    EXPECT_DOUBLE_EQ(b, c.b) << c.text;
  }
}

// ---------------------------------------------------------------- appearance

TEST(CaptionAppearanceStore, ClampsStoresAndAnnouncesEveryChange) {
  UserDefaults& d = UserDefaults::standard();
  // The defaults show while no value is stored, so both keys must be gone before the first reads.
  d.remove(CaptionAppearance::fontSizeKey);
  d.remove(CaptionAppearance::opacityKey);
  EXPECT_EQ(CaptionAppearance::fontSize(), 22);
  EXPECT_EQ(CaptionAppearance::opacity(), 1.0);

  int announced = 0;
  auto o = NotificationCenter::shared().observe(CaptionAppearance::appearanceChanged, [&] { ++announced; });
  struct Case { bool font; double value; double stored; };
  // The font size is held to 14 to 34 and the opacity to 0.5 to 1.0 before storing; NaN stores the
  // default 22. 22.5 comes twice to cover a write that changes nothing.
  const Case cases[] = {{true, 10, 14}, {true, 40, 34}, {true, 22.5, 22.5}, {true, 22.5, 22.5}, {true, std::nan(""), 22},
                        {false, 0.2, 0.5}, {false, 1.5, 1.0}, {false, 0.6, 0.6}};
  for (const Case& c : cases) {
    if (c.font) {
      CaptionAppearance::setFontSize(c.value);
      EXPECT_EQ(d.number(CaptionAppearance::fontSizeKey), c.stored) << c.value;
    } else {
      CaptionAppearance::setOpacity(c.value);
      EXPECT_EQ(d.number(CaptionAppearance::opacityKey), c.stored) << c.value;
    }
  }
  EXPECT_EQ(announced, 8) << "also when the stored value does not change";

  // Values written by someone else: clamped on reading, not rewritten; a
  // string reads as the default.
  d.setNumber(CaptionAppearance::fontSizeKey, 50);
  // Reading clamps 50 to 34 by itself, as setNumber goes around setFontSize.
  EXPECT_EQ(CaptionAppearance::fontSize(), 34);
  EXPECT_EQ(d.number(CaptionAppearance::fontSizeKey), 50);
  d.setString(CaptionAppearance::fontSizeKey, "huge");
  EXPECT_EQ(CaptionAppearance::fontSize(), 22);
  // The defaults are shared within the process, so a leftover "huge" could reach other tests.
  d.remove(CaptionAppearance::fontSizeKey);
  d.remove(CaptionAppearance::opacityKey);
}

// ---------------------------------------------------------------- panel

TEST(SpectrumBackdrop, ResamplesAndSizesBars) {
  using S = SpectrumBackdropStyle;
  using V = std::vector<float>;
  EXPECT_TRUE(S::resample({}, 4).empty());
  EXPECT_TRUE(S::resample({0.5f}, 0).empty());
  EXPECT_EQ(S::resample({0.5f}, 4), V(4, 0.5f));
  // A single output takes the first input; spreading the ends over one slot would mean dividing by
  // 1 - 1.
  EXPECT_EQ(S::resample({0.2f, 0.8f}, 1), V{0.2f});
  EXPECT_EQ(S::resample({0, 1}, 3), (V{0, 0.5f, 1}));
  // Outputs are spread evenly from the first input to the last: output 1 of 5 lies at 1 * 2 / 4 =
  // 0.5, halfway between 0 and 1.
  EXPECT_EQ(S::resample({0, 1, 0}, 5), (V{0, 0.5f, 1, 0.5f, 0}));
  const V many = S::resample({0.1f, 0.9f, 0.4f, 0.7f}, 9);
  EXPECT_EQ(many.front(), 0.1f);
  // Exact equality: the last output must land on the last input, without rounding and without
  // reading past it.
  EXPECT_EQ(many.back(), 0.7f);
  EXPECT_EQ(S::barCount(0), 1);
  // Both widths fit (width + 3) / 6 rounded down: 383 / 6 gives 63 and 384 / 6 gives 64. The count
  // stays at one or more, even for a negative width.
  EXPECT_EQ(S::barCount(380), 63);
  EXPECT_EQ(S::barCount(381), 64);
  EXPECT_EQ(S::barCount(-50), 1);
  EXPECT_DOUBLE_EQ(S::barHeight(0.5, 56), 28);
  // The values fit a rise of 0.63 per unit with a ceiling of 0.35: 0.5 gives 0.315, and 0.6 would
  // give 0.378 but is held.
  EXPECT_NEAR(S::barOpacity(0.5), 0.315, 1e-12);
  EXPECT_DOUBLE_EQ(S::barOpacity(0.6), 0.35);
  EXPECT_DOUBLE_EQ(S::barOpacity(1.0), 0.35);
  EXPECT_DOUBLE_EQ(S::barOpacity(0), 0);
  EXPECT_DOUBLE_EQ(S::barOpacity(-1), 0);
  EXPECT_DOUBLE_EQ(S::barHeight(-1, 56), 0);
}

TEST(PanelLayoutGeometry, TransportRowItemsSitInOrderWithoutOverlap) {
  using S = CaptionPanelStyle;
  PanelTexts t;
  t.counter = {40, 15};
  t.speed = {36, 13};
  t.hint = {280, 13};
  PanelLayout plain = layoutPanel(820, 260, t);
  // The row starts 20 from the left with gaps of 10: 20 + 28 + 10 = 58, then 58 + 30 + 10 = 98.
  // The buttons differ in height but share the middle line y = 28.
  EXPECT_EQ(plain.prev, (CaptionRect{20, 14, 28, 28}));
  EXPECT_EQ(plain.playPause, (CaptionRect{58, 13, 30, 30}));
  EXPECT_EQ(plain.next, (CaptionRect{98, 14, 28, 28}));
  EXPECT_FALSE(plain.pill);
  EXPECT_DOUBLE_EQ(plain.counter.x, 136);
  EXPECT_DOUBLE_EQ(plain.speedBadge.maxX(), 800);
  // The measured text width of 36 plus 18 of padding.
  EXPECT_DOUBLE_EQ(plain.speedBadge.width, 54);
  EXPECT_DOUBLE_EQ(plain.progressBar.height, 6);
  EXPECT_DOUBLE_EQ(plain.progressBar.midY(), 28);
  EXPECT_DOUBLE_EQ(plain.captionArea.y, 56);
  // Stacked from the bottom edge up: 16 margin, 13 hint text and a gap of 14 leave 217.
  EXPECT_DOUBLE_EQ(plain.captionArea.maxY(), 260 - 16 - 13 - 14);
  EXPECT_DOUBLE_EQ(plain.spectrum.maxY(), plain.captionArea.maxY());
  EXPECT_DOUBLE_EQ(plain.spectrum.height, 56);
  EXPECT_DOUBLE_EQ(plain.hint.y, plain.captionArea.maxY() + 14);

  t.pillLabel = TextSize{60, 13};
  t.badge = TextSize{44, 12};
  PanelLayout pill = layoutPanel(820, 260, t);
  // Stops the test here if one is absent, since the lines below dereference them.
  ASSERT_TRUE(pill.pill && pill.badge && pill.pillArea);
  // Four further right than the counter stood without a pill (136); the label's 60 gets 16 of
  // padding.
  EXPECT_DOUBLE_EQ(pill.pill->x, 140);
  EXPECT_EQ(pill.pill->width, 76);
  EXPECT_DOUBLE_EQ(pill.badge->x, pill.pill->maxX() + 6);
  EXPECT_DOUBLE_EQ(pill.counter.x, pill.badge->maxX() + 10);
  // The bar takes the width left over in the row, so the pill and badge are paid for by the bar.
  EXPECT_LT(pill.progressBar.width, plain.progressBar.width);
  const std::vector<CaptionRect> row = {pill.prev, pill.playPause, pill.next, *pill.pill, *pill.badge, pill.counter,
                                 pill.progressBar, pill.speedBadge, pill.closeButton};
  for (std::size_t i = 0; i < row.size(); ++i) {
    // j starts after i, so each pair is compared once and no item with itself.
    for (std::size_t j = i + 1; j < row.size(); ++j) EXPECT_FALSE(row[i].intersects(row[j])) << i << " " << j;
  }
  // The caption area never shrinks below its minimum.
  EXPECT_DOUBLE_EQ(layoutPanel(420, 150, t).captionArea.height, S::minCaptionHeight);
  // A panel too narrow for its row gives the bar nothing, never less.
  EXPECT_DOUBLE_EQ(layoutPanel(200, 260, t).progressBar.width, 0);
}

TEST(PanelLayoutGeometry, CounterAndSpeedTexts) {
  using S = CaptionPanelStyle;
  EXPECT_EQ(S::counterText(0, 0), "");
  // An index of 0 with a known total shows as 1, and a total of 0 shows no text at all. The spaces
  // around the slash make this a display form: setCounter would read it as 0, 0.
  EXPECT_EQ(S::counterText(0, 3), "1 / 3");
  EXPECT_EQ(S::counterText(2, 3), "2 / 3");
  EXPECT_EQ(S::speedText(1.0), "1.00x");
  EXPECT_EQ(S::speedText(0.75), "0.75x");
  EXPECT_EQ(S::speedText(1.25), "1.25x");
}
