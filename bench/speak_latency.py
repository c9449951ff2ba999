#!/usr/bin/env python3
"""Speak-selection's latency, measured from outside.

  speak_latency.py MURLA OWNER [rounds=7]

Each round, interleaved: the floor (espeak-ng writes the text's WAV, paplay
plays it) and the road (the speak hot key, Alt+Super+S, typed through XTest; the
service reads the PRIMARY selection that OWNER holds, cleans it, has it
spoken, through the warm Kokoro worker or a run of the script, and plays
the recording). Both from the start of the action to the first sound in the
null sink's recording, with the road's split from the service's log: read
(key to the selection read), clean (read to synthesis start), synthesise
(to the recording handed to the player: "speak audio ready", or the "play"
command of a script that plays through the service) and start (to the first
sound). Which synthesiser served each round is counted from the log. Goal:
the road's median within 1.5 times the floor's. The load of the machine is
printed before and after. Run by bench/speak-latency.sh.
"""
import ctypes
import json
import os
import socket
import statistics
import subprocess
import sys
import time

from road_tools import first_sound_after, log_time, read_log, wait_for

murla, owner = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
home = os.environ["HOME"]
tts = os.path.join(home, ".claude", "tts")
sock = os.path.join(tts, "service.sock")
log_path = os.path.join(os.environ["XDG_STATE_HOME"], "Murla", "murla.ndjson")
rec = os.environ["SPEAK_RECORDING"]
TEXT = ("Speak selection reads what you marked in another window. This paragraph is three hundred "
        "characters long, so that the measured time covers reading the selection, cleaning it, running "
        "the speech script once and starting the output, the same road a person takes with a shortcut.")[:300]


def log_lines():
    return read_log(log_path)


def silence(seconds=0.4):
    time.sleep(seconds)


def send(command):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock)
    s.sendall((json.dumps(command) + "\n").encode())
    s.close()


def floor_round(work):
    text_file = os.path.join(work, "text.txt")
    wav = os.path.join(work, "floor.wav")
    t0 = time.time()
    subprocess.run(["espeak-ng", "-w", wav, "-f", text_file], check=True)
    player = subprocess.Popen(["paplay", wav])
    sound = first_sound_after(rec, t0)
    player.kill()
    player.wait()
    return None if sound is None else (sound - t0) * 1000


class HotKey:
    """Alt+Super+S typed through XTest on a connection of the benchmark's
    own, so that the time is taken as the key goes down rather than before
    a helper program starts; xdotool where libXtst cannot be loaded."""

    def __init__(self):
        self.display = None
        try:
            x11 = ctypes.CDLL("libX11.so.6")
            self.xtst = ctypes.CDLL("libXtst.so.6")
        except OSError:
            return
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        self.codes = [x11.XKeysymToKeycode(self.display, x11.XStringToKeysym(k)) for k in (b"Alt_L", b"Super_L", b"s")]

    def _key(self, code, down):
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)

    def press(self):
        """Types the chord; the time its last key went down."""
        if not self.display:
            t0 = time.time()
            subprocess.run(["xdotool", "key", "alt+super+s"], check=True)
            return t0
        alt, sup, s = self.codes
        self._key(alt, True)
        self._key(sup, True)
        self.x11.XFlush(self.display)
        t0 = time.time()
        self._key(s, True)
        self.x11.XFlush(self.display)
        self._key(s, False)
        self._key(sup, False)
        self._key(alt, False)
        self.x11.XFlush(self.display)
        return t0


hotkey = None


def road_round():
    before = len(log_lines())
    t0 = hotkey.press()
    sound = first_sound_after(rec, t0)

    def entry(accept):
        for e in log_lines()[before:]:
            if accept(e):
                return e
        return None

    def at(msg):
        e = entry(lambda e: e.get("msg") == msg)
        return log_time(e) if e else None

    def handed():
        # The recording reaches the player: from the service's own synthesis,
        # or as the "play" command of a script that plays through the service.
        e = entry(lambda e: e.get("msg") == "speak audio ready" or
                  (e.get("msg") == "ipc message" and e.get("input", {}).get("cmd") == "play"))
        if not e:
            return None
        return log_time(e), e.get("result", {}).get("by", "script run, played through the socket")

    read = wait_for(lambda: at("speak input read"), 10)
    synth = wait_for(lambda: at("speak synthesis started"), 10)
    ready = wait_for(handed, 10)
    send({"cmd": "clear", "proto": 1})
    if None in (sound, read, synth, ready):
        print("round incomplete (sound %s, read %s, synthesis %s, recording %s)" % (sound, read, synth, ready),
              flush=True)
        return None
    play, by = ready
    return {"total": (sound - t0) * 1000, "read": (read - t0) * 1000, "clean": (synth - read) * 1000,
            "synthesise": (play - synth) * 1000, "start": (sound - play) * 1000, "by": by}


load_before = "%.1f %.1f %.1f" % os.getloadavg()


def main():
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "speak-latency")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "text.txt"), "w") as f:
        f.write(TEXT)
    os.makedirs(tts, exist_ok=True)
    with open(os.path.join(tts, "state.json"), "w") as f:
        json.dump({"speed": 1.0}, f)
    service = subprocess.Popen([murla, "--service", "--socket", sock], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    holder = subprocess.Popen([owner, "primary", "UTF8_STRING=" + os.path.join(work, "text.txt")],
                              stdout=subprocess.PIPE)
    try:
        if not wait_for(lambda: os.path.exists(sock), 10) or holder.stdout.readline().strip() != b"ready":
            print("the service or the selection owner did not start")
            return False
        wait_for(lambda: any(e.get("msg") == "kokoro worker ready" for e in log_lines()), 30)
        global hotkey
        hotkey = HotKey()
        print("hot key typed %s" % ("through XTest in this process" if hotkey.display else "by xdotool"))
        time.sleep(1.0)
        floors, roads = [], []
        # One round of each first, unmeasured: caches warm for both alike.
        floor_round(work)
        silence()
        road_round()
        silence()
        for _ in range(rounds):
            f = floor_round(work)
            if f is not None:
                floors.append(f)
            silence()
            r = road_round()
            if r is not None:
                roads.append(r)
            silence()
        if not floors or not roads:
            print("no complete round")
            return False
        floor = statistics.median(floors)
        med = {k: statistics.median(r[k] for r in roads) for k in roads[0] if k != "by"}
        served = {}
        for r in roads:
            served[r["by"]] = served.get(r["by"], 0) + 1
        print("rounds: %d floor, %d road (300 characters, espeak-ng voice); %d cores, load %s before, %s after" %
              (len(floors), len(roads), os.cpu_count(), load_before, "%.1f %.1f %.1f" % os.getloadavg()))
        print("  spoken by: %s" % ", ".join("%s %d" % kv for kv in sorted(served.items())))
        print("  floor: espeak-ng alone, then paplay, to first sound  %8.0f ms median (%.0f-%.0f)" %
              (floor, min(floors), max(floors)))
        print("  road: hot key to first sound                         %8.0f ms median (%.0f-%.0f)" %
              (med["total"], min(r["total"] for r in roads), max(r["total"] for r in roads)))
        print("    read (key to the selection read)                   %8.0f ms median" % med["read"])
        print("    clean (to the synthesis start)                     %8.0f ms median" % med["clean"])
        print("    synthesise (to the recording handed to the player) %8.0f ms median" % med["synthesise"])
        print("    start (recording to first sound)                   %8.0f ms median" % med["start"])
        ratio = med["total"] / floor
        ok = ratio <= 1.5
        print("  road / floor                                         %8.2f     goal <= 1.5  %s" %
              (ratio, "ok" if ok else "MISSED"), flush=True)
        return ok
    finally:
        holder.kill()
        service.terminate()
        service.wait(10)


sys.exit(0 if main() else 1)
