#pragma once
// The monitors behind a hot key, system-wide: a function key (F13-F19) heard
// through its press and its release, a chord heard through its press, and
// the fn key, which Linux cannot see. Dictation and speak-selection make
// theirs through a KeyMonitors factory, so a test can hand them one of its
// own. Callbacks run on the main queue, after the event was handled. Main
// thread only.

#include "keys/hotkey_config.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace murla::keys {

// What the user reads when fn is chosen.
inline constexpr std::string_view kFnUnavailable = "the fn key cannot be seen on Linux; choose another key";
// What the user reads when a key is heard only while an X11 window has the
// focus (XWayland), with what to do about it.
std::string heardInX11WindowsOnly(const std::string& keyLabel);

// Keys pressed in other applications' windows can be heard: an X11 server
// with XInput 2.2. Not under XWayland (keys are heard only while an X11
// window has the focus), nor without a display.
bool keysHeardInEveryWindow();

// One installed monitor; destroying it stops it.
class KeyMonitor {
 public:
  virtual ~KeyMonitor() = default;
  // No callback runs after this, also none already queued. Safe twice.
  virtual void stop() = 0;
};

class KeyMonitors {
 public:
  using Action = std::function<void()>;
  virtual ~KeyMonitors() = default;

  // Null with the reason in `whyNot` when the key cannot be heard.
  virtual std::unique_ptr<KeyMonitor> fnKey(Action onDown, Action onUp, std::string* whyNot) = 0;
  virtual std::unique_ptr<KeyMonitor> functionKey(FunctionKey key, Action onDown, Action onUp,
                                                  std::string* whyNot) = 0;
  // `keyCode` and `modifiers` as stored (Mac key code, Carbon mask). The
  // reason "already in use" says another program holds the chord.
  virtual std::unique_ptr<KeyMonitor> chord(std::uint32_t keyCode, std::uint32_t modifiers, Action onPress,
                                            std::string* whyNot) = 0;
  // What keysHeardInEveryWindow() answers for these monitors.
  virtual bool keysHeardInEveryWindow() = 0;

  // The X11 monitors of this session.
  static KeyMonitors& system();
};

// The fn key: never created on Linux (X11 cannot see it); `whyNot` is
// kFnUnavailable.
struct FnKeyMonitor {
  static std::unique_ptr<KeyMonitor> create(KeyMonitors::Action onDown, KeyMonitors::Action onUp,
                                            bool suppressSystemFnDefault, std::string* whyNot = nullptr);
};

// One of F13-F19 by its stored key code, heard by the key's XKB name. When
// keys of other windows cannot be heard here, it is still made (it hears
// X11 windows that have the focus) and a line on standard error says so.
struct FunctionKeyMonitor {
  static std::unique_ptr<KeyMonitor> create(std::uint32_t keyCode, KeyMonitors::Action onDown,
                                            KeyMonitors::Action onUp, std::string* whyNot = nullptr);
};

}  // namespace murla::keys
