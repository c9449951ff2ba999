#pragma once
// Typing into other programs on X11: which window has the keyboard (its
// WM_CLASS class as the application id, its window id and title), synthetic
// key chords through XTest, and noticing when another client asks us for the
// contents of a selection we own (the paste being served).
//
// The focus query and the key poster each use a private Xlib connection of
// their own, so neither touches Qt's. Without a display, or without XTest,
// they report nothing and post nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {

struct X11Window {
  std::optional<std::string> wmClass;  // the class half of WM_CLASS
  std::optional<std::string> title;    // _NET_WM_NAME, else WM_NAME
  std::optional<std::uint32_t> id;     // the window carrying WM_CLASS
};

// The window that has the keyboard: _NET_ACTIVE_WINDOW when a window manager
// sets it, else the X input focus, walked up to the window that carries
// WM_CLASS. Nothing without a display. Thread-safe; one round trip or a few.
X11Window x11FocusedWindow();

// Qt stamps a selection it takes with the last server time it has seen, and
// the server ignores a stamp older than the current owner's: after another
// program took the clipboard more recently, Qt's claim silently fails. This
// changes a property on a window of ours and calls `done` on the main queue
// once Qt has read the notify, which carries a fresh time (true), or after
// `patience` without it (false). False at once without an X11 display.
// Main thread.
void refreshQtServerTime(std::chrono::milliseconds patience, std::function<void(bool refreshed)> done);

// Whether the X server names a window of Qt's connection as the owner of
// `selection` ("CLIPBOARD", "PRIMARY"). Qt's own answer only remembers that
// it asked, and stays true when the server ignored the claim. Main thread;
// nothing without an X11 display.
std::optional<bool> qtOwnsSelection(const std::string& selection);

// Key names as X keysyms ("v", "Insert", "Return", "Control_L", "Shift_L").
struct PostedChord {
  std::vector<std::string> modifiers;
  std::string key;
};

// Posts chords with XTest on a connection and a thread of its own.
class X11KeyPoster {
 public:
  // The process's poster (made on first use).
  static X11KeyPoster& shared();

  // Whether an X server with XTest is there.
  bool available();

  // Waits (on the poster's thread) until no modifier key is held, for at
  // most `patience`: XTest cannot lift keys the user holds, and a held Alt
  // would turn a paste into another shortcut. Then presses `chord` with the
  // key codes of the current layout and waits until the server has it.
  // `done` is called on the main queue with whether the chord was posted.
  void post(PostedChord chord, std::chrono::milliseconds patience, std::function<void(bool posted)> done);

  ~X11KeyPoster();

 private:
  X11KeyPoster();
  struct State;
  std::shared_ptr<State> state_;
};

// Watches requests from other clients for the data of a selection we own
// ("CLIPBOARD" or "PRIMARY"), through Qt's own xcb connection. `onServed` is
// called on the main queue after Qt answered a request for data (a request
// for the list of formats alone does not count). Inert off xcb.
class X11SelectionWatch {
 public:
  X11SelectionWatch(const std::string& selection, std::function<void()> onServed);
  ~X11SelectionWatch();
  X11SelectionWatch(const X11SelectionWatch&) = delete;
  X11SelectionWatch& operator=(const X11SelectionWatch&) = delete;
  // Whether requests can be seen at all (Qt runs on xcb).
  bool active() const;

 private:
  struct Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace murla::platform
