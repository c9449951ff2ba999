#include "platform/qt_x11.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <X11/Xlib.h>  // last: its macros name plain words

namespace murla::platform {

namespace {
QNativeInterface::QX11Application* qtX11() {
  // Asked at every tick of the service (what dictation can hear): the
  // interface is looked up once for each application object.
  static std::mutex mutex;
  static QCoreApplication* askedOf = nullptr;
  static QNativeInterface::QX11Application* answer = nullptr;
  QCoreApplication* const instance = QCoreApplication::instance();
  std::lock_guard lock(mutex);
  if (!instance || askedOf != instance) {
    auto* app = qobject_cast<QGuiApplication*>(instance);
    answer = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    askedOf = instance;
  }
  return answer;
}
}  // namespace

xcb_connection_t* qtXcbConnection() {
  auto* x11 = qtX11();
  return x11 ? x11->connection() : nullptr;
}

Display* qtXDisplay() {
  auto* x11 = qtX11();
  return x11 ? x11->display() : nullptr;
}

namespace {

// Kept for the exit handler, which runs while statics are torn down.
std::function<void()>* displayLostHandler = nullptr;
xcb_connection_t* watchedConnection = nullptr;

bool connectionBroken(xcb_connection_t* c) {
  if (xcb_connection_has_error(c)) return true;
  // Another connection may have seen the server go first: one round trip
  // tells (a live server answers at once).
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return xcb_connection_has_error(c) != 0;
}

void atProcessExit() {
  static std::atomic<bool> ran{false};
  if (!displayLostHandler || !watchedConnection || ran.exchange(true)) return;
  if (!connectionBroken(watchedConnection)) return;
  (*displayLostHandler)();
}

}  // namespace

void onQtDisplayLost(std::function<void()> leave) {
  if (displayLostHandler) return;
  xcb_connection_t* connection = qtXcbConnection();
  if (!connection) return;
  watchedConnection = connection;
  displayLostHandler = new std::function<void()>(std::move(leave));  // never destroyed
  std::atexit(&atProcessExit);
}

std::uint32_t qtXcbAtom(const char* name) {
  xcb_connection_t* c = qtXcbConnection();
  if (!c) return XCB_ATOM_NONE;
  // Atoms live as long as the server: each is asked for once. A window's
  // first showing has its names asked ahead on another thread (xcb answers
  // any thread), so the round trip is not made under the lock.
  static std::mutex mutex;
  static std::unordered_map<std::string, xcb_atom_t> known;
  {
    std::lock_guard lock(mutex);
    if (const auto found = known.find(name); found != known.end()) return found->second;
  }
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  std::lock_guard lock(mutex);
  known.emplace(name, atom);
  return atom;
}

void requestWmState(unsigned long windowId, bool add, const char* first, const char* second) {
  xcb_connection_t* c = qtXcbConnection();
  const xcb_atom_t state = qtXcbAtom("_NET_WM_STATE");
  if (!c || windowId == 0 || state == XCB_ATOM_NONE) return;
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(windowId);
  event.type = state;
  event.data.data32[0] = add ? 1 : 0;
  event.data.data32[1] = qtXcbAtom(first);
  event.data.data32[2] = second ? qtXcbAtom(second) : std::uint32_t{XCB_ATOM_NONE};
  event.data.data32[3] = 1;  // from an application
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

void keepOutOfWindowLists(unsigned long windowId, bool mapped) {
  constexpr const char* kSkipTaskbar = "_NET_WM_STATE_SKIP_TASKBAR";
  constexpr const char* kSkipPager = "_NET_WM_STATE_SKIP_PAGER";
  if (mapped) {
    requestWmState(windowId, true, kSkipTaskbar, kSkipPager);
    return;
  }
  xcb_connection_t* c = qtXcbConnection();
  const xcb_atom_t state = qtXcbAtom("_NET_WM_STATE");
  if (!c || windowId == 0 || state == XCB_ATOM_NONE) return;
  const auto window = static_cast<xcb_window_t>(windowId);
  // Whatever the property already holds stays.
  std::vector<xcb_atom_t> atoms;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
  if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
    const auto* held = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    atoms.assign(held, held + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  for (const char* name : {kSkipTaskbar, kSkipPager}) {
    const xcb_atom_t skip = qtXcbAtom(name);
    if (skip != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), skip) == atoms.end()) atoms.push_back(skip);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(atoms.size()), atoms.data());
  xcb_flush(c);
}

bool qtDisplayIsXWayland() {
  Display* display = qtXDisplay();
  int opcode = 0, event = 0, error = 0;
  return display && XQueryExtension(display, "XWAYLAND", &opcode, &event, &error);
}

}  // namespace murla::platform
