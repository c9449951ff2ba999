/*
 * Asks the X server about one window over Qt's own connection and fills a small struct with the
 * answers. A property reader hands each 32-bit item to a callback, which sets a flag on a match.
 * What cannot be read leaves its flag false.
 */
#include "platform/x11_window_facts.h"

#include "platform/dispatch.h"
#include "platform/qt_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murla::platform {

namespace {

// The property's 32-bit items, or none.
template <typename F>
void forEachItem(Display* display, Window window, const char* name, Atom type, F&& each) {
  // With only-if-exists set, None means that no client has interned the name, so no window can
  // carry the property.
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actualType, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return;
  }
  if (format == 32) {
    // Xlib hands over format 32 items as longs, whatever the size of a long.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) each(items[i]);
  }
  XFree(data);
}

}  // namespace

X11WindowFacts x11WindowFacts(unsigned long windowId) {
  MURLA_ASSERT_MAIN_THREAD();  // Qt's display connection
  X11WindowFacts facts;
  Display* display = qtXDisplay();
  if (!display || windowId == 0) return facts;
  facts.available = true;
  // Requests still buffered on this connection, such as a map just asked for, reach the server
  // before the questions do.
  XSync(display, False);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, windowId, &attributes)) facts.viewable = attributes.map_state == IsViewable;
  const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", True);
  forEachItem(display, windowId, "_NET_WM_STATE", XA_ATOM, [&](unsigned long atom) {
    if (sticky != None && atom == sticky) facts.sticky = true;
  });
  forEachItem(display, windowId, "_NET_WM_DESKTOP", XA_CARDINAL, [&](unsigned long desktop) {
    if ((desktop & 0xFFFFFFFFul) == 0xFFFFFFFFul) facts.onAllDesktops = true;
  });
  return facts;
}

}  // namespace murla::platform
