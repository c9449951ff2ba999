#pragma once
// The X11 connection Qt itself draws through, for the few places that must
// speak to the same server as Qt's windows (grabs, selections, window
// facts). Null off xcb (offscreen, Wayland) or before the application.

typedef struct xcb_connection_t xcb_connection_t;
typedef struct _XDisplay Display;

#include <functional>

namespace murla::platform {

xcb_connection_t* qtXcbConnection();
Display* qtXDisplay();
// Whether Qt's X server is XWayland (keys of native Wayland windows are
// never seen there). Main thread; false off xcb.
bool qtDisplayIsXWayland();

// Qt's X11 platform ends the process with exit(1) when its connection to the
// X server breaks (the server went away, the session ended). From the call
// on, that way out runs `leave` first, on the thread that was exiting; it is
// meant to end the process itself (a quit sequence) and is run at most once.
// An exit() while the connection still answers runs nothing. Once; no effect
// off xcb.
void onQtDisplayLost(std::function<void()> leave);

}  // namespace murla::platform
