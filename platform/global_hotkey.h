#pragma once
// System-wide key chords on X11: a key with modifier keys, grabbed on the
// root window of Qt's own X connection, so the chord reaches us whichever
// window has the focus. One object stands for one registration; dropping it,
// or unregister(), releases the chord.
//
// A registration grabs the chord four times over, with and without Caps Lock
// and Num Lock (their bits read from the server's modifier map), so the lock
// keys do not stop it. Each grab is checked: the server refuses a chord
// another program holds with an error that arrives later, not as a return
// value, so the layer waits for each answer; when any variant is refused,
// the ones already taken are released and the registration fails as
// "already in use".
//
// Without an X11 display (Qt's offscreen platform, Wayland without XWayland)
// nothing registers and no display is opened. Main queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace murla::platform {

// The modifier keys of a chord by meaning; the layer maps them to the
// server's bits (Super and Alt as the modifier map places them).
enum ChordModifier : std::uint32_t {
  kChordShift = 1u << 0,
  kChordControl = 1u << 1,
  kChordAlt = 1u << 2,
  kChordSuper = 1u << 3,
};

struct KeyChord {
  std::uint32_t keysym = 0;     // an X key symbol (XK_f is 0x66)
  std::uint32_t modifiers = 0;  // ChordModifier bits
};

struct HotkeyPress {
  // The X server's time of the key press: what a window raised in answer
  // passes on, so the window manager lets it take the focus.
  std::uint32_t time = 0;
};

class GlobalHotkey {
 public:
  using Action = std::function<void(const HotkeyPress&)>;

  // Grabs `chord`; `onPress` then runs on the main queue once per press
  // (a key held down does not repeat it), after the event was handled. Null
  // when the chord cannot be had, with the reason in `whyNot`: no X11
  // display, a key the keyboard lacks, or "already in use" by another
  // program or by another registration of this one. Every attempt takes a
  // new id, failed ones too.
  static std::unique_ptr<GlobalHotkey> create(KeyChord chord, Action onPress, std::string* whyNot = nullptr);

  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Releases the chord; a press already queued then runs nothing. Safe to
  // call more than once.
  void unregister();
  bool isRegistered() const { return registered_; }
  std::uint32_t id() const { return id_; }

  // The id the next attempt takes: they start at 1 and are never reused.
  static std::uint32_t nextId();
  // Whether a press of registration `id` would run an action now.
  static bool hasHandler(std::uint32_t id);

  struct Grab;

 private:
  GlobalHotkey(std::uint32_t id, std::unique_ptr<Grab> grab);

  std::uint32_t id_;
  std::unique_ptr<Grab> grab_;
  bool registered_ = true;
};

// Whether Qt runs on an X11 display here (false on the offscreen platform).
bool hasX11Display();

// Hands the input focus to the X window `window` (a QWidget::winId()) as of
// `time`, the time of the user's action that asked for it (0: now): the
// window manager is asked through _NET_ACTIVE_WINDOW with the window's user
// time set, so focus-stealing prevention lets it through; with no window
// manager the focus is set directly. Nothing without X11.
void activateX11Window(std::uint64_t window, std::uint32_t time);

}  // namespace murla::platform
