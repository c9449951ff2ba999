#!/usr/bin/env python3
"""Drives our-windows.sh: the service's first start on an X server with a
window manager, captions on, as a new user meets it.

our_windows_driver.py MURLA WORK

HOME and the XDG folders name the scratch home, DISPLAY the X server (with
openbox on it). Checks, from outside the service, what the window manager
holds: every window of the service names Murla in its title and carries
Murla's icon (_NET_WM_ICON) with the desktop entry's class; the welcome
window, and the settings window opened with `murla --settings`, each come in
front of the caption window, which steps back only while one of them has
the focus and is above another program's window again once that one has
it; Done closes the welcome window, after which the user's defaults hold the
speak-selection key's default and no dictation key.
"""
import json
import os
import subprocess
import sys

from service_probe import Checks, ScratchService, wait_for
from x11_probe import Display

svc = ScratchService(sys.argv[1], sys.argv[2])
x = Display()


def clean_up():
    svc.end()
    x.close()


check = Checks(cleanup=clean_up)
os.makedirs(svc.tts, exist_ok=True)
with open(svc.state, "w") as f:
    json.dump({"captions": True}, f)
os.environ["TTS_DISABLE_CTL"] = "1"  # no voice is needed here
defaults_path = os.path.join(os.environ["XDG_CONFIG_HOME"], "Murla/defaults.json")


def stored():
    try:
        with open(defaults_path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def titled(pid, test):
    for w in x.windows_of(pid):
        if test(x.title(w)):
            return w
    return None


def above(upper, lower):
    order = x.stacking()
    return upper in order and lower in order and order.index(upper) > order.index(lower)


def kept_above(w):
    return "_NET_WM_STATE_ABOVE" in x.states(w)


def activate(w):
    subprocess.run(["xdotool", "windowactivate", "--sync", str(w)], capture_output=True, timeout=20)


def icon_problem(w):
    """Why the window's icon is not Murla's (packaging/icons/murla.svg), or
    None: its largest image has clear corners, the accent at the top, the
    white speech bubble and one of its dark bars where the picture has them."""
    icons = x.icons(w)
    if not icons:
        return "no _NET_WM_ICON"
    size, _, pixels = max(icons)
    if size < 16:
        return "only a %dx%d image" % (size, size)

    def at(fx, fy):  # a point of the 64-unit picture, as (a, r, g, b)
        v = pixels[int(fy * size / 64) * size + int(fx * size / 64)]
        return v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255

    corner, accent, bubble, bar = at(0.5, 0.5), at(32, 9), at(32, 40), at(29, 29)
    if corner[0] > 40:
        return "an opaque corner %r" % (corner,)
    if not (accent[0] > 200 and accent[1] > 200 and accent[1] - accent[3] > 80):
        return "no accent at the top: %r" % (accent,)
    if min(bubble) < 220:
        return "no white bubble: %r" % (bubble,)
    if not (bar[0] > 200 and max(bar[1:]) < 90):
        return "no dark bar: %r" % (bar,)
    return None


def check_icons(when):
    """Every window the service has mapped shows Murla's icon and the
    desktop entry's class (murla.desktop)."""
    windows = x.windows_of(pid)
    problems = {x.title(w): icon_problem(w) for w in windows}
    check("%s: every window of the service carries Murla's icon" % when,
          windows and not any(problems.values()), repr(problems))
    classes = {x.title(w): x.wm_class(w) for w in windows}
    check("%s: and the class of murla.desktop" % when,
          all(c == ("murla", "murla") for c in classes.values()), repr(classes))


service = svc.start()
pid = service.pid
caption = wait_for(lambda: titled(pid, lambda t: t.startswith("Murla . Narration")), 60)
welcome = wait_for(lambda: titled(pid, lambda t: t == "Murla"), 60)
check("the caption window is shown", caption is not None)
check("the welcome window comes up, titled Murla", welcome is not None,
      repr([x.title(w) for w in x.windows_of(pid)]))

# As the README says: the speak-selection key's default is written at the
# first start, the dictation key only once the user chooses one.
first = wait_for(lambda: "tts.speak.hotkey.v1" in (stored() or {}) and stored(), 20) or stored() or {}
check("the first start stores the speak-selection key's default", "tts.speak.hotkey.v1" in first, repr(sorted(first)))
check("and no dictation key", "tts.dictation.hotkey.v1" not in first, repr(sorted(first)))

check_icons("the first start's windows")

check("the welcome window is in front of the caption window",
      wait_for(lambda: above(welcome, caption) and not kept_above(caption), 20) is not None,
      "stacking %s, caption states %s" % (x.stacking(), x.states(caption)))

subprocess.run([svc.murla, "--settings"], capture_output=True, timeout=30)
settings = wait_for(lambda: titled(pid, lambda t: t.startswith("Settings")), 30)
check("murla --settings opens the settings window", settings is not None)
if settings:
    check("its title names Murla", x.title(settings) == "Settings \u2014 Murla", x.title(settings))
    check("the settings window is in front of the caption window",
          wait_for(lambda: above(settings, caption) and not kept_above(caption), 20) is not None,
          "stacking %s" % x.stacking())

check_icons("with the settings window")

titles = [x.title(w) for w in x.windows_of(pid)]
check("every window of the service names Murla", all("Murla" in t for t in titles) and "murla" not in titles,
      repr(titles))

# Another program takes the focus: the caption window is above it again.
other = x.foreign_window("another program", 100, 100, 1200, 700)
activate(other)
check("with another program in front, the caption window is above it",
      wait_for(lambda: x.active() == other and kept_above(caption) and above(caption, other), 20) is not None,
      "active %s, stacking %s, caption states %s" % (x.active(), x.stacking(), x.states(caption)))

# Back to the welcome window: in front again. It keeps the keyboard on its
# hear button (where Return would play the sample); Tab takes it to the
# voice picker, and Return where no button has the focus is Done.
activate(welcome)
check("the welcome window comes back in front of the caption window",
      wait_for(lambda: above(welcome, caption) and not kept_above(caption), 20) is not None,
      "stacking %s" % x.stacking())
subprocess.run(["xdotool", "key", "Tab", "Return"], capture_output=True, timeout=20)
check("Done closes the welcome window", wait_for(lambda: welcome not in x.windows_of(pid), 20) is not None)

# The search panel, as the desktop entry's "Search Sessions" opens it.
before = set(x.windows_of(pid))
subprocess.run([svc.murla], capture_output=True, timeout=30)
check("murla opens the search panel", wait_for(lambda: set(x.windows_of(pid)) - before, 30) is not None,
      repr([x.title(w) for w in x.windows_of(pid)]))
check_icons("with the search panel")

defaults = wait_for(lambda: "murla.firstRun.welcomeShown.v1" in (stored() or {}) and stored(), 20) or stored() or {}
check("Done is remembered", "murla.firstRun.welcomeShown.v1" in defaults, repr(sorted(defaults)))
speak = defaults.get("tts.speak.hotkey.v1")
check("the speak-selection key's default is stored", speak is not None, repr(sorted(defaults)))
if speak is not None:
    # The stored form keeps the key code and modifier mask of S with Alt and Super.
    check("it is Alt+Super+S", '"keyCode":1' in speak.replace(" ", "") and "2304" in speak, speak)
check("no dictation key is stored", "tts.dictation.hotkey.v1" not in defaults, repr(sorted(defaults)))

check("the service ends with status 0", svc.stop(service) == 0)
check.finish()
