#pragma once
// The X11 tests' second client of the server under test.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <vector>

namespace murla::test_support {

// A second client of the same server: it types with XTest and grabs keys of
// its own, as another program would.
class X11TestClient {
 public:
  X11TestClient() : d_(XOpenDisplay(nullptr)) {}
  ~X11TestClient() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  Display* display() const { return d_; }

  void keycode(unsigned code, bool down) {
    XTestFakeKeyEvent(d_, code, down, CurrentTime);
    XSync(d_, False);
  }
  void key(KeySym sym, bool down) { keycode(XKeysymToKeycode(d_, sym), down); }
  // Presses the modifiers, the key, then releases all in reverse.
  void chord(std::vector<KeySym> modifiers, KeySym sym) {
    for (KeySym m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
  }
  // A grab of our own; whether the server allowed it.
  bool grab(KeySym sym, unsigned mods) {
    refused_ = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused_ = true;
      return 0;
    });
    XGrabKey(d_, XKeysymToKeycode(d_, sym), mods, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(previous);
    return !refused_;
  }
  void ungrab(KeySym sym, unsigned mods) {
    XUngrabKey(d_, XKeysymToKeycode(d_, sym), mods, DefaultRootWindow(d_));
    XSync(d_, False);
  }
  // Whether this client could take the whole keyboard now (it lets go again).
  bool canGrabKeyboard() {
    const int status = XGrabKeyboard(d_, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(d_, CurrentTime);
    XSync(d_, False);
    return status == GrabSuccess;
  }
  // The window that has the X input focus.
  Window focus() {
    Window w = None;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }
  // The key code the keymap gives an XKB key name ("FK13"); 0 for none.
  unsigned codeNamed(const char* name) {
    unsigned found = 0;
    XkbDescPtr desc = XkbGetMap(d_, 0, XkbUseCoreKbd);
    if (!desc) return 0;
    if (XkbGetNames(d_, XkbKeyNamesMask, desc) == Success)
      for (int code = desc->min_key_code; code <= desc->max_key_code; ++code)
        if (std::strncmp(desc->names->keys[code].name, name, XkbKeyNameLength) == 0) found = code;
    XkbFreeKeyboard(desc, 0, True);
    return found;
  }
  // The bit of the modifier map that holds Num Lock.
  unsigned numLockMask() {
    XModifierKeymap* map = XGetModifierMapping(d_);
    const KeyCode num = XKeysymToKeycode(d_, XK_Num_Lock);
    unsigned mask = 0;
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (num && map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
  }

 private:
  Display* d_;
  static inline bool refused_ = false;
};

}  // namespace murla::test_support
