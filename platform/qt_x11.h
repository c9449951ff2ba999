#pragma once
// The X11 connection Qt itself draws through, for the few places that must
// speak to the same server as Qt's windows (grabs, selections, window
// facts). Null off xcb (offscreen, Wayland) or before the application.

typedef struct xcb_connection_t xcb_connection_t;
typedef struct _XDisplay Display;

#include <cstdint>
#include <functional>

namespace murla::platform {

xcb_connection_t* qtXcbConnection();
Display* qtXDisplay();
// The atom of that name on Qt's connection (made if new); 0 off xcb. Any
// thread.
std::uint32_t qtXcbAtom(const char* name);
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

// Keeps one of our top-level windows out of the taskbar, the pager and the
// window switcher (_NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER): a floating
// tool window is reached through its own chord or the tray, never by
// cycling windows. Before a mapping the states join what the property holds
// (Qt merges its own into it at the mapping, and a window manager drops
// them when the window is withdrawn, so call it before every showing); on a
// mapped window the window manager is asked. No effect off xcb.
void keepOutOfWindowLists(unsigned long windowId, bool mapped);
// Asks the window manager to add (or remove) one or two _NET_WM_STATE
// states of a mapped window, as an application (EWMH). No effect off xcb.
void requestWmState(unsigned long windowId, bool add, const char* first, const char* second = nullptr);

}  // namespace murla::platform
