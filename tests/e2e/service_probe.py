"""What the end-to-end drivers share: reading the service's JSON files while
it rewrites them, and waiting for a condition."""
import json
import os
import time


def read_json(path):
    """The file's JSON value; None while it is missing or caught mid-write."""
    try:
        with open(path, "rb") as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return None


def wait_for(cond, timeout, step=0.05):
    """The first true value `cond` gives within `timeout` seconds, else None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    return None


def requested_texts(path):
    """The texts the speech stand-in was asked for, in order, from its
    request log (TTS_STANDIN_REQUEST_LOG); none while it is missing."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(l)["text"] for l in f if l.strip()]
    except (OSError, ValueError):
        return []


RATE = 24000  # the recordings: s16le mono from the null sink's monitor


def recording_start(path):
    """Wall time of a recording's first sample: parec started before the service."""
    return os.stat(path).st_mtime - os.path.getsize(path) / (2 * RATE)


def voiced_seconds(path, t0, t1, threshold=300):
    """Seconds of sound in the recording between two wall times, in 20 ms windows."""
    with open(path, "rb") as f:
        data = f.read()
    start = recording_start(path)
    n = len(data) // 2
    a = max(0, int((t0 - start) * RATE))
    b = min(n, int((t1 - start) * RATE))
    win = RATE // 50
    voiced = 0
    for i in range(a, b - win, win):
        chunk = memoryview(data)[2 * i:2 * (i + win)].cast("h")
        if max(abs(min(chunk)), abs(max(chunk))) > threshold:
            voiced += 1
    return voiced / 50.0
