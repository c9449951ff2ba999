#pragma once
// The X11 connection Qt itself draws through, for the few places that must
// speak to the same server as Qt's windows (grabs, selections, window
// facts). Null off xcb (offscreen, Wayland) or before the application.

typedef struct xcb_connection_t xcb_connection_t;
typedef struct _XDisplay Display;

namespace murla::platform {

xcb_connection_t* qtXcbConnection();
Display* qtXDisplay();
// Whether Qt's X server is XWayland (keys of native Wayland windows are
// never seen there). Main thread; false off xcb.
bool qtDisplayIsXWayland();

}  // namespace murla::platform
