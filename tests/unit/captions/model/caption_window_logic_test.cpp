// The caption window's logic without widgets: the progress-to-word mapping,
// the counter, scrubbing and the transport presses.
#include "captions/model/caption_window_logic.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>

using namespace murla;

namespace {

// Feeds a CaptionWindowLogic through its setters and through the presses of its view model, then
// reads the result back from that view model. GoogleTest builds a new fixture for each TEST_F, so
// every such test starts with a new logic and a write count of zero. Text has to come before
// progress, because updateProgress picks a word out of the text set last. Scrubbing also depends
// on time: its end arrives while platform::runMainLoopFor runs, so those tests run the loop
// themselves. The lifetime test does without the fixture, since it must destroy the logic midway.
class CaptionLogic : public ::testing::Test {
 protected:
  CaptionWindowLogic logic;
  int highlightWrites = 0;
  void SetUp() override {
    logic.viewModel().setObserver([this](unsigned c) {
      // c is a set of bits, so a change that carries other bits besides highlightChanged still
      // counts, once per notification.
      if (c & CaptionPanelModel::highlightChanged) ++highlightWrites;
    });
  }
  std::optional<std::string> activeWord() {
    const auto& r = logic.viewModel().activeWordRange();
    if (!r) return std::nullopt;
    // The range is half-open and counts bytes: lower 4 and upper 9 in "the quick brown fox jumps"
    // cut out "quick".
    return logic.snippet().substr(r->lower, r->upper - r->lower);
  }
};

TEST_F(CaptionLogic, ProgressHighlightsALinearShareOfTheChunkPerWord) {
  logic.setText("the quick brown fox jumps");
  EXPECT_EQ(logic.viewModel().pastEndIndex(), std::optional<std::size_t>(0));
  struct Case { double p; std::optional<std::string> word; };
  // The rows fit n words sharing n + 1 equal steps, the first of them silent: with five words 0.2
  // * 6 = 1.2 gives the first word, 0.5 * 6 = 3 the third, and 1.7 is held to the last. A negative
  // or NaN progress takes the highlight away.
  const Case five[] = {{0, std::nullopt}, {0.2, "the"}, {0.5, "brown"}, {0.99, "jumps"}, {1.7, "jumps"},
                       {-0.2, std::nullopt}, {std::nan(""), std::nullopt}};
  for (const Case& c : five) {
    logic.updateProgress(c.p);
    EXPECT_EQ(activeWord(), c.word) << c.p;
    if (c.word) {
      // The spoken boundary sits at the start of the active word, so that word does not count as
      // past yet.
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
  const int afterText = highlightWrites;
  // With four words the highlight moves at 0.2, 0.4, 0.6 and 0.8, so 101 ticks come down to a
  // handful of writes.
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
  // One logic serves all rows, so the 0, 0 after "x12/7y" also shows that an unreadable text
  // clears the old counter. Both sides must parse: "12/" gives 0, 0 and not 12, 0.
  const Case cases[] = {
      {"3/7", 3, 7}, {"\u25B6 3/7", 3, 7}, {"2/5", 2, 5}, {"x12/7y", 12, 7}, {"\u25B6", 0, 0},
      {"12/", 0, 0}, {"/4", 0, 0}, {"3 / 7", 0, 0}, {"1/2/3", 1, 2},
      {"\u0663/7", 0, 0},            // a numeric character that is no ASCII digit
      {"3\u0301/7", 0, 0},           // a digit carrying a mark
      {"\u25B6 3/7\u0301", 0, 0},     // the last digit carrying a mark
      {"\u06603/7", 0, 0},            // ASCII digits after another kind of digit
      {"\u25B6 3/\u0663", 0, 0}, {"\u23F3", 0, 0}, {"\u26A0 1/2", 1, 2},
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
  // 0.9 lands on the third word, which gives setIdle a highlight to keep.
  logic.updateProgress(0.9);
  logic.updateSpectrum({0.5f, 0.2f}, {0.6f, 0.3f});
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
  logic.onSeek = [&](double f) { seeks.push_back(f); };
  logic.setText("one two three");
  auto& model = logic.viewModel();
  for (double f : {0.1, 0.2, 0.3}) {
    // The loop runs before the move, so no loop time passes between the last move and the checks
    // after this loop.
    platform::runMainLoopFor(0.05);
    model.onScrub(f);
  }
  EXPECT_EQ(seeks, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_TRUE(logic.userScrubbing());
  // While the user holds the bar, playback progress does not move it.
  logic.updateProgress(0.9);
  EXPECT_DOUBLE_EQ(model.progress(), 0.3);
  EXPECT_EQ(logic.lastIndex(), 2) << "the highlight still follows the audio";
  logic.setText("new text arrives");
  EXPECT_DOUBLE_EQ(model.progress(), 0.3) << "a new text keeps the bar where the user holds it";
  // Taken before the move, so the measured time cannot come out shorter than the wait itself.
  const auto lastMove = std::chrono::steady_clock::now();
  model.onScrub(1.3);
  // The seek callback gets the raw 1.3, while the bar is held to 1.0.
  EXPECT_DOUBLE_EQ(seeks.back(), 1.3);
  EXPECT_DOUBLE_EQ(model.progress(), 1.0);
  // 60 is an upper limit, as the predicate ends the run once the scrub is over. A wait counted
  // from the first move, about 0.1 s older, would have some 0.15 s left here, below the 200 ms
  // checked next.
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !logic.userScrubbing(); }));
  // A wait started by an earlier move would have ended sooner than this (the
  // timer may fire a little early, hence the margin).
  EXPECT_GE(std::chrono::steady_clock::now() - lastMove, std::chrono::milliseconds(200))
      << "the latest move restarted the wait";
  logic.updateProgress(0.4);
  EXPECT_DOUBLE_EQ(model.progress(), 0.4);
}

TEST_F(CaptionLogic, TransportPressesReachTheWindowCallbacks) {
  std::vector<std::string> calls;
  logic.onRestart = [&] { calls.push_back("restart"); };
  logic.onPlayPause = [&] { calls.push_back("playPause"); };
  logic.onSkip = [&] { calls.push_back("skip"); };
  logic.onJumpToLive = [&] { calls.push_back("live"); };
  auto& m = logic.viewModel();
  m.onPrev();
  m.onPlayPause();
  m.onNext();
  m.onJumpToLive();
  EXPECT_EQ(calls, (std::vector<std::string>{"restart", "playPause", "skip", "live"}));
}

TEST(CaptionLogicLifetime, AScrubEndAfterTheWindowIsGoneTouchesNothing) {
  // The window lives in storage of our own; once it is gone, the pending
  // scrub end must not write into what is left of it.
  alignas(CaptionWindowLogic) unsigned char storage[sizeof(CaptionWindowLogic)];
  // Placement new keeps the bytes readable after the destructor has run, which heap memory given
  // back would not be.
  auto* logic = new (storage) CaptionWindowLogic();
  logic->viewModel().onScrub(0.5);
  logic->~CaptionWindowLogic();
  unsigned char left[sizeof storage];
  std::memcpy(left, storage, sizeof storage);
  // 0.35 s outlasts the quarter-second wait, so a scrub end still pending would come due within
  // this run.
  platform::runMainLoopFor(0.35);
  EXPECT_EQ(std::memcmp(left, storage, sizeof storage), 0);
}

}  // namespace
