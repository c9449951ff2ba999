#!/usr/bin/env python3
"""How long the service's main queue keeps a control-socket line waiting at
its start while it removes the state file's entries whose transcripts are
gone (the agents remove old transcripts), measured from outside.

  tests/scratch-env -- tests/with-x11.sh --trayer -- \
      python3 bench/gone_entries.py MURLA [entries=1000] [rounds=3]

On a desktop (an X server and a tray), as a returning user: without an X
server the dictation hot key cannot be taken and the start also draws its
error pill, which is not the user's case. Each round writes a state file listing `entries` Claude Code sessions whose
transcripts are not there (and a key of another program's), starts a fresh
service and sends a "ping" line to its socket every 5 ms from before it
listens. The wait of each line is the time the main queue logged it less
the time it was sent. Printed per round: the longest wait from the first
line taken until a second after the file lists none of the entries, how
long that took from the start, how many writes of the file were seen
meanwhile (each write renames a new file into place; a poll every few ms
may miss some, so it is a floor), and whether the other program's key is
kept.

Goal: every line answered within 50 ms, the entries gone in one write.
Exit status 1 when it is missed.
"""
import json
import os
import subprocess
import sys
import time

from road_tools import Pinger, load_line, longest_ping_wait, read_log, returning_user, service_paths, stop_service, wait_for

murla = sys.argv[1]
entries = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
home, state_path, sock_path, log_path = service_paths()
GOAL_MS = 50.0


def write_state():
    sessions = []
    for n in range(entries):
        sid = "90e%05x-0000-4000-8000-000000000000" % n
        sessions.append({"id": sid, "cwd": "/work/gone", "source": "claude-code", "offset": 10,
                         "transcript": os.path.join(home, ".claude/projects/-work-gone", sid + ".jsonl")})
    os.makedirs(os.path.dirname(state_path), exist_ok=True)
    with open(state_path, "w") as f:
        json.dump({"volume": 80, "peer": "kept", "sessions": sessions}, f)


def state():
    try:
        with open(state_path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def one_round():
    # Entries left by earlier runs belong to a user who has used the service:
    # the first start's welcome window is behind them.
    returning_user()
    for p in (log_path, sock_path):
        try:
            os.unlink(p)
        except OSError:
            pass
    write_state()
    inode = os.stat(state_path).st_ino
    inodes = set()
    pinger = Pinger(sock_path)
    t0 = time.time()
    proc = subprocess.Popen([murla, "--service", "--socket", sock_path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        def gone():
            # Every write renames a new file into place: its inodes count them.
            try:
                now = os.stat(state_path).st_ino
                if now != inode:
                    inodes.add(now)
            except OSError:
                pass
            s = state()
            return s is not None and not s.get("sessions")
        if not wait_for(gone, 120, 0.002):
            return None
        t_gone = time.time()
        time.sleep(1.0)
        pinger.stop()
        time.sleep(0.5)  # the last lines logged
        log = read_log(log_path)
        taken = [pinger.sent[e["requestId"]] for e in log
                 if e.get("msg") == "ipc message" and e.get("requestId") in pinger.sent]
        if not taken:
            return None
        longest = longest_ping_wait(log, pinger.sent, min(taken), t_gone + 1.0)
        return longest, t_gone - t0, len(inodes), (state() or {}).get("peer") == "kept"
    finally:
        pinger.stop()
        stop_service(proc)


def main():
    print("== %d gone entries removed at the start (%s)" % (entries, load_line()))
    met = 0
    for r in range(rounds):
        result = one_round()
        if result is None:
            print("  round %d: the entries were never removed, or no line was taken" % (r + 1))
            continue
        longest, took, writes, kept = result
        ok = longest <= GOAL_MS and writes == 1 and kept
        met += ok
        print("  round %d: longest wait %7.1f ms, removed %5.2f s after the start, %d write%s seen, other key %s  %s" % (
            r + 1, longest, took, writes, "" if writes == 1 else "s", "kept" if kept else "LOST",
            "ok" if ok else "MISSED"), flush=True)
    print("goal: every line within %g ms, one write: %d of %d rounds" % (GOAL_MS, met, rounds))
    return met == rounds


sys.exit(0 if main() else 1)
