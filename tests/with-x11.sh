#!/usr/bin/env bash
# with-x11.sh [--trayer] [--wm] [--wallpaper] [--no-xtest] [--screen WxH] -- COMMAND [ARGS ...]
# Runs COMMAND on a private X server: Xvfb on a display it picks itself
# (1440 × 900, or the size --screen gives), DISPLAY set and Qt's xcb
# platform chosen, XVFB_PID naming the server (for a test that takes it
# away); with --trayer a trayer system tray (an XEmbed tray host) runs on it
# first, with --wm the openbox window manager, with --wallpaper the root
# window is painted once, as a desktop's background is, and --no-xtest starts
# the server without the XTEST extension.
#
# A fresh Xvfb has never written its screen's memory: the first window that
# shows makes the server fault in the pages under it (several milliseconds
# on a virtual machine, all inside the showing client's round trip), a cost
# no drawn desktop has. The benchmarks that stand for a user's desktop ask
# for --wallpaper.
# Everything it started is ended by its pid. Exit status: COMMAND's; 77
# (skipped) when Xvfb (or trayer or openbox, when asked for) is not installed.
set -u
want_trayer=0
want_wm=0
want_wallpaper=0
server_args=()
screen=1440x900
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --trayer) want_trayer=1 ;;
    --wm) want_wm=1 ;;
    --wallpaper) want_wallpaper=1 ;;
    --no-xtest) server_args+=(-extension XTEST) ;;
    --screen)
      shift
      [[ "${1:-}" =~ ^[0-9]+x[0-9]+$ ]] || { echo "with-x11.sh: --screen takes WIDTHxHEIGHT" >&2; exit 2; }
      screen=$1 ;;
    *) echo "with-x11.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "${1:-}" = "--" ] && shift
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed (Debian package xvfb)" >&2; exit 77; }
if [ "$want_trayer" = 1 ]; then
  command -v trayer >/dev/null || { echo "SKIP: trayer is not installed (Debian package trayer)" >&2; exit 77; }
fi
if [ "$want_wm" = 1 ]; then
  command -v openbox >/dev/null || { echo "SKIP: openbox is not installed (Debian package openbox)" >&2; exit 77; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-x11.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server takes a free display number and writes it to fd 3,
# so parallel runs never race for one.
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset "${server_args[@]}" 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.05
done
display=$(tr -d '[:space:]' <"$work/display")
if [ -z "$display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XVFB_PID="${pids[0]}"

# One step on the server through Xlib, its status the answer: "tray",
# whether a system tray owns the tray selection of screen 0; "wm", whether a
# window manager names its check window on the root window (EWMH);
# "wallpaper", paint the root window once.
on_server() {
  python3 - "$DISPLAY" "$1" <<'PY' 2>/dev/null
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
d = x.XOpenDisplay(sys.argv[1].encode())
if not d:
    sys.exit(1)
if sys.argv[2] == "wallpaper":
    x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XSetWindowBackground(d, x.XDefaultRootWindow(d), 0x2b3a4a)
    x.XClearWindow(d, x.XDefaultRootWindow(d))
    x.XSync(d, 0)
    sys.exit(0)
if sys.argv[2] == "tray":
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    sys.exit(0 if x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)) else 1)
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
kind, fmt, n, left, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
x.XGetWindowProperty(d, x.XDefaultRootWindow(d), x.XInternAtom(d, b"_NET_SUPPORTING_WM_CHECK", 0), 0, 1, 0, 0,
                     ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(left), ctypes.byref(data))
sys.exit(0 if n.value == 1 else 1)
PY
}
wait_until_server_has() {
  for _ in $(seq 1 200); do
    on_server "$1" && return 0
    sleep 0.05
  done
}

if [ "$want_wallpaper" = 1 ]; then
  on_server wallpaper || { echo "FAIL: the root window could not be painted" >&2; exit 1; }
fi

if [ "$want_trayer" = 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 200 --height 28 >"$work/trayer.log" 2>&1 &
  pids+=($!)
  wait_until_server_has tray
fi

if [ "$want_wm" = 1 ]; then
  # A scratch HOME has no openbox settings: it reads the system's defaults.
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_until_server_has wm
fi

"$@"
