#include "platform/qt_x11.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

namespace murla::platform {

namespace {
QNativeInterface::QX11Application* qtX11() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  return app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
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

bool qtDisplayIsXWayland() {
  Display* display = qtXDisplay();
  int opcode = 0, event = 0, error = 0;
  return display && XQueryExtension(display, "XWAYLAND", &opcode, &event, &error);
}

}  // namespace murla::platform
