#!/usr/bin/env python3
"""Speak-selection's latency, measured from outside.

  speak_latency.py MURLA OWNER [rounds=7]

Each round, interleaved: the floor (espeak-ng writes the text's WAV, paplay
plays it) and the road (xdotool types the speak hot key, Alt+Super+S; the
service reads the PRIMARY selection that OWNER holds, cleans it, runs the
Kokoro script once, whose audio comes back to the service's player). Both
from the start of the action to the first sound in the null sink's
recording, with the road's split from the service's log: read (key to the
selection read), clean (read to synthesis start), synthesise (to the "play"
command's arrival) and start (to the first sound). Goal: the road's median
within 1.5 times the floor's. Run by bench/speak-latency.sh.
"""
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


def road_round():
    before = len(log_lines())
    t0 = time.time()
    subprocess.run(["xdotool", "key", "alt+super+s"], check=True)
    sound = first_sound_after(rec, t0)

    def at(msg, cls=None):
        for e in log_lines()[before:]:
            if e.get("msg") == msg and (cls is None or e.get("class") == cls) and \
                    (msg != "ipc message" or e.get("input", {}).get("cmd") == "play"):
                return log_time(e)
        return None

    read = wait_for(lambda: at("speak input read"), 10)
    synth = wait_for(lambda: at("speak synthesis started"), 10)
    play = wait_for(lambda: at("ipc message"), 10)
    send({"cmd": "clear", "proto": 1})
    if None in (sound, read, synth, play):
        print("round incomplete (sound %s, read %s, synthesis %s, play %s)" % (sound, read, synth, play), flush=True)
        return None
    return {"total": (sound - t0) * 1000, "read": (read - t0) * 1000, "clean": (synth - read) * 1000,
            "synthesise": (play - synth) * 1000, "start": (sound - play) * 1000}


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
        med = {k: statistics.median(r[k] for r in roads) for k in roads[0]}
        print("rounds: %d floor, %d road (300 characters, espeak-ng voice)" % (len(floors), len(roads)))
        print("  floor: espeak-ng alone, then paplay, to first sound  %8.0f ms median" % floor)
        print("  road: hot key to first sound                         %8.0f ms median" % med["total"])
        print("    read (key to the selection read)                   %8.0f ms median" % med["read"])
        print("    clean (to the synthesis start)                     %8.0f ms median" % med["clean"])
        print("    synthesise (script run to its play command)        %8.0f ms median" % med["synthesise"])
        print("    start (play command to first sound)                %8.0f ms median" % med["start"])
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
