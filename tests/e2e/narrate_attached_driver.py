#!/usr/bin/env python3
"""Drives the running service for narrate-attached.sh and checks what it did.

narrate_attached_driver.py TRANSCRIPT SESSION_ID TTS_DIR LOG RECORDING WORK_DIR

The recording is raw s16le mono at 24 kHz from the null sink's monitor,
started before the service. Prints one line per check and the road's latency
(write() of the first assistant line to its first sound in the recording).
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

import service_probe
from service_probe import read_json, wait_for

transcript, session_id, tts, log_path, rec_path, work = sys.argv[1:7]
state_path = os.path.join(tts, "state.json")
np_path = os.path.join(tts, "now-playing.json")
sock_path = os.path.join(tts, "service.sock")
RATE = 24000
check = service_probe.Checks()  # the calling script ends the service and the recorder


def edit_state(change):
    obj = read_json(state_path) or {}
    change(obj)
    tmp = state_path + ".e2e.tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f)
    os.replace(tmp, state_path)


def append(record):
    line = (json.dumps(record, separators=(",", ":")) + "\n").encode()
    fd = os.open(transcript, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, line)  # one write per line, as an agent appends
    finally:
        os.close(fd)
    return time.time()


def assistant_text(uuid, text):
    return {"type": "assistant", "uuid": uuid, "timestamp": "2026-06-06T10:00:00.000Z",
            "message": {"id": "m-" + uuid, "role": "assistant", "content": [{"type": "text", "text": text}]}}


def assistant_parts(uuid, parts):
    return {"type": "assistant", "uuid": uuid, "timestamp": "2026-06-06T10:00:00.000Z",
            "message": {"id": "m-" + uuid, "role": "assistant", "content": parts}}


def send(command):
    command = dict(command, proto=1)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.sendall((json.dumps(command) + "\n").encode())
    s.close()


def mpris(method):
    return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.murla",
                           "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player." + method],
                          capture_output=True, text=True, timeout=10).returncode == 0


# ---------------------------------------------------------------- the snapshot, sampled

samples = []  # (wall time, state, messageId, cursor kind, cursor messageIndex)
stop_sampling = threading.Event()


def sampler():
    while not stop_sampling.is_set():
        doc = read_json(np_path)
        if isinstance(doc, dict):
            cursor = doc.get("cursor") or {}
            samples.append((time.time(), doc.get("state"), doc.get("messageId"), cursor.get("kind"),
                            cursor.get("messageIndex")))
        time.sleep(0.03)


def latest():
    return samples[-1] if samples else (0, None, None, None, None)


def recording_start():
    return service_probe.recording_start(rec_path)


def voiced_seconds(t0, t1, threshold=300):
    return service_probe.voiced_seconds(rec_path, t0, t1, threshold)


def first_sound_after(t0, limit=30.0, threshold=300):
    end = time.time() + limit
    win = RATE // 100
    while time.time() < end:
        with open(rec_path, "rb") as f:
            data = f.read()
        start = recording_start()
        i = max(0, int((t0 - start) * RATE))
        n = len(data) // 2
        while i + win <= n:
            chunk = memoryview(data)[2 * i:2 * (i + win)].cast("h")
            if max(abs(min(chunk)), abs(max(chunk))) > threshold:
                return start + i / RATE
            i += win
        time.sleep(0.05)
    return None


threading.Thread(target=sampler, daemon=True).start()

# ---------------------------------------------------------------- attach

def attached():
    obj = read_json(state_path) or {}
    return any(isinstance(e, dict) and e.get("id") == session_id for e in obj.get("sessions") or [])


check("the sole fresh discovered session is attached by itself", wait_for(attached, 60) is not None)
check("its tailer follows the transcript",
      wait_for(lambda: service_probe.tailer_follows(log_path, session_id), 60) is not None)

# ---------------------------------------------------------------- narration

A1 = "The build is green again. I fixed the missing include in the parser."
A2 = "Next I will run the whole test suite and report what fails."
t_a1 = append(assistant_parts("th-1", [{"type": "thinking", "thinking": "Let me think about the include order."}]))
t_a1 = append(assistant_text("a-1", A1))
first = first_sound_after(t_a1)
time.sleep(0.2)
append(assistant_parts("tool-1", [{"type": "tool_use", "id": "toolu_1", "name": "Bash",
                                   "input": {"command": "make test"}}]))
append({"type": "user", "uuid": "tr-1", "message": {"role": "user", "content": [
    {"type": "tool_result", "tool_use_id": "toolu_1", "content": "all tests passed"}]}})
append({"type": "user", "uuid": "u-1", "message": {"role": "user", "content": "Thanks, carry on."}})
append(assistant_text("a-2", A2))


def played_ids():
    ids = []
    for _, state, mid, _, _ in samples:
        if state in ("playing", "paused") and mid and (not ids or ids[-1] != mid):
            ids.append(mid)
    return ids


done = wait_for(lambda: "a-2" in played_ids() and latest()[1] == "idle", 60)
check("both assistant texts played, then idle", done is not None, "seen " + repr(played_ids()))
check("each assistant text heard once, in order; tool calls, thinking and the user turn not spoken",
      played_ids() == ["a-1", "a-2"], repr(played_ids()))
if first is not None:
    print("latency write-to-first-sound ms %.0f" % ((first - t_a1) * 1000), flush=True)
check("the first assistant text reached the sound server", first is not None)
t_end = time.time()
heard = voiced_seconds(t_a1, t_end)
check("the recording holds the narration (%.1f s of sound)" % heard, heard >= 2.0, "%.1f s" % heard)
time.sleep(1.0)
check("nothing is heard once idle", voiced_seconds(t_end + 0.3, time.time()) == 0.0)

# ---------------------------------------------------------------- pause and play over MPRIS

A3 = ("Here is a longer summary so there is time to pause it. The parser now reads every line once, "
      "the cache is rebuilt only when a file changes, and the tests cover empty files, huge files and "
      "files that end in the middle of a line. Nothing else changed in this round of work.")
append(assistant_text("a-3", A3))
check("a third message plays", wait_for(lambda: latest()[2] == "a-3" and latest()[1] == "playing", 60) is not None)
time.sleep(0.8)
check("MPRIS Pause is accepted", mpris("Pause"))
paused = wait_for(lambda: latest()[1] == "paused", 60)
check("now-playing.json says paused", paused is not None, repr(latest()))
check("the state file records the pause", (read_json(state_path) or {}).get("paused") is True)
t_p = time.time()
time.sleep(1.2)
check("nothing is heard while paused", voiced_seconds(t_p + 0.3, time.time()) == 0.0,
      "%.2f s" % voiced_seconds(t_p + 0.3, time.time()))
check("MPRIS Play is accepted", mpris("Play"))
check("now-playing.json says playing again", wait_for(lambda: latest()[1] == "playing", 60) is not None)

# ---------------------------------------------------------------- mute through the state file

t_edit = time.time()
edit_state(lambda o: o.update(muted=True))


def silent_second_since(t0):
    """Whether the last second recorded, all of it after `t0`, is silent (the
    recording's end is the time its file was last written)."""
    end = os.stat(rec_path).st_mtime
    return end - 1.0 >= t0 and voiced_seconds(end - 1.0, end) == 0.0


# A state tick applies it, however late on a loaded machine: the sound stops
# for longer than any pause in the speech.
check("muted: the sound stops", wait_for(lambda: silent_second_since(t_edit), 60) is not None)
t_m = time.time()
time.sleep(1.0)
still = latest()[1] == "playing"
check("muted: nothing heard while the message plays on", voiced_seconds(t_m, time.time()) == 0.0 and still,
      "state %s, %.2f s heard" % (latest()[1], voiced_seconds(t_m, time.time())))
t_u = time.time()
edit_state(lambda o: o.update(muted=False))
# Sound comes back once a state tick has applied the change (or the message
# ended meanwhile).
check("unmuted: heard again",
      wait_for(lambda: latest()[1] != "playing" or voiced_seconds(t_u, time.time()) > 0.2, 60) is not None)

# ---------------------------------------------------------------- the control socket

send({"cmd": "scrub", "index": 1})
back = wait_for(lambda: latest()[3] == "history" and latest()[4] == 1, 60)
check("scrub over the socket steps one message back", back is not None, repr(latest()))
check("the message stepped back to plays", wait_for(lambda: latest()[2] == "a-2" and latest()[1] == "playing", 60)
      is not None, repr(latest()))
send({"cmd": "clear"})
check("clear over the socket stops playback", wait_for(lambda: latest()[1] == "idle", 60) is not None, repr(latest()))

stop_sampling.set()
check.finish()
