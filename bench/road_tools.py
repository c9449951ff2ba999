"""Shared by the benchmarks that measure the running service from outside:
its log read back, waiting for a condition, and the first sound in a raw
recording of the PulseAudio null sink (24 kHz, mono, 16-bit)."""
import datetime
import json
import os
import time

RATE = 24000


def read_log(path):
    try:
        with open(path) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def log_time(entry):
    return datetime.datetime.strptime(entry["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def wait_for(cond, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return None


def first_sound_after(rec, t0, limit=20.0, threshold=300):
    """The wall-clock time of the first 5 ms window after t0 whose peak passes
    the threshold; None when none comes within `limit` seconds."""
    win = RATE // 200  # 5 ms
    end = time.time() + limit
    while time.time() < end:
        with open(rec, "rb") as f:
            data = f.read()
        start = os.stat(rec).st_mtime - len(data) / (2 * RATE)
        i = max(0, int((t0 - start) * RATE))
        while i + win <= len(data) // 2:
            chunk = memoryview(data)[2 * i:2 * (i + win)].cast("h")
            if max(abs(min(chunk)), abs(max(chunk))) > threshold:
                return start + i / RATE
            i += win
        time.sleep(0.02)
    return None
