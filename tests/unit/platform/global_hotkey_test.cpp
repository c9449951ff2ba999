// Without an X11 display (these tests run on Qt's offscreen platform, with
// no display variable at all) no chord registers and none is looked for;
// ids are still taken and never come back.
#include "platform/global_hotkey.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace murla::platform;

TEST(GlobalHotkey, WithoutX11NothingRegistersAndIdsMoveOn) {
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "the scratch environment has no display";
  EXPECT_FALSE(hasX11Display());
  const std::uint32_t first = GlobalHotkey::nextId();
  std::string why;
  bool ran = false;
  auto hotkey = GlobalHotkey::create(KeyChord{0x66, kChordSuper | kChordShift}, [&](const HotkeyPress&) { ran = true; },
                                     &why);
  EXPECT_EQ(hotkey, nullptr);
  EXPECT_EQ(why, "no X11 display");
  EXPECT_EQ(GlobalHotkey::nextId(), first + 1) << "a failed attempt uses its id up";
  EXPECT_FALSE(GlobalHotkey::hasHandler(first));
  auto again = GlobalHotkey::create(KeyChord{0x73, kChordSuper | kChordAlt}, nullptr);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(GlobalHotkey::nextId(), first + 2);
  EXPECT_FALSE(ran);
  activateX11Window(42, 1);  // does nothing without X11
}
