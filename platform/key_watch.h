#pragma once
// The press and the release of one physical key, whichever window has the
// focus: XInput2 raw key events read on a private Xlib connection to Qt's
// display (its own connection, so selecting them never touches the event
// masks Qt keeps on the root window). Nothing is grabbed or swallowed.
//
// Keys are named as XKB names them ("FK13"), not by their symbols: a stock
// keymap gives F13-F19 the symbols XF86Tools and XF86Launch5-9 (F19 none),
// so a watch follows the key's name and the key code it has on the current
// keymap, and looks again whenever the keymap changes.
//
// Without an X11 display (Qt's offscreen platform, Wayland without
// XWayland) nothing is opened and no watch is made. Under XWayland the
// events arrive only while an X11 window has the focus.
//
// Main queue only.

#include "platform/dispatch.h"

#include <cstdint>
#include <memory>
#include <string>

namespace murla::platform {

enum class KeyListening {
  available,  // an X11 server with XInput 2.2: keys are heard from every window
  xwayland,   // XWayland: heard only while an X11 window has the focus
  noXInput2,  // an X server without XInput 2.2
  noDisplay,  // no X11 display at all
};

// What this session offers; asked once, then remembered.
KeyListening keyListening();

class KeyWatch {
 public:
  // Watches the key named `xkbName`. `onDown` runs on the main queue when it
  // goes down, `onUp` when it comes up; a key held down (auto-repeat) is one
  // press. Null with the reason in `whyNot` when nothing can be heard here.
  // A name the current keymap lacks is no failure: the watch waits for a
  // keymap that has it.
  static std::unique_ptr<KeyWatch> create(std::string xkbName, Task onDown, Task onUp, std::string* whyNot = nullptr);

  ~KeyWatch();
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Stops the callbacks, including any already queued; safe to call twice.
  void stop();
  const std::string& keyName() const;
  // The key code the name has on the current keymap; 0 when none.
  std::uint32_t keyCode() const;

  struct State;

 private:
  explicit KeyWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The XKB name of X key code `keyCode` on the current keymap ("FK13"), empty
// when it has none or nothing can be heard here.
std::string xkbKeyName(std::uint32_t keyCode);
// The symbol X key code `keyCode` gives without modifiers (level one of its
// first group); 0 when none or nothing can be heard here.
std::uint32_t unshiftedKeysym(std::uint32_t keyCode);

}  // namespace murla::platform
