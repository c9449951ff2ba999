#!/usr/bin/env python3
"""How long the running service's main queue keeps a control-socket line
waiting at the first sound of an attach, beside an idle stretch, measured
from outside.

  tests/scratch-env -- bench/with-pulse.sh -- bench/with-session-bus.sh -- \
    python3 bench/first_sound_pings.py MURLA [transcript-MB=40] [reply-MB=10] [rounds=3]

A Claude Code session is written whose transcript of the given size ends in
one long reply, old enough that the service does not take it by itself. A
fresh service starts (in the scratch home, playing into the private
PulseAudio, its player on the private session bus); a line goes to its
socket every 5 ms, each with a request id of its own. The socket answers
nothing, but the service logs each line as its main queue takes it: the
wait is the log line's time less the time the line was sent. First 3 s idle,
then {"cmd":"attach"} for the session, until 1 s after "playback started".

Printed per round: the longest wait while idle and from the attach to the
first sound. The goal (within 16 ms of the idle stretch's longest) is the
same as the in-process attach benchmark's; a busy machine moves both.
"""
import json
import os
import subprocess
import sys
import time

from road_tools import (Pinger, accepting, load_line, log_time, longest_ping_wait, read_log, send_command,
                        service_paths, stop_service, wait_for)

murla = sys.argv[1]
transcript_mb = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
reply_mb = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
home, state_path, sock_path, log_path = service_paths()
SID = "f1257000-0000-0000-0000-000000000059"
CWD = "/work/first-sound"
GOAL_MS = 16.0
IDLE_S = 3.0


def record(kind, uuid, text):
    role = "user" if kind == "user" else "assistant"
    return {"type": kind, "uuid": uuid, "sessionId": SID, "cwd": CWD, "timestamp": "2026-06-06T10:00:00.000Z",
            "message": {"id": "m-" + uuid, "role": role, "content": [{"type": "text", "text": text}]}}


def write_transcript():
    folder = os.path.join(home, ".claude", "projects", "-work-first-sound")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, SID + ".jsonl")
    words = "the queue reads each record once and keeps only what the next step needs ".split()
    sentence = " ".join(words).capitalize().strip() + ". "
    reply = sentence * int(reply_mb * 1024 * 1024 / len(sentence))
    filler = " ".join(words) * 40
    with open(path, "w") as f:
        f.write(json.dumps(record("user", "u-0", "Start.")) + "\n")
        n = 0
        while f.tell() < (transcript_mb - reply_mb) * 1024 * 1024:
            f.write(json.dumps(record("assistant", "a-%d" % n, filler)) + "\n")
            n += 1
        f.write(json.dumps(record("assistant", "last", reply)) + "\n")
    day_ago = time.time() - 86400
    os.utime(path, (day_ago, day_ago))
    return path


def main():
    print("== pings at the first sound of an attach: %.0f MB transcript ending in a %.0f MB reply (%s)" % (
        transcript_mb, reply_mb, load_line()))
    transcript = write_transcript()
    ok_rounds = 0
    for r in range(rounds):
        result = one_round(transcript)
        if result is None:
            print("  round %d: the reply was never played" % (r + 1))
            continue
        idle, first, until = result
        ok = first <= idle + GOAL_MS
        ok_rounds += ok
        print("  round %d: longest wait idle %6.1f ms, attach to first sound (%.1f s) %6.1f ms  goal: within %g ms "
              "of idle  %s" % (r + 1, idle, until, first, GOAL_MS, "ok" if ok else "MISSED"), flush=True)
    return ok_rounds == rounds


def one_round(transcript):
    for p in (state_path, log_path):
        try:
            os.unlink(p)
        except OSError:
            pass
    os.makedirs(os.path.dirname(state_path), exist_ok=True)
    proc = subprocess.Popen([murla, "--service", "--socket", sock_path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    pinger = None
    try:
        if not wait_for(lambda: accepting(sock_path), 60):
            return None
        time.sleep(2.0)  # the start's own work done
        pinger = Pinger(sock_path)
        t_idle = time.time()
        time.sleep(IDLE_S)
        t_attach = time.time()
        send_command(sock_path, {"cmd": "attach", "id": SID, "transcript": transcript, "source": "claude-code", "cwd": CWD})
        if not wait_for(lambda: any(e.get("msg") == "playback started" for e in read_log(log_path)), 120, 0.05):
            return None
        started = [log_time(e) for e in read_log(log_path) if e.get("msg") == "playback started"][0]
        time.sleep(1.0)
        pinger.stop()
        sent = pinger.sent
        pinger = None
        time.sleep(0.5)  # the last lines logged
        entries = read_log(log_path)
        return (longest_ping_wait(entries, sent, t_idle, t_attach), longest_ping_wait(entries, sent, t_attach, started + 1.0),
                started - t_attach)
    finally:
        if pinger:
            pinger.stop()
        stop_service(proc)


sys.exit(0 if main() else 1)
