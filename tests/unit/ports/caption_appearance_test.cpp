/*
 * Checks how caption font size and opacity pass through a defaults store. Setters limit a value
 * before storing it and notify observers on each call, while the font size getter limits what it
 * finds without writing it back. The steps share one in-memory store and one counter, so the
 * defaults must be read before anything is set.
 */
#include "ports/caption_appearance.h"
#include "core/notification_center.h"
#include "ports/defaults_store.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace murla;

namespace {

TEST(CaptionAppearanceStore, ClampsStoresAndAnnouncesEveryChange) {
  const std::shared_ptr<ports::DefaultsStore> store = test_support::memoryDefaults();
  ports::DefaultsStore& d = *store;
  EXPECT_EQ(ports::CaptionAppearance::fontSize(d), 22);
  EXPECT_EQ(ports::CaptionAppearance::opacity(d), 1.0);

  int announced = 0;
  auto o = NotificationCenter::shared().observe(ports::CaptionAppearance::appearanceChanged, [&] { ++announced; });
  struct Case { bool font; double value; double stored; };
  // Sizes stop at 14 and 34, opacity at 0.5 and 1.0, and NaN stores the default 22. The repeated
  // 22.5 row changes nothing yet must still be announced.
  const Case cases[] = {{true, 10, 14}, {true, 40, 34}, {true, 22.5, 22.5}, {true, 22.5, 22.5}, {true, std::nan(""), 22},
                        {false, 0.2, 0.5}, {false, 1.5, 1.0}, {false, 0.6, 0.6}};
  for (const Case& c : cases) {
    if (c.font) {
      ports::CaptionAppearance::setFontSize(d, c.value);
      EXPECT_EQ(d.number(ports::CaptionAppearance::fontSizeKey), c.stored) << c.value;
    } else {
      ports::CaptionAppearance::setOpacity(d, c.value);
      EXPECT_EQ(d.number(ports::CaptionAppearance::opacityKey), c.stored) << c.value;
    }
  }
  EXPECT_EQ(announced, 8) << "also when the stored value does not change";

  // Values written by someone else: clamped on reading, not rewritten; a
  // string reads as the default.
  d.setNumber(ports::CaptionAppearance::fontSizeKey, 50);
  EXPECT_EQ(ports::CaptionAppearance::fontSize(d), 34);
  EXPECT_EQ(d.number(ports::CaptionAppearance::fontSizeKey), 50);
  d.setString(ports::CaptionAppearance::fontSizeKey, "huge");
  EXPECT_EQ(ports::CaptionAppearance::fontSize(d), 22);
}

}  // namespace
