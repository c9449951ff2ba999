#!/usr/bin/env python3
"""The running service, measured from outside as a user's machine runs it.

  service_road.py latency MURLA [runs=10]
      From the write() of an assistant line to the first sound in a recorded
      PulseAudio null sink, with its split: detection, cleaning and synthesis
      up to the chunk's arrival in the audio queue (with espeak-ng's own time
      for the same text beside it), queueing up to the start of playback, and
      the start of output up to the first sound. Goal: median under 400 ms.
  service_road.py idle MURLA [seconds=60]
      Five sessions attached through tts:// links and nothing to say: CPU
      share of one core, resident memory and state-file writes over the
      interval. Goals: under 0.5 %, under 60 MB, no write.

Run by bench/service-road.sh, which provides the sound server and a scratch
home. Prints each figure beside its goal; exits 1 when a goal is missed.
"""
import json
import os
import statistics
import subprocess
import sys
import time

from road_tools import first_sound_after, log_time, read_log, wait_for

mode, murla = sys.argv[1], sys.argv[2]
home = os.environ["HOME"]
tts = os.path.join(home, ".claude", "tts")
state_path = os.path.join(tts, "state.json")
sock = os.path.join(tts, "service.sock")
log_path = os.path.join(os.environ["XDG_STATE_HOME"], "Murla", "murla.ndjson")


def log_lines():
    return read_log(log_path)


def claude_session(cwd, sid, first_line):
    folder = os.path.join(home, ".claude", "projects", "-" + cwd.lstrip("/").replace("/", "-"))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, sid + ".jsonl")
    with open(path, "w") as f:
        f.write(json.dumps(first_line) + "\n")
    return path


def user_line(sid, cwd):
    return {"type": "user", "uuid": "u-" + sid[:4], "sessionId": sid, "cwd": cwd,
            "timestamp": "2026-06-06T10:00:00.000Z", "message": {"role": "user", "content": "Start."}}


def assistant(uuid, text):
    return {"type": "assistant", "uuid": uuid, "timestamp": "2026-06-06T10:00:00.000Z",
            "message": {"id": "m-" + uuid, "role": "assistant", "content": [{"type": "text", "text": text}]}}


def append(path, record):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        t = time.time()
        os.write(fd, (json.dumps(record) + "\n").encode())
        return t
    finally:
        os.close(fd)


def start_service():
    os.makedirs(tts, exist_ok=True)
    proc = subprocess.Popen([murla, "--service", "--socket", sock], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(sock), 10)
    return proc


def report(name, value, goal, unit, lower_is_better=True):
    ok = value < goal if lower_is_better else value > goal
    print("%-52s %10.2f %-3s goal %s %g %s  %s" % (name, value, unit, "<" if lower_is_better else ">", goal, unit,
                                                   "ok" if ok else "MISSED"), flush=True)
    return ok


# ---------------------------------------------------------------- latency

def espeak_ms(text):
    t = time.monotonic()
    subprocess.run(["espeak-ng", "-w", "/dev/null", text], check=False)
    return (time.monotonic() - t) * 1000


def latency(runs):
    rec = os.environ["ROAD_RECORDING"]
    sid = "1a7e0000-0000-0000-0000-000000000001"
    cwd = "/work/road"
    path = claude_session(cwd, sid, user_line(sid, cwd))
    now_ms = int(time.time() * 1000)
    os.makedirs(tts, exist_ok=True)
    with open(state_path, "w") as f:
        json.dump({"speed": 1.0, "discoveredSessions": [
            {"sessionId": sid, "cwd": cwd, "source": "claude-code", "mtimeMs": now_ms}]}, f)
    proc = start_service()
    try:
        wait_for(lambda: any(e.get("msg") == "kokoro worker ready" for e in log_lines()), 30)
        time.sleep(1.0)
        rows = []
        texts = ["The build passed on the first try this time.", "I renamed the helper and updated every caller.",
                 "Two tests were flaky; both wait for the socket now.", "The cache is rebuilt only when a file changes."]
        for i in range(runs):
            text = texts[i % len(texts)]
            before = len(log_lines())
            t0 = append(path, assistant("r-%d" % i, text))
            sound = first_sound_after(rec, t0)

            def find(msg):
                for e in log_lines()[before:]:
                    if e.get("msg") == msg:
                        return log_time(e)
                return None

            enq = wait_for(lambda: find("chunk enqueued"), 10)
            play = wait_for(lambda: find("playback started"), 10)
            wait_for(lambda: any(e.get("msg") == "chunk finished" for e in log_lines()[before:]), 20)
            if sound is None or enq is None or play is None:
                print("run %d: incomplete (sound %s, enqueued %s, started %s)" % (i, sound, enq, play))
                continue
            rows.append({"total": (sound - t0) * 1000, "toQueue": (enq - t0) * 1000, "queueing": (play - enq) * 1000,
                         "output": (sound - play) * 1000, "espeak": espeak_ms(text)})
            time.sleep(0.3)
        if not rows:
            print("no complete run")
            return False
        med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        print("runs: %d" % len(rows))
        print("  detection + cleaning + synthesis (write to queue) %8.0f ms median" % med["toQueue"])
        print("    of which espeak-ng itself (same text, alone)   %8.0f ms median" % med["espeak"])
        print("    detection + cleaning + hand-offs (the rest)    %8.0f ms median" % (med["toQueue"] - med["espeak"]))
        print("  queueing (queue to start of playback)            %8.0f ms median" % med["queueing"])
        print("  start of output (playback start to first sound)  %8.0f ms median" % med["output"])
        return report("write() to first sound at the sound server (median)", med["total"], 400, "ms")
    finally:
        proc.terminate()
        proc.wait(10)


# ---------------------------------------------------------------- idle

def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def idle(seconds):
    ids = []
    for i in range(5):
        sid = "1d1e000%d-0000-0000-0000-000000000000" % i
        claude_session("/work/idle%d" % i, sid, user_line(sid, "/work/idle%d" % i))
        ids.append(sid)
    proc = start_service()
    try:
        # The index learns the sessions' folders from its first scan.
        time.sleep(2.0)
        for sid in ids:
            subprocess.run([murla, "tts://session/" + sid], timeout=10)
        # The log may already hold the latency runs' sessions: count ours.
        ours = {sid[:8] for sid in ids}
        started = wait_for(lambda: ours <= {e.get("input", {}).get("sessionId") for e in log_lines()
                                            if e.get("msg") == "native tailer started (forward-only)"}, 20)
        print("attached through tts:// links: %s" % ("5 sessions" if started else "FEWER THAN 5"))
        if not started:
            for e in log_lines():
                if "attach" in json.dumps(e) or "open" in e.get("msg", ""):
                    print("  log: %s" % json.dumps(e)[:300])
        time.sleep(5.0)  # the worker's start and the first ticks settle
        st0 = os.stat(state_path)
        np_path = os.path.join(tts, "now-playing.json")
        np0 = os.stat(np_path).st_mtime_ns if os.path.exists(np_path) else None
        c0, t0 = proc_cpu_seconds(proc.pid), time.monotonic()
        peak = 0.0
        while time.monotonic() - t0 < seconds:
            time.sleep(1.0)
            peak = max(peak, rss_mb(proc.pid))
        c1, t1 = proc_cpu_seconds(proc.pid), time.monotonic()
        st1 = os.stat(state_path)
        np1 = os.stat(np_path).st_mtime_ns if os.path.exists(np_path) else None
        cpu = 100.0 * (c1 - c0) / (t1 - t0)
        ok = report("CPU share of one core over %d s" % seconds, cpu, 0.5, "%")
        ok &= report("resident memory (peak over the interval)", peak, 60, "MB")
        writes = int(st1.st_mtime_ns != st0.st_mtime_ns or st1.st_ino != st0.st_ino)
        ok &= report("state.json rewritten while nothing changed", writes, 1, "")
        print("now-playing.json rewritten while idle: %s" % ("yes" if np1 != np0 else "no"))
        return ok and bool(started)
    finally:
        proc.terminate()
        proc.wait(10)


if mode == "latency":
    ok = latency(int(sys.argv[3]) if len(sys.argv) > 3 else 10)
else:
    ok = idle(int(sys.argv[3]) if len(sys.argv) > 3 else 60)
sys.exit(0 if ok else 1)
