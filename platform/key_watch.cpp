/*
 * Tells callers when a key chosen by its XKB name goes down or up, whichever window has the focus,
 * by listening rather than grabbing. One Listener owns a private X connection: it drains raw
 * XInput2 key events, matches their key codes against the registered watches and queues the
 * callbacks on the main queue. Codes are derived from names, so a keymap change looks them up
 * again. A KeyWatch owns its state while the listener and the queued callbacks hold it weakly, so
 * stopping a watch silences callbacks still waiting.
 */
#include "platform/key_watch.h"
#include "platform/qt_x11.h"

#include "platform/global_hotkey.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

// Xlib's macros (None, Bool, Status, KeyPress) clash with Qt's names: it
// comes last.
#include "platform/x11_extensions.h"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace murla::platform {

// keyCode is 0 while the keymap has no key called name; pressed is the last state queued to the
// callbacks; active turns false once and for good in stop().
struct KeyWatch::State {
  std::string name;
  Task onDown;
  Task onUp;
  std::uint32_t keyCode = 0;
  bool pressed = false;
  bool active = true;
};

namespace {

// The display Qt draws on, so the watch hears the keyboard Qt's windows see.
std::string qtDisplayName() {
  Display* display = qtXDisplay();
  if (!display) return {};
  const char* name = DisplayString(display);
  return name ? name : "";
}

// The one private connection every watch shares; made on first use and kept
// for the life of the process.
class Listener {
 public:
  // The outcome of the first call stands for the whole process: after a failure nothing is
  // retried, and later callers get null with the same status.
  static Listener* shared(KeyListening* status) {
    static KeyListening known = KeyListening::noDisplay;
    static Listener* listener = nullptr;
    static bool asked = false;
    if (!asked) {
      asked = true;
      listener = open(&known);
    }
    if (status) *status = known;
    return listener;
  }

  void add(const std::shared_ptr<KeyWatch::State>& watch) {
    // An unknown name gives code 0, which matches no event; the watch stays listed, so a later
    // keymap can still give it a key.
    watch->keyCode = codeOf(watch->name);
    watches_.push_back(watch);
    select(true);
  }

  void remove(const KeyWatch::State* watch) {
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [&](const auto& w) { return w.expired() || w.lock().get() == watch; }),
                   watches_.end());
    if (watches_.empty()) select(false);
  }

  std::uint32_t baseSymbolOf(std::uint32_t keyCode) const {
    // X key codes span 8 to 255 and KeyCode holds eight bits: unchecked, 264 would wrap to 8 and
    // stand for another key.
    if (keyCode < 8 || keyCode > 255) return 0;
    return static_cast<std::uint32_t>(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keyCode), 0, 0));
  }

  std::string nameOf(std::uint32_t keyCode) const {
    for (const auto& [name, code] : codes_)
      if (code == keyCode && name.rfind("FK", 0) == 0) return name;  // the F-key name wins over an alias
    for (const auto& [name, code] : primary_)
      if (code == keyCode) return name;
    return {};
  }

 private:
  static Listener* open(KeyListening* status) {
    *status = KeyListening::noDisplay;
    if (!hasX11Display()) return nullptr;
    const std::string name = qtDisplayName();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    int opcode = 0, event = 0, error = 0;
    // The wanted version goes in and the server's comes back in the same variables: 2.1 makes 2 *
    // 100 + 1 = 201, below 202, and is refused.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        x11ext::xiQueryVersion(display, &major, &minor) != Success || major * 100 + minor < 202) {
      XCloseDisplay(display);
      *status = KeyListening::noXInput2;
      return nullptr;
    }
    int xkbOpcode = 0, xkbEvent = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &xkbOpcode, &xkbEvent, &xkbError, &xkbMajor, &xkbMinor)) {
      XCloseDisplay(display);
      *status = KeyListening::noXInput2;
      return nullptr;
    }
    int w1 = 0, w2 = 0, w3 = 0;
    *status = XQueryExtension(display, "XWAYLAND", &w1, &w2, &w3) ? KeyListening::xwayland : KeyListening::available;
    return new Listener(display, opcode, xkbEvent);
  }

  Listener(Display* display, int xiOpcode, int xkbEvent)
      : display_(display), xiOpcode_(xiOpcode), xkbEvent_(xkbEvent) {
    const unsigned int changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbNamesNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, changes, changes);
    readNames();
    source_ = std::make_unique<ReadSource>(ConnectionNumber(display_), [this] { drain(); });
    XFlush(display_);
  }

  // Key names (and their aliases) to key codes, as the server's keymap has
  // them now.
  void readNames() {
    codes_.clear();
    primary_.clear();
    // A mask of 0 asks for no map parts, just the descriptor with its key code range, which the
    // names are then read into.
    XkbDescPtr desc = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (!desc) return;
    if (XkbGetNames(display_, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names) {
      for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
        const char* raw = desc->names->keys[code].name;
        // A name that fills all four bytes, such as FK01, has no terminating zero, so the length
        // is bounded.
        const std::string name(raw, strnlen(raw, XkbKeyNameLength));
        if (name.empty() || codes_.count(name)) continue;
        codes_[name] = static_cast<std::uint32_t>(code);
        primary_[name] = static_cast<std::uint32_t>(code);
      }
      for (int i = 0; i < desc->names->num_key_aliases && desc->names->key_aliases; ++i) {
        const XkbKeyAliasRec& alias = desc->names->key_aliases[i];
        const std::string real(alias.real, strnlen(alias.real, XkbKeyNameLength));
        const std::string as(alias.alias, strnlen(alias.alias, XkbKeyNameLength));
        auto it = primary_.find(real);
        // An alias never displaces a name already listed, and one whose real key is absent is
        // dropped.
        if (it != primary_.end() && !codes_.count(as)) codes_[as] = it->second;
      }
    }
    XkbFreeKeyboard(desc, 0, True);
  }

  std::uint32_t codeOf(const std::string& name) const {
    auto it = codes_.find(name);
    return it == codes_.end() ? 0 : it->second;
  }

  // The keymap changed: every watch looks its key up again. A key held
  // while its code moves is let go, so a held key cannot stay down.
  void keymapChanged() {
    readNames();
    for (const auto& weak : watches_) {
      auto watch = weak.lock();
      if (!watch) continue;
      const std::uint32_t code = codeOf(watch->name);
      if (code == watch->keyCode) continue;
      watch->keyCode = code;
      // If the key was held on code 66 and its name moved to 37, a release carrying 66 would no
      // longer match, so onUp is queued here.
      if (watch->pressed) {
        watch->pressed = false;
        post(watch, &KeyWatch::State::onUp);
      }
    }
  }

  void select(bool on) {
    if (on == selected_) return;
    // Left all zero, the mask withdraws the selection.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    // Master devices alone are named, so a press is not reported a second time by the physical
    // keyboard attached to one.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    x11ext::xiSelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    // Once create() returns, the server sends every press: a key pressed
    // right after must not race the selection.
    XSync(display_, False);
    selected_ = on;
    drainSoon();
  }

  // Our own requests may have read events into Xlib's queue, where the
  // descriptor no longer shows them.
  void drainSoon() {
    // Round trips such as XSync can do this, leaving events to wait until the next one arrives.
    // The bare this stays valid because the listener is never destroyed.
    postMain([this] { drain(); });
  }

  void drain() {
    // XNextEvent blocks on an empty queue, so XPending is asked before each read.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
  }

  void handle(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      keymapChanged();
      return;
    }
    if (event.type == xkbEvent_) {
      const int kind = reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type;
      if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify || kind == XkbNamesNotify) keymapChanged();
      return;
    }
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_) return;
    if (cookie->evtype != XI_RawKeyPress && cookie->evtype != XI_RawKeyRelease) return;
    if (!XGetEventData(display_, cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    // raw points into data that XFreeEventData releases, so the code is copied out first.
    const auto code = static_cast<std::uint32_t>(raw->detail);
    const bool down = cookie->evtype == XI_RawKeyPress;
    XFreeEventData(display_, cookie);
    for (const auto& weak : watches_) {
      auto watch = weak.lock();
      if (!watch || !watch->active || watch->keyCode == 0 || watch->keyCode != code) continue;
      // A key held down repeats its press; only the first counts.
      if (down == watch->pressed) continue;
      watch->pressed = down;
      // Queued rather than called: a callback that creates or stops a watch would change watches_
      // during this loop.
      post(watch, down ? &KeyWatch::State::onDown : &KeyWatch::State::onUp);
    }
  }

  // Runs the callback on a later turn of the main queue, unless the watch
  // stopped meanwhile.
  static void post(const std::shared_ptr<KeyWatch::State>& watch, Task KeyWatch::State::*which) {
    postMain([weak = std::weak_ptr<KeyWatch::State>(watch), which] {
      // The lock holds the state for the length of the call, so a callback may destroy its own
      // KeyWatch.
      auto w = weak.lock();
      if (w && w->active && (*w).*which) ((*w).*which)();
    });
  }

  Display* display_;
  int xiOpcode_;
  int xkbEvent_;
  bool selected_ = false;
  std::map<std::string, std::uint32_t> codes_;    // names and aliases
  std::map<std::string, std::uint32_t> primary_;  // names only
  std::vector<std::weak_ptr<KeyWatch::State>> watches_;
  std::unique_ptr<ReadSource> source_;
};

}  // namespace

// Opens the shared connection if nothing has yet, even with no watch made.
KeyListening keyListening() {
  MURLA_ASSERT_MAIN_THREAD();
  KeyListening status = KeyListening::noDisplay;
  Listener::shared(&status);
  return status;
}

std::unique_ptr<KeyWatch> KeyWatch::create(std::string xkbName, Task onDown, Task onUp, std::string* whyNot) {
  MURLA_ASSERT_MAIN_THREAD();
  KeyListening status = KeyListening::noDisplay;
  Listener* listener = Listener::shared(&status);
  if (!listener) {
    if (whyNot)
      *whyNot = status == KeyListening::noXInput2 ? "the X server lacks XInput 2.2" : "no X11 display";
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->name = std::move(xkbName);
  state->onDown = std::move(onDown);
  state->onUp = std::move(onUp);
  listener->add(state);
  return std::unique_ptr<KeyWatch>(new KeyWatch(std::move(state)));
}

KeyWatch::KeyWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

KeyWatch::~KeyWatch() { stop(); }

void KeyWatch::stop() {
  if (!state_->active) return;
  // Cleared before the removal, so presses and releases already queued run nothing; a key held now
  // gets no onUp.
  state_->active = false;
  if (Listener* listener = Listener::shared(nullptr)) listener->remove(state_.get());
}

const std::string& KeyWatch::keyName() const { return state_->name; }

std::uint32_t KeyWatch::keyCode() const { return state_->keyCode; }

std::string xkbKeyName(std::uint32_t keyCode) {
  MURLA_ASSERT_MAIN_THREAD();
  Listener* listener = Listener::shared(nullptr);
  return listener ? listener->nameOf(keyCode) : std::string();
}

// The result is 0 without a listener, for a code out of range and for a key with no symbol.
std::uint32_t unshiftedKeysym(std::uint32_t keyCode) {
  MURLA_ASSERT_MAIN_THREAD();
  Listener* listener = Listener::shared(nullptr);
  return listener ? listener->baseSymbolOf(keyCode) : 0;
}

}  // namespace murla::platform
