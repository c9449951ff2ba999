// The Captions pane (captions_pane.cpp): each control writes its own key.
#include "tests/settings/settings_fixture.h"

namespace murla::settings {
namespace {

using namespace ui_fixture;

using CaptionsPaneTest = Fixture;

// Both keys are removed first, so the labels have to show the defaults, 22 pt and 100%. The state
// file's text is taken before the pane opens, so a write made while building it would show as a
// difference.
TEST_F(CaptionsPaneTest, BuildingWritesNothingAndEachControlWritesItsOwnKey) {
  store->remove(ports::CaptionAppearance::fontSizeKey);
  store->remove(ports::CaptionAppearance::opacityKey);
  const std::string before = stateText();
  auto c = open(ports::SettingsPane::captions);
  EXPECT_EQ(stateText(), before);
  EXPECT_FALSE(store->contains(ports::CaptionAppearance::fontSizeKey));
  EXPECT_EQ(find<QLabel>(*c, "fontSizeValue")->text(), "22 pt");
  EXPECT_EQ(find<QLabel>(*c, "opacityValue")->text(), "100%");

  find<QCheckBox>(*c, "captionsOn")->click();
  Json state = stateJson();
  EXPECT_EQ(state["captions"], true);
  // The click may change only its own entry: a key the pane has no control for has to survive the
  // rewrite.
  EXPECT_EQ(state["companionKey"], "kept");
  EXPECT_EQ(state["voice"], "am_onyx");

  int announced = 0;
  auto observation = NotificationCenter::shared().observe(ports::CaptionAppearance::appearanceChanged, [&] { ++announced; });
  auto* size = find<QSlider>(*c, "fontSize");
  // A QSlider signals only real changes. From 22, the steps 23, 24, 25 and 26 make four
  // announcements.
  for (int v = 23; v <= 26; ++v) size->setValue(v);
  EXPECT_EQ(announced, 4);
  EXPECT_EQ(store->number(ports::CaptionAppearance::fontSizeKey), std::optional<double>(26));
  EXPECT_EQ(find<QLabel>(*c, "fontSizeValue")->text(), "26 pt");
  // QSlider clamps to its range, so 99 lands on the maximum, 34.
  size->setValue(99);
  EXPECT_EQ(size->value(), 34);
  // The slider counts in tenths of a percent and the label drops the fraction: 557 reads 55%, not
  // 56%. 10 is under the minimum and stops at 50%.
  find<QSlider>(*c, "opacity")->setValue(557);
  EXPECT_EQ(find<QLabel>(*c, "opacityValue")->text(), "55%");
  find<QSlider>(*c, "opacity")->setValue(10);
  EXPECT_EQ(find<QLabel>(*c, "opacityValue")->text(), "50%");

  int resets = 0;
  auto resetObservation = NotificationCenter::shared().observe(ports::CaptionAppearance::resetPosition, [&] { ++resets; });
  find<QPushButton>(*c, "resetPosition")->click();
  EXPECT_EQ(resets, 1);
}

}  // namespace
}  // namespace murla::settings
