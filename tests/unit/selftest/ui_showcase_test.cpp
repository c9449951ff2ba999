// The showcase's data: the sample spectrum, the capture paths and the table
// of captures (the pictures themselves are checked by tests/showcase/).
#include "selftest/ui_showcase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace murla::selftest;

// Pins three bands within a small tolerance, then sweeps all 32 to show that levels stay between
// 0.04 and 1 and that no peak passes 1.
TEST(UiShowcase, SampleSpectrumTellingValues) {
  struct Case {
    int band;
    float level;
  };
  // Band 0 is the loud low end, band 1 is capped at 1, band 29 sits on the floor.
  for (const Case& c : {Case{0, 0.95f}, Case{1, 1.0f}, Case{29, 0.04f}}) {
    EXPECT_NEAR(sampleSpectrumLevel(c.band, 32), c.level, 1e-5f) << "band " << c.band;
  }
  // Both peaks fit a lead of 0.08 over the level, capped at 1: 0.5 gives 0.58, while 0.95 would
  // give 1.03 and is cut to 1.
  EXPECT_FLOAT_EQ(sampleSpectrumPeak(sampleSpectrumLevel(0, 32)), 1.0f);
  EXPECT_FLOAT_EQ(sampleSpectrumPeak(0.5f), 0.58f);
  for (int i = 0; i < 32; ++i) {
    const float level = sampleSpectrumLevel(i, 32);
    EXPECT_GE(level, 0.04f) << i;
    EXPECT_LE(level, 1.0f) << i;
    EXPECT_LE(sampleSpectrumPeak(level), 1.0f) << i;
  }
}

// The join puts one slash between the two parts and normalises nothing, so a trailing slash is
// doubled and an empty folder gives a path at the root.
TEST(UiShowcase, PathsJoinFolderAndNameAsTheyStand) {
  EXPECT_EQ(capturePath("/tmp/shots", "a.png"), "/tmp/shots/a.png");
  EXPECT_EQ(capturePath("/tmp/shots/", "a.png"), "/tmp/shots//a.png");
  EXPECT_EQ(capturePath("", "a.png"), "/a.png");
  EXPECT_EQ(capturePath("~/x", "a.png"), "~/x/a.png") << "no tilde expansion";
}

TEST(UiShowcase, SampleTexts) {
  // strlen counts bytes, so a character outside ASCII put into a caption adds more than one to
  // these lengths.
  EXPECT_EQ(std::strlen(kShowcaseCaption), 120u);
  EXPECT_EQ(std::strlen(kShowcaseLongCaption), 252u);
  // A search with rfind from position 0 can match at the very start alone, which makes this a
  // prefix test.
  EXPECT_EQ(std::string(kShowcaseLongCaption).rfind("Root cause: nothing narrated because the daemon", 0), 0u);
}

// Every capture, in the order it is written.
TEST(UiShowcase, CaptureTableNamesSizesAndOrder) {
  const std::vector<std::string> expected = {
      "caption-window.png",
      "caption-window-long.png",
      "caption-window-claude-code.png",
      "caption-window-codex.png",
      "caption-window-gemini.png",
      "caption-window-aider.png",
      "caption-window-cline.png",
      "caption-window-opencode.png",
      "caption-window-pi.png",
      "dictation-pill-recording.png",
      "dictation-pill-transcribing.png",
      "dictation-pill-error.png",
      "connect-sheet-not-installed.png",
      "connect-sheet-install.png",
      "connect-sheet-success.png",
      "connect-sheet-error.png",
      "connect-sheet-over-captions.png",
      "pair-iphone-code.png",
      "pair-iphone-expired.png",
      "pair-iphone-paired.png",
      "pair-iphone-daemon-off.png",
      "pair-iphone-starting-daemon.png",
      "gemini-key-empty.png",
      "gemini-key-saved.png",
      "settings-general.png",
      "settings-voice.png",
      "settings-captions.png",
      "settings-dictation.png",
      "settings-agents.png",
      "settings-devices.png",
      "settings-dictation-setup.png",
      "welcome.png",
      "about-box.png",
  };
  // The names are collected in table order and compared as one list, so a moved, missing or extra
  // row fails as surely as a renamed one.
  std::vector<std::string> names;
  for (const ShowcaseCapture& row : showcaseCaptures()) {
    names.push_back(row.file);
    EXPECT_TRUE(row.build) << row.file;
    EXPECT_GE(row.settleSeconds, 0) << row.file;
    // A note carries a default QSize, whose width and height are -1, so it must leave the loop
    // body before the check for a positive width.
    if (row.look == CaptureLook::note) {
      EXPECT_EQ(row.size, QSize()) << row.file << ": a note is as large as its texts and title need";
      continue;
    }
    EXPECT_GT(row.size.width(), 0) << row.file;
    // A height of 0 leaves the height to the content, which is why it is exact here and must be
    // positive in the last branch.
    if (row.look == CaptureLook::sheet) {
      EXPECT_EQ(row.size, QSize(540, 0)) << row.file << ": sheets are 540 wide and as tall as their content";
    } else if (row.look == CaptureLook::sheetOverCaptions) {
      EXPECT_EQ(row.size, QSize(820, 0)) << row.file << ": as wide as the caption window, as tall as both need";
    } else {
      EXPECT_GT(row.size.height(), 0) << row.file << ": the caption, settings and welcome frames are fixed";
    }
  }
  EXPECT_EQ(names, expected);
  // Picked by position, so these lines depend on the order checked above: 1 is the long caption
  // window, 9 the recording pill and 0 the plain caption window. Counting from the end, the third
  // last is the dictation setup page, the second last the welcome window and the last the about
  // box.
  EXPECT_EQ(showcaseCaptures()[1].size, QSize(760, 230));
  EXPECT_EQ(showcaseCaptures()[9].size, QSize(232, 52));
  EXPECT_EQ(showcaseCaptures()[0].size, QSize(820, 280));
  EXPECT_EQ(showcaseCaptures()[showcaseCaptures().size() - 3].size, QSize(820, 580));
  EXPECT_EQ(showcaseCaptures()[showcaseCaptures().size() - 2].size, QSize(520, 640));
  EXPECT_EQ(showcaseCaptures().back().look, CaptureLook::note);
}
