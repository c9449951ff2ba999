#include "platform/qt_x11.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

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

bool qtDisplayIsXWayland() {
  Display* display = qtXDisplay();
  int opcode = 0, event = 0, error = 0;
  return display && XQueryExtension(display, "XWAYLAND", &opcode, &event, &error);
}

}  // namespace murla::platform
