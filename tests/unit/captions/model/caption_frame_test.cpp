/*
 * Checks how a saved caption window is restored: origin and size strings are parsed to number
 * pairs, then fitted into the visible screen. Unreadable or non-finite numbers become 0 and are
 * corrected by the same limits.
 */
#include "captions/model/caption_frame.h"

#include <gtest/gtest.h>

using namespace murla;

namespace {

TEST(CaptionFrameMath, RestoresClampsAndDefaults) {
  const CaptionRect v{0, 0, 1440, 900};
  struct Case {
    const char* label;
    std::optional<std::string> origin, size;
    CaptionRect expected;
  };
  // A missing origin centres the window before the minimum size applies: (1440 - 300) / 2 = 570,
  // then 300 by 100 grows to 420 by 180. A margin of 10 stays free, so an origin of 5000 becomes
  // 1440 - 600 - 10 = 830.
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
  EXPECT_EQ(CaptionFrame::defaultFrame(CaptionRect{100, 50, 1000, 700}), (CaptionRect{300, 150, 600, 260}));
}

TEST(CaptionFrameMath, PointStringsRoundTrip) {
  EXPECT_EQ(CaptionFrame::pairString(310, 100), "{310, 100}");
  // Negative zero is written without its sign.
  EXPECT_EQ(CaptionFrame::pairString(-0.0, 12.5), "{0, 12.5}");
  struct Case { const char* text; double a, b; };
  const Case cases[] = {{"{310, 100}", 310, 100}, {"{-5.5,7}", -5.5, 7}, {"{1e2, 3}", 100, 3}, {"{42}", 42, 0},
                        {"", 0, 0}, {"{x, y}", 0, 0}, {"{1e999, 4}", 0, 4}};
  for (const Case& c : cases) {
    const auto [a, b] = CaptionFrame::parsePair(c.text);
    EXPECT_DOUBLE_EQ(a, c.a) << c.text;
    EXPECT_DOUBLE_EQ(b, c.b) << c.text;
  }
}

}  // namespace
