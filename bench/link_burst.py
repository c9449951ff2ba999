#!/usr/bin/env python3
"""A burst of tts:// links: each session attached by its own
`murla tts://session/<id>`, a few at a time, while the service's own writes
contend for the state lock.

  link_burst.py MURLA [links=200] [at_once=8]

Writes `links` Claude Code sessions in the scratch home, starts the service
and runs the links `at_once` at a time. Then, from the service's log and its
state file: how many sessions are narrated (a narration pipeline started),
how many attaches were dropped ("newAttach" false), how many waits for the
state lock the main thread made (and the longest), how many state writes
the log says were skipped ("state-lock timeout; skipping write"), and how
many sessions the state file lists once the service settled, and the main
thread's waits for a queue that the service reported ("main thread waited",
each over 50 ms), by queue. These are counts, not times: the
same on a busy machine. Goal: every link narrated and listed, none dropped, no write said skipped
(the service's writer keeps what the lock holds back: a skip it logged for
an entry then listed would be a false report), and no reported wait for the
session index's queue.
Exit status 1 when it is missed.

Run inside tests/scratch-env (it writes into $HOME).
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import time

from road_tools import accepting

murla = sys.argv[1]
links = int(sys.argv[2]) if len(sys.argv) > 2 else 200
at_once = int(sys.argv[3]) if len(sys.argv) > 3 else 8
home = os.environ["HOME"]
sock = os.path.join(home, ".claude/tts/service.sock")
state = os.path.join(home, ".claude/tts/state.json")
log = os.path.join(os.environ.get("XDG_STATE_HOME") or os.path.join(home, ".local/state"), "Murla/murla.ndjson")


def log_lines(msg):
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            out = []
            for text in f:
                try:
                    obj = json.loads(text)
                except ValueError:
                    continue
                if obj.get("msg") == msg:
                    out.append(obj)
            return out
    except OSError:
        return []


def listed():
    try:
        with open(state, encoding="utf-8") as f:
            obj = json.load(f)
    except (OSError, ValueError, RecursionError):
        return set()
    return {e.get("id") for e in obj.get("sessions") or [] if isinstance(e, dict)} if isinstance(obj, dict) else set()


def main():
    # Each id its own first eight characters: the log names sessions by them.
    ids = ["b0a5%04x-0000-4000-8000-000000000000" % n for n in range(links)]
    cwd = "/work/burst"
    for sid in ids:
        path = os.path.join(home, ".claude/projects", cwd.replace("/", "-"), sid + ".jsonl")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps({"type": "user", "uuid": "u", "cwd": cwd, "sessionId": sid,
                                "message": {"role": "user", "content": "Please fix the parser."}}) + "\n")
    os.makedirs(os.path.dirname(state), exist_ok=True)
    with open(state, "w", encoding="utf-8") as f:
        json.dump({"volume": 100}, f)
    # The voice runs (the scratch home's stand-in): its state writes contend too.
    service = subprocess.Popen([murla, "--service", "--socket", sock],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 120
        while time.time() < deadline and not accepting(sock):
            time.sleep(0.2)
        if not accepting(sock):
            sys.exit("the service did not answer in two minutes")

        def link(sid):
            return subprocess.run([murla, "tts://session/" + sid], capture_output=True, timeout=120).returncode

        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            codes = list(pool.map(link, ids))
        short = {sid[:8] for sid in ids}
        narrated = lambda: short & {o.get("input", {}).get("sessionId") for o in
                                    log_lines("native tailer started (forward-only)")}
        # Settled: every link's attach logged, and nothing more listed for a while.
        deadline = time.time() + 120
        while time.time() < deadline and len(log_lines("attach")) < links:
            time.sleep(0.5)
        last, still = None, 0
        while time.time() < deadline and still < 6:
            now = (len(narrated()), len(set(ids) & listed()))
            still = still + 1 if now == last else 0
            last = now
            time.sleep(0.5)
        dropped = [o for o in log_lines("attach") if not o.get("result", {}).get("newAttach")]
        waits = [o.get("input", {}).get("waitedMs", 0) for o in log_lines("state lock wait on the main thread")]
        queue_waits = {}
        for o in log_lines("main thread waited"):
            queue_waits.setdefault(o.get("queue", "?"), []).append(o.get("result", {}).get("ms", 0))
        skipped = len(log_lines("state-lock timeout; skipping write"))
        n_narrated, n_listed = len(narrated()), len(set(ids) & listed())
    finally:
        service.terminate()
        service.wait(30)
    print("%d links, %d at a time (%s load)" % (links, at_once, " ".join(open("/proc/loadavg").read().split()[:3])))
    print("  links exited 0             %d" % codes.count(0))
    print("  narrated                   %d" % n_narrated)
    print("  attaches dropped           %d" % len(dropped))
    print("  main-thread lock waits     %d (longest %d ms)" % (len(waits), max(waits, default=0)))
    print("  writes said skipped        %d" % skipped)
    print("  listed in the state file   %d" % n_listed)
    print("  main-thread queue waits    %d (each over 50 ms)" % sum(len(v) for v in queue_waits.values()))
    for queue, ms in sorted(queue_waits.items()):
        print("    %-26s %d, longest %.0f ms" % (queue, len(ms), max(ms)))
    index_waits = len(queue_waits.get("murla.search.index", []))
    missed = n_narrated < links or n_listed < links or dropped or skipped or index_waits
    print("goal: all %d narrated and listed, none dropped, none said skipped, no main-thread wait for the session "
          "index: %s" % (links, "MISSED" if missed else "met"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
