#!/usr/bin/env python3
"""A stopped Kokoro worker ends quietly.

  tts_kokoro_stop.py SCRIPT [STOPS]

Starts the script's --worker STOPS times (50 unless told), ten at a time,
and stops each the way the service does: the quit line, its input closed,
SIGTERM to its group, and SIGTERM again from the reaper a moment later;
every other stop sends SIGTERM over and over until the worker has ended,
so that one lands in each step of its wind-down. Stops land at different
points (idle, mid-synthesis, right after the quit line, blocked on input). Every stop must leave
standard error empty of Python's complaints (a traceback, "Exception
ignored", a signal "ignored due to race condition") and end within the
grace. Exit 77 without espeak-ng.
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

script = sys.argv[1]
stops = int(sys.argv[2]) if len(sys.argv) > 2 else 50
if not shutil.which("espeak-ng") and not shutil.which("espeak"):
    print("SKIP: espeak-ng is not installed")
    sys.exit(77)

GRACE = 30  # seconds a stopped worker may take before it counts as hung
LONE_STOPS = 10  # stops sent to the worker alone, after the service's kind
COMPLAINTS = ("Traceback", "Exception ignored", "ignored due to race condition", "Error:")

env = dict(os.environ, TTS_VOICE="af_heart", TTS_SPEED="1.0", TTS_PLAYER="none")
env.pop("TTS_STANDIN_REQUEST_LOG", None)


def signal_group(pid, signo):
    try:
        os.killpg(pid, signo)
    except ProcessLookupError:
        pass


def start_worker():
    """A worker in a process group of its own, its standard error read to
    the end by a thread; returns it, that thread, the list that gets what
    it said."""
    worker = subprocess.Popen([sys.executable, script, "--worker"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    err = []
    reader = threading.Thread(target=lambda: err.append(worker.stderr.read()), daemon=True)
    reader.start()
    return worker, reader, err


def not_ready(worker):
    """None once the worker says it is ready, else why not."""
    ready = worker.stdout.readline()
    return None if json.loads(ready or b"{}").get("type") == "ready" else "no ready line (%r)" % ready


def one_stop(n, out_dir):
    """Stops worker n; returns None when it ended quietly, else why not."""
    rng = random.Random(n)
    worker, reader, err = start_worker()
    try:
        why = not_ready(worker)
        if why:
            return why
        how = n % 5
        if how in (1, 2):  # mid-synthesis
            request = {"type": "synth_file", "id": 1, "text": "A few words to speak.", "voice": "af_heart",
                       "speed": "1.0", "outWav": os.path.join(out_dir, "w%d.wav" % n)}
            worker.stdin.write((json.dumps(request) + "\n").encode())
            worker.stdin.flush()
            time.sleep(rng.uniform(0, 0.05) if how == 1 else 0)
        if how != 3:  # 3: signals alone, the worker blocked on its input
            worker.stdin.write(b'{"type":"quit"}\n')
            worker.stdin.flush()
        worker.stdin.close()
        if how == 4:  # the quit line has a head start: the signals land in the wind-down
            time.sleep(rng.uniform(0, 0.03))
        if n % 2 == 0:
            signal_group(worker.pid, signal.SIGTERM)
            time.sleep(rng.uniform(0, 0.01))
            signal_group(worker.pid, signal.SIGTERM)
        else:
            # SIGTERM as fast as a shell can send it, until the worker has
            # ended: one lands in each step of its wind-down. The worker is
            # reaped only once the shell has stopped, so no signal can reach
            # a reused id.
            burst = subprocess.Popen(["bash", "-c", 'while kill -TERM -- "-$0" 2>/dev/null; do :; done', str(worker.pid)])
            try:
                deadline = time.monotonic() + GRACE
                while time.monotonic() < deadline:
                    if os.waitid(os.P_PID, worker.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
                        break
                    time.sleep(0.005)
            finally:
                burst.kill()
                burst.wait()
        try:
            worker.wait(GRACE)
        except subprocess.TimeoutExpired:
            return "still running %d s after the stop" % GRACE
    finally:
        if worker.poll() is None:
            signal_group(worker.pid, signal.SIGKILL)
            worker.wait()
        reader.join(GRACE)
        worker.stdout.close()
    said = (err[0] if err else b"").decode("utf-8", "replace")
    if any(c in said for c in COMPLAINTS):
        return "stop %d (kind %d, status %s) printed:\n%s" % (n, n % 5, worker.returncode, said)
    return None


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def lone_stop(n, out_dir):
    """Stops worker n mid-synthesis by a SIGTERM to it alone; returns None
    when it and its voice program ended quietly, else why not."""
    rng = random.Random(n)
    worker, reader, err = start_worker()
    try:
        why = not_ready(worker)
        if why:
            return why
        request = {"type": "synth_file", "id": 1, "text": "A few more words to speak. " * 100, "voice": "af_heart",
                   "speed": "1.0", "outWav": os.path.join(out_dir, "lone%d.wav" % n)}
        worker.stdin.write((json.dumps(request) + "\n").encode())
        worker.stdin.flush()
        time.sleep(rng.uniform(0, 0.1))
        os.kill(worker.pid, signal.SIGTERM)
        try:
            worker.wait(GRACE)
        except subprocess.TimeoutExpired:
            return "lone stop %d: still running %d s after the stop" % (n, GRACE)
        # Its voice program ends before it does (none of its group is left),
        # so nothing can write the unfinished file after the worker is gone.
        if group_alive(worker.pid):
            return "lone stop %d: the voice program outlived the worker" % n
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
        if group_alive(worker.pid):
            signal_group(worker.pid, signal.SIGKILL)
        reader.join(GRACE)
        worker.stdin.close()
        worker.stdout.close()
    said = (err[0] if err else b"").decode("utf-8", "replace")
    if any(c in said for c in COMPLAINTS):
        return "lone stop %d (status %s) printed:\n%s" % (n, worker.returncode, said)
    return None


failures = []
lock = threading.Lock()
pending = list(range(stops + LONE_STOPS))


def run_some(out_dir):
    while True:
        with lock:
            if not pending:
                return
            n = pending.pop()
        why = one_stop(n, out_dir) if n < stops else lone_stop(n, out_dir)
        if why:
            with lock:
                failures.append(why)


with tempfile.TemporaryDirectory() as work:
    runners = [threading.Thread(target=run_some, args=(work,)) for _ in range(10)]
    for r in runners:
        r.start()
    for r in runners:
        r.join()
    left = [f for f in os.listdir(work) if f.startswith(".tts-")]

for f in failures:
    print("FAIL: " + f)
if left:
    print("FAIL: unfinished files were left: %s" % left)
if failures or left:
    sys.exit(1)
print("%d stops, all quiet" % (stops + LONE_STOPS))
