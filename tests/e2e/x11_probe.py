"""What the X server and its window manager say about the windows on the
display of $DISPLAY, read with libX11 through ctypes (no Python X library is
packaged): the managed windows bottom to top, their titles, pids, states and
frames, icons and classes, and a plain window of another program to hand
the focus to.
"""
import ctypes
import ctypes.util
import os

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XGetAtomName.restype = ctypes.c_void_p
_x.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                  ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x.XCreateSimpleWindow.restype = ctypes.c_ulong
_x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
_x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong)]
_x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint),
                            ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                            ctypes.POINTER(ctypes.c_uint)]


# A window can go between listing it and asking about it: Xlib's default
# handler would end the process on that error; it reads as "nothing" instead.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
_x.XSetErrorHandler.restype = ctypes.c_void_p
_x.XSetErrorHandler.argtypes = [ctypes.c_void_p]


class Display:
    def __init__(self):
        _x.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))
        self.d = _x.XOpenDisplay(os.environ["DISPLAY"].encode())
        if not self.d:
            raise RuntimeError("cannot open display " + os.environ["DISPLAY"])
        self.root = _x.XDefaultRootWindow(self.d)
        self.own = []

    def close(self):
        for w in self.own:
            _x.XDestroyWindow(self.d, w)
        _x.XSync(self.d, 0)
        _x.XCloseDisplay(self.d)

    def atom(self, name):
        return _x.XInternAtom(self.d, name.encode(), 0)

    def atom_name(self, atom):
        p = _x.XGetAtomName(self.d, atom)
        if not p:
            return ""
        name = ctypes.string_at(p).decode()
        _x.XFree(p)
        return name

    def _property(self, window, name, kind=0):
        """(format, raw bytes) of the property, or (0, b"") when absent."""
        actual, fmt, n, left, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                      ctypes.c_void_p())
        status = _x.XGetWindowProperty(self.d, window, self.atom(name), 0, 1 << 20, 0, kind, ctypes.byref(actual),
                                       ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(left), ctypes.byref(data))
        if status != 0 or not data.value:
            return 0, b""
        # Format 32 items are C longs in Xlib's buffers.
        size = {8: 1, 16: 2, 32: ctypes.sizeof(ctypes.c_long)}.get(fmt.value, 1) * n.value
        raw = ctypes.string_at(data.value, size)
        _x.XFree(data)
        return fmt.value, raw

    def _longs(self, window, name):
        fmt, raw = self._property(window, name)
        if fmt != 32:
            return []
        n = len(raw) // ctypes.sizeof(ctypes.c_ulong)
        return list((ctypes.c_ulong * n).from_buffer_copy(raw))

    def stacking(self):
        """The managed windows, bottom to top."""
        return self._longs(self.root, "_NET_CLIENT_LIST_STACKING")

    def active(self):
        got = self._longs(self.root, "_NET_ACTIVE_WINDOW")
        return got[0] if got else 0

    def title(self, window):
        fmt, raw = self._property(window, "_NET_WM_NAME")
        if fmt == 8:
            return raw.decode("utf-8", "replace")
        fmt, raw = self._property(window, "WM_NAME")
        return raw.decode("latin-1") if fmt == 8 else ""

    def pid(self, window):
        got = self._longs(window, "_NET_WM_PID")
        return got[0] if got else 0

    def icons(self, window):
        """The images of the window's _NET_WM_ICON: (width, height, ARGB
        pixels row by row) each; [] without one."""
        values, icons = self._longs(window, "_NET_WM_ICON"), []
        while len(values) >= 2:
            width, height = values[0], values[1]
            if width == 0 or height == 0 or len(values) < 2 + width * height:
                break
            icons.append((width, height, [v & 0xFFFFFFFF for v in values[2:2 + width * height]]))
            values = values[2 + width * height:]
        return icons

    def wm_class(self, window):
        """The (instance, class) pair of WM_CLASS."""
        fmt, raw = self._property(window, "WM_CLASS")
        parts = raw.decode("latin-1").split("\0") if fmt == 8 else []
        return tuple(parts[:2]) if len(parts) >= 2 else ()

    def states(self, window):
        return [self.atom_name(a) for a in self._longs(window, "_NET_WM_STATE")]

    def frame(self, window):
        """(x, y, width, height) of the window's content on the screen."""
        root, x, y, w, h, border, depth = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint(),
                                           ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint())
        if not _x.XGetGeometry(self.d, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y), ctypes.byref(w),
                               ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
            return None
        sx, sy, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        _x.XTranslateCoordinates(self.d, window, self.root, 0, 0, ctypes.byref(sx), ctypes.byref(sy),
                                 ctypes.byref(child))
        return sx.value, sy.value, w.value, h.value

    def windows_of(self, pid):
        """The managed windows of a process, bottom to top."""
        return [w for w in self.stacking() if self.pid(w) == pid]

    def foreign_window(self, name, x, y, width, height):
        """A plain window of another program (this client), mapped; its id."""
        w = _x.XCreateSimpleWindow(self.d, self.root, x, y, width, height, 0, 0, 0xFFFFFF)
        _x.XStoreName(self.d, w, name.encode())
        _x.XMapWindow(self.d, w)
        _x.XSync(self.d, 0)
        self.own.append(w)
        return w
