#include "captions/model/panel_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace murla;

namespace {

TEST(PanelLayoutGeometry, TransportRowItemsSitInOrderWithoutOverlap) {
  using S = CaptionPanelStyle;
  PanelTexts t;
  t.counter = {40, 15};
  t.speed = {36, 13};
  t.hint = {280, 13};
  PanelLayout plain = layoutPanel(820, 260, t);
  EXPECT_EQ(plain.prev, (CaptionRect{20, 14, 28, 28}));
  EXPECT_EQ(plain.playPause, (CaptionRect{58, 13, 30, 30}));
  EXPECT_EQ(plain.next, (CaptionRect{98, 14, 28, 28}));
  EXPECT_FALSE(plain.pill);
  EXPECT_DOUBLE_EQ(plain.counter.x, 136);
  EXPECT_DOUBLE_EQ(plain.speedBadge.maxX(), 800);
  EXPECT_DOUBLE_EQ(plain.speedBadge.width, 54);
  EXPECT_DOUBLE_EQ(plain.progressBar.height, 6);
  EXPECT_DOUBLE_EQ(plain.progressBar.midY(), 28);
  EXPECT_DOUBLE_EQ(plain.captionArea.y, 56);
  EXPECT_DOUBLE_EQ(plain.captionArea.maxY(), 260 - 16 - 13 - 14);
  EXPECT_DOUBLE_EQ(plain.spectrum.maxY(), plain.captionArea.maxY());
  EXPECT_DOUBLE_EQ(plain.spectrum.height, 56);
  EXPECT_DOUBLE_EQ(plain.hint.y, plain.captionArea.maxY() + 14);

  t.pillLabel = TextSize{60, 13};
  t.badge = TextSize{44, 12};
  PanelLayout pill = layoutPanel(820, 260, t);
  ASSERT_TRUE(pill.pill && pill.badge && pill.pillArea);
  EXPECT_DOUBLE_EQ(pill.pill->x, 140);
  EXPECT_EQ(pill.pill->width, 76);
  EXPECT_DOUBLE_EQ(pill.badge->x, pill.pill->maxX() + 6);
  EXPECT_DOUBLE_EQ(pill.counter.x, pill.badge->maxX() + 10);
  EXPECT_LT(pill.progressBar.width, plain.progressBar.width);
  const std::vector<CaptionRect> row = {pill.prev, pill.playPause, pill.next, *pill.pill, *pill.badge, pill.counter,
                                 pill.progressBar, pill.speedBadge, pill.closeButton};
  for (std::size_t i = 0; i < row.size(); ++i) {
    for (std::size_t j = i + 1; j < row.size(); ++j) EXPECT_FALSE(row[i].intersects(row[j])) << i << " " << j;
  }
  // The caption area never shrinks below its minimum.
  EXPECT_DOUBLE_EQ(layoutPanel(420, 150, t).captionArea.height, S::minCaptionHeight);
  // A panel too narrow for its row gives the bar nothing, never less.
  EXPECT_DOUBLE_EQ(layoutPanel(200, 260, t).progressBar.width, 0);
}

// The karaoke lines go above the spectrum: the text area runs from the
// caption area's top to the bars' top, and only a panel too low for one
// line there lends the line some of the bars' room (never more than the
// caption area).
TEST(PanelLayoutGeometry, TheTextAreaEndsWhereTheBarsBegin) {
  PanelTexts t;
  t.hint = {280, 13};
  t.captionLine = 26;
  const PanelLayout l = layoutPanel(820, 260, t);
  EXPECT_EQ(l.textArea, (CaptionRect{20, 56, 780, 161 - 56}));
  EXPECT_DOUBLE_EQ(l.textArea.maxY(), l.spectrum.y);
  // 180 high: the caption area's minimum of 84 leaves 28 above the bars.
  EXPECT_DOUBLE_EQ(layoutPanel(420, 180, t).textArea.height, 28);
  t.captionLine = 40;  // a large font: the line takes 12 of the bars' room
  EXPECT_DOUBLE_EQ(layoutPanel(420, 180, t).textArea.height, 40);
  t.captionLine = 120;  // larger than the whole caption area: held to it
  EXPECT_DOUBLE_EQ(layoutPanel(420, 180, t).textArea.height, 84);
}

TEST(PanelLayoutGeometry, CounterAndSpeedTexts) {
  using S = CaptionPanelStyle;
  EXPECT_EQ(S::counterText(0, 0), "");
  EXPECT_EQ(S::counterText(0, 3), "1 / 3");
  EXPECT_EQ(S::counterText(2, 3), "2 / 3");
  EXPECT_EQ(S::speedText(1.0), "1.00x");
  EXPECT_EQ(S::speedText(0.75), "0.75x");
  EXPECT_EQ(S::speedText(1.25), "1.25x");
}

}  // namespace
