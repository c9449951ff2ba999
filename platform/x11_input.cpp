/*
 * Finds the focused window, types key chords, and watches or queries selections on X11. The first
 * two use Xlib connections of their own, one guarded by a mutex and one confined to a serial
 * queue, so neither touches Qt's. The selection and server time code works on Qt's xcb connection
 * instead, through native event filters that observe events and let Qt handle them as usual.
 * Results that arrive later are handed back by posting to the main thread.
 */
#include "platform/x11_input.h"

#include "platform/dispatch.h"
#include "platform/qt_x11.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

// After Qt: Xlib defines plain words (Status, Bool) as macros.
#include "platform/x11_extensions.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace murla::platform {

namespace {

// Errors of a window that vanished between two requests are expected here;
// Xlib's default handler would end the process.
int quietErrors(Display*, XErrorEvent*) { return 0; }

Display* openDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  // The handler is process-wide rather than per connection, and is set first so that it covers the
  // new connection from its first request.
  XSetErrorHandler(&quietErrors);
  return XOpenDisplay(nullptr);
}

// Nothing when the property is missing, has another type or is not made of bytes. The length of
// 4096 counts 32-bit units, so at most 16 KiB is read.
std::optional<std::string> utf8Property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::optional<Window> activeWindow(Display* d) {
  const Atom net = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), net, 0, 1, False, XA_WINDOW, &actual, &format, &count, &after,
                         &data) == Success &&
      data && actual == XA_WINDOW && format == 32 && count == 1) {
    // Xlib returns format 32 items as longs, even where a long has 64 bits, so the data must not
    // be read as uint32_t.
    const Window w = *reinterpret_cast<unsigned long*>(data);
    if (w != None) out = w;
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

// Starts from the window manager's active window, or from the input focus when that is not
// published, and climbs towards the root until a window has a class. When none is found the result
// keeps its defaults.
X11Window x11FocusedWindow() {
  static std::mutex mutex;
  static Display* display = nullptr;
  static bool tried = false;
  std::lock_guard lock(mutex);
  // One attempt per process: a failed open is remembered, and later calls return an empty result
  // at once.
  if (!tried) {
    tried = true;
    display = openDisplay();
  }
  X11Window out;
  if (!display) return out;
  Window w = None;
  if (auto active = activeWindow(display)) {
    w = *active;
  } else {
    int revert = 0;
    // The focus may sit on an inner child window without a class or title, which is why the loop
    // below climbs through the parents.
    XGetInputFocus(display, &w, &revert);
  }
  const Window root = DefaultRootWindow(display);
  // PointerRoot (1) and None: nobody in particular has the keyboard.
  while (w != None && w != PointerRoot && w != root) {
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, w, &hint)) {
      if (hint.res_class) out.wmClass = std::string(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      out.id = static_cast<std::uint32_t>(w);
      out.title = utf8Property(display, w, XInternAtom(display, "_NET_WM_NAME", False),
                               XInternAtom(display, "UTF8_STRING", False));
      if (!out.title) out.title = utf8Property(display, w, XA_WM_NAME, XA_STRING);
      break;
    }
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    // Fails when the window has gone in the meantime; the search then ends without a result.
    if (!XQueryTree(display, w, &rootReturn, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return out;
}

// ---------------------------------------------------------------------------

struct X11KeyPoster::State {
  // Jobs on the queue hold this state by shared pointer, so it outlives a poster destroyed while a
  // job is pending.
  SerialQueue queue{"murla.x11-keys"};
  Display* display = nullptr;  // used on the queue only
  bool opened = false;
  bool xtest = false;

  // On the queue.
  bool open() {
    if (!opened) {
      opened = true;
      display = openDisplay();
      int event = 0, error = 0, major = 0, minor = 0;
      xtest = display && x11ext::xtestQueryExtension(display, &event, &error, &major, &minor);
    }
    return xtest;
  }

  // The keymap is 256 bits, one per keycode: code 50 is bit 2 of byte 6. The modifier map has 8
  // rows of max_keypermod codes, where 0 marks an unused slot.
  bool modifiersHeld() {
    char keys[32];
    XQueryKeymap(display, keys);
    XModifierKeymap* map = XGetModifierMapping(display);
    bool held = false;
    for (int i = 0; map && i < 8 * map->max_keypermod && !held; ++i) {
      const KeyCode code = map->modifiermap[i];
      // Lock and Num Lock stay latched without being held: only keys that
      // are down count, and those keys are not down in that case.
      if (code && (keys[code / 8] & (1 << (code % 8)))) held = true;
    }
    if (map) XFreeModifiermap(map);
    return held;
  }

  // False when the name is no keysym or the layout has no key for it. Only the keycode is sent, so
  // "a" and "A" press the same key on a usual layout, and the chord must name Shift itself.
  bool press(const std::string& name, bool down) {
    const KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (!code) return false;
    return x11ext::xtestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  }
};

X11KeyPoster::X11KeyPoster() : state_(std::make_shared<State>()) {}
X11KeyPoster::~X11KeyPoster() = default;

X11KeyPoster& X11KeyPoster::shared() {
  static X11KeyPoster* poster = new X11KeyPoster();  // lives to the end of the process
  return *poster;
}

// Blocks the caller until the queue has run open(), which connects on first use.
bool X11KeyPoster::available() {
  auto state = state_;
  return state->queue.submit([state] { return state->open(); }).get();
}

// Waits up to `patience` for the user to release the modifiers, since held ones would combine with
// the chord. If they stay down, no key is sent and `done` gets false.
void X11KeyPoster::post(PostedChord chord, std::chrono::milliseconds patience, std::function<void(bool)> done) {
  auto state = state_;
  state->queue.async([state, chord = std::move(chord), patience, done = std::move(done)] {
    bool posted = false;
    if (state->open()) {
      const auto deadline = std::chrono::steady_clock::now() + patience;
      bool free = !state->modifiersHeld();
      while (!free && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        free = !state->modifiersHeld();
      }
      if (free) {
        posted = true;
        // press() stands left of && so that it runs even after an earlier failure; one failed
        // press makes `posted` false for good.
        for (const auto& m : chord.modifiers) posted = state->press(m, true) && posted;
        posted = state->press(chord.key, true) && posted;
        state->press(chord.key, false);
        // Releases run in reverse order and whatever the presses returned, so that no key is left
        // down.
        for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) state->press(*it, false);
        // Sends the buffered requests and waits until the server has processed them, before `done`
        // is posted.
        XSync(state->display, False);
      }
    }
    if (done) postMain([done, posted] { done(posted); });
  });
}

// ---------------------------------------------------------------------------

struct X11SelectionWatch::Filter : QAbstractNativeEventFilter {
  xcb_connection_t* connection = nullptr;
  xcb_atom_t selection = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  std::function<void()> onServed;
  // Posted calls hold this weakly: once the filter is destroyed the lock fails, and a call still
  // queued does nothing.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client with SendEvent; masking it lets those match
    // too.
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
    // A TARGETS request only asks which formats are on offer, so it does not count as the contents
    // being served.
    if (request->selection != selection || request->target == targets) return false;
    // Qt answers after this filter; the call comes after that answer.
    postMain([alive = std::weak_ptr<bool>(alive), served = onServed] {
      if (alive.lock() && served) served();
    });
    return false;
  }
};

namespace {
// Creates the atom when it does not exist yet, and blocks for the server's reply. The reply is
// allocated by xcb and freed here.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}
}  // namespace

// Without an xcb connection no filter is made, and active() reports false. The filter is filled in
// completely before it is installed.
X11SelectionWatch::X11SelectionWatch(const std::string& selection, std::function<void()> onServed) {
  xcb_connection_t* connection = qtXcbConnection();
  if (!connection) return;
  filter_ = std::make_unique<Filter>();
  filter_->connection = connection;
  filter_->selection = internAtom(filter_->connection, selection);
  filter_->targets = internAtom(filter_->connection, "TARGETS");
  filter_->onServed = std::move(onServed);
  QCoreApplication::instance()->installNativeEventFilter(filter_.get());
}

X11SelectionWatch::~X11SelectionWatch() {
  // The application object may already be gone when a watch is destroyed late in shutdown.
  if (filter_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
}

bool X11SelectionWatch::active() const { return filter_ != nullptr; }

// Nothing means there is no X connection to ask; false covers a failed request, a selection
// without owner and one owned by another client.
std::optional<bool> qtOwnsSelection(const std::string& selection) {
  xcb_connection_t* connection = qtXcbConnection();
  if (!connection) return std::nullopt;
  const xcb_atom_t atom = internAtom(connection, selection);
  if (atom == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr);
  if (!reply) return false;
  const xcb_window_t owner = reply->owner;
  std::free(reply);
  // Every id a connection creates carries that connection's resource base.
  const xcb_setup_t* setup = xcb_get_setup(connection);
  // For example, with base 0x04600000 and mask 0x001fffff, owner 0x04600007 masks to 0x04600000
  // and is ours.
  return owner != XCB_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

namespace {

// Waits for the notify of one property change on Qt's connection. Qt reads
// the event's time just after the filters have seen it, so `done` is posted
// rather than called from the filter.
struct TimeRefresh : QAbstractNativeEventFilter {
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_atom_t atom = XCB_ATOM_NONE;
  std::function<void(bool)> done;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !done) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if (notify->window != window || notify->atom != atom) return false;
    postMain([finish = std::move(done)] { finish(true); });
    // A moved-from function has no specified state; clearing it makes the filter ignore further
    // notifies until it is removed.
    done = nullptr;
    return false;
  }
};

}  // namespace

// Makes Qt see a fresh server timestamp by provoking a property notify. `done` gets true once that
// has arrived, or false when `patience` runs out first or there is no connection or atom. Call it
// on the main thread, as it may create a window.
void refreshQtServerTime(std::chrono::milliseconds patience, std::function<void(bool)> done) {
  xcb_connection_t* connection = qtXcbConnection();
  const xcb_atom_t atom = connection ? internAtom(connection, "_MURLA_TIME") : xcb_atom_t{XCB_ATOM_NONE};
  if (atom == XCB_ATOM_NONE) {
    postMain([done = std::move(done)] { done(false); });
    return;
  }
  // One small window, created and never shown, whose property changes only
  // serve to fetch the time.
  static QWindow* window = [] {
    auto* w = new QWindow;  // used until exit
    w->create();
    return w;
  }();
  // One filter per request; it leaves with whichever of the notify and the
  // patience comes first.
  auto refresh = std::make_shared<TimeRefresh>();
  refresh->window = static_cast<xcb_window_t>(window->winId());
  refresh->atom = atom;
  // Shared by all copies of `settle`, so that the notify and the timer together call `done` only
  // once.
  auto settled = std::make_shared<bool>(false);
  const auto settle = [refresh, settled, done = std::move(done)](bool refreshed) {
    if (*settled) return;
    *settled = true;
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(refresh.get());
    // The copy now running belongs to the posted call or the timer, so clearing this one breaks
    // the ownership cycle without destroying the running function.
    refresh->done = nullptr;  // it holds a copy of this call, and so the filter itself
    done(refreshed);
  };
  refresh->done = settle;
  QCoreApplication::instance()->installNativeEventFilter(refresh.get());
  // Appending zero bytes leaves the property as it was, yet the server still sends a notify with
  // its current time. The filter is installed beforehand so that it cannot miss it.
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, refresh->window, atom, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection);
  // The timer is not cancelled after a notify; its late call finds `settled` true and returns.
  postMainAfter(patience, [settle] { settle(false); });
}

}  // namespace murla::platform
