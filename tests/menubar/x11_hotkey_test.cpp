// Global chords on a real X server (Xvfb, started by with-x11.sh): presses
// made with XTest reach the action once each, with the lock keys on too; a
// chord another client holds is refused whole as "already in use";
// unregistering releases every variant; and the search panel opened by its
// chord holds the X input focus until Esc hides it.
#include "keys/key_table.h"
#include "menubar/search_panel.h"
#include "platform/dispatch.h"
#include "platform/global_hotkey.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../x11_test_client.h"  // Xlib: after Qt's headers

#include <cstdlib>
#include <string>
#include <vector>

using namespace murla;
using platform::GlobalHotkey;
using platform::KeyChord;

namespace {

using OtherClient = test_support::X11TestClient;

bool waitFor(const std::function<bool()>& until) { return platform::runMainLoopFor(10, until); }

}  // namespace

TEST(X11Hotkey, PressesRunTheActionOnceEachWithTheLockKeysOnToo) {
  ASSERT_TRUE(platform::hasX11Display());
  OtherClient other;
  ASSERT_TRUE(other.ok());
  std::vector<std::uint32_t> times;
  const auto first = GlobalHotkey::nextId();
  auto hotkey = GlobalHotkey::create(KeyChord{XK_f, platform::kChordSuper | platform::kChordShift},
                                     [&](const platform::HotkeyPress& p) { times.push_back(p.time); });
  ASSERT_NE(hotkey, nullptr);
  EXPECT_EQ(hotkey->id(), first);

  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  ASSERT_TRUE(waitFor([&] { return times.size() == 1; }));
  EXPECT_GT(times[0], 0u) << "the press carries the server's time";

  // Held down, the key repeats: still one press.
  other.key(XK_Super_L, true);
  other.key(XK_Shift_L, true);
  for (int i = 0; i < 3; ++i) other.key(XK_f, true);
  other.key(XK_f, false);
  other.key(XK_Shift_L, false);
  other.key(XK_Super_L, false);
  ASSERT_TRUE(waitFor([&] { return times.size() >= 2; }));
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(times.size(), 2u);

  // The modifiers let go before the key: the next press still counts.
  other.key(XK_Super_L, true);
  other.key(XK_Shift_L, true);
  other.key(XK_f, true);
  other.key(XK_Shift_L, false);
  other.key(XK_Super_L, false);
  other.key(XK_f, false);
  ASSERT_TRUE(waitFor([&] { return times.size() == 3; }));
  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  ASSERT_TRUE(waitFor([&] { return times.size() == 4; }));

  // Caps Lock and Num Lock on.
  other.chord({}, XK_Caps_Lock);
  other.chord({}, XK_Num_Lock);
  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  ASSERT_TRUE(waitFor([&] { return times.size() == 5; }));
  other.chord({}, XK_Caps_Lock);
  other.chord({}, XK_Num_Lock);

  // Other chords pass by.
  other.chord({XK_Super_L}, XK_f);
  other.chord({XK_Shift_L}, XK_f);
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(times.size(), 5u);

  // Released: a press runs nothing, and the chord is free for others.
  hotkey->unregister();
  hotkey->unregister();
  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  platform::runMainLoopFor(0.3);
  EXPECT_EQ(times.size(), 5u);
  EXPECT_FALSE(GlobalHotkey::hasHandler(first));
  EXPECT_TRUE(other.grab(XK_f, Mod4Mask | ShiftMask));
  other.ungrab(XK_f, Mod4Mask | ShiftMask);
}

TEST(X11Hotkey, AChordHeldElsewhereIsRefusedWhole) {
  OtherClient other;
  ASSERT_TRUE(other.ok());
  // Another program holds only the Caps Lock variant of Ctrl+Alt+F9.
  ASSERT_TRUE(other.grab(XK_F9, ControlMask | Mod1Mask | LockMask));
  std::string why;
  const auto id = GlobalHotkey::nextId();
  auto refused = GlobalHotkey::create(KeyChord{XK_F9, platform::kChordControl | platform::kChordAlt},
                                      [](const platform::HotkeyPress&) {}, &why);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(why, "already in use");
  EXPECT_EQ(GlobalHotkey::nextId(), id + 1) << "the failed attempt used its id";
  // None of the variants it did get is kept.
  EXPECT_TRUE(other.grab(XK_F9, ControlMask | Mod1Mask));
  const unsigned num = other.numLockMask();
  if (num) {
    EXPECT_TRUE(other.grab(XK_F9, ControlMask | Mod1Mask | num));
  }
  other.ungrab(XK_F9, ControlMask | Mod1Mask | LockMask);
  other.ungrab(XK_F9, ControlMask | Mod1Mask);
  if (num) other.ungrab(XK_F9, ControlMask | Mod1Mask | num);

  // Once free, it registers.
  auto granted = GlobalHotkey::create(KeyChord{XK_F9, platform::kChordControl | platform::kChordAlt},
                                      [](const platform::HotkeyPress&) {}, &why);
  EXPECT_NE(granted, nullptr) << why;
  EXPECT_GT(granted ? granted->id() : 0, id) << "ids are never reused";
}

TEST(X11Hotkey, TheSearchChordOpensThePanelWithTheFocusAndEscHidesIt) {
  OtherClient other;
  ASSERT_TRUE(other.ok());
  menubar::SearchPanelController panel;
  panel.registerHotkey();
  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  ASSERT_TRUE(waitFor([&] { return panel.isVisible(); }));
  const Window window = static_cast<Window>(panel.window()->winId());
  ASSERT_TRUE(waitFor([&] { return other.focus() == window; })) << "the panel holds the X input focus";
  EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == static_cast<QWidget*>(panel.field()); }));

  other.chord({}, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return !panel.isVisible(); }));

  // The chord toggles: pressed twice, the panel is hidden again.
  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  ASSERT_TRUE(waitFor([&] { return panel.isVisible(); }));
  other.chord({XK_Super_L, XK_Shift_L}, XK_f);
  ASSERT_TRUE(waitFor([&] { return !panel.isVisible(); }));
}
