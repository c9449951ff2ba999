#!/usr/bin/env python3
"""What a very long assistant reply costs the running service, measured from
outside, and whether its memory comes back.

  big_reply.py MURLA [megabytes=10] [shapes=prose,code]

For each case a real service starts in the scratch home this runs in
(tests/scratch-env) and attaches a Claude Code session by itself; a short
reply is narrated first so that the worker, the player and the captions are
warm. Then one assistant reply is appended in one write(), and once its
first chunk plays {"cmd":"clear"} goes to the control socket. The cases: a
20 KB prose reply (the floor), then one reply of the given size per shape:
"prose" (markdown paragraphs, headings, bullets, emphasis, inline code,
links and fenced code: hours of speech, still being spoken after the clear,
as a clear empties the queue but lets the message go on), "line" (the same
paragraphs on one line) and "code" (a short answer around one huge fenced
block: done within seconds, so its copies must be gone by the end).

Printed per case: resident memory before the reply, its peak, and 10 s after
the clear; the service's CPU from the append to 10 s after the clear, by
thread role, beside the floor's; the speech worker's CPU apart.

Goal: memory 10 s after the clear within 10 MB of its value before the reply.
Exits 1 when a goal is missed or a reply is never heard.
"""
import json
import os
import random
import subprocess
import sys
import threading
import time

from road_tools import cpu_seconds, descendants, linked_claude_session, load_line, read_log, rss_mb, send_command, service_paths, stop_service, thread_files, wait_for

murla = sys.argv[1]
megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
shapes = (sys.argv[3] if len(sys.argv) > 3 else "prose,code").split(",")
home, state_path, sock_path, log_path = service_paths()
GOAL_MB = 10.0
AFTER_CLEAR_S = 10.0

WORDS = ("the parser reads each line once and keeps only what it needs while the cache holds the newest "
         "results for the next request so nothing is computed twice build tests pass again after the "
         "change to the queue which now waits for the socket before it sends anything else").split()


def sentence(rng):
    n = rng.randint(6, 18)
    words = [rng.choice(WORDS) for _ in range(n)]
    k = rng.randrange(n)
    roll = rng.random()
    if roll < 0.15:
        words[k] = "**" + words[k] + "**"
    elif roll < 0.25:
        words[k] = "*" + words[k] + "*"
    elif roll < 0.35:
        words[k] = "`" + words[k] + "()`"
    elif roll < 0.40:
        words[k] = "[%s](https://example.org/docs/%s)" % (words[k], words[k])
    elif roll < 0.42:
        words[k] = "caf\u00e9"
    return " ".join(words).capitalize() + rng.choice(".....!?")


def code_reply(size):
    """A short answer around one fenced block of about `size` characters: it
    is spoken in seconds, so the message is done within the window."""
    rng = random.Random(41)
    lines, total = [], 0
    while total < size:
        line = "    value_%d = compute(%d, %r)" % (len(lines), rng.randrange(1000), rng.choice(WORDS))
        lines.append(line)
        total += len(line) + 1
    return ("Here is the whole generated module.\n\n```python\n" + "\n".join(lines) +
            "\n```\n\nThat is all of it, and the tests pass.")


def reply_text(size, one_line):
    """Deterministic markdown of about `size` characters."""
    rng = random.Random(41)
    parts, total = [], 0
    sep = " " if one_line else "\n\n"
    while total < size:
        roll = rng.random()
        if one_line or roll < 0.7:
            block = " ".join(sentence(rng) for _ in range(rng.randint(2, 7)))
        elif roll < 0.8:
            block = "## " + sentence(rng)
        elif roll < 0.93:
            block = "\n".join("- " + sentence(rng) for _ in range(rng.randint(2, 6)))
        else:
            block = "```python\n" + "\n".join("x_%d = compute(%d)" % (i, i) for i in range(rng.randint(3, 12))) + "\n```"
        parts.append(block)
        total += len(block) + len(sep)
    return sep.join(parts)[:size]


def assistant(uuid, text):
    return {"type": "assistant", "uuid": uuid, "timestamp": "2026-06-06T10:00:00.000Z",
            "message": {"id": "m-" + uuid, "role": "assistant", "content": [{"type": "text", "text": text}]}}


def append(path, record):
    data = (json.dumps(record) + "\n").encode()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        t = time.monotonic()
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        return t, len(data)
    finally:
        os.close(fd)


class Peak:
    """The highest resident memory of a process, sampled every 10 ms."""

    def __init__(self, pid):
        self.pid, self.value, self.running = pid, 0.0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.value = max(self.value, rss_mb(self.pid))
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.value


def logged_after(count, msg):
    return [e for e in read_log(log_path)[count:] if e.get("msg") == msg]


def threads_cpu(pid):
    """CPU seconds of each thread of a process, by thread name (a session's
    id cut from the name, so that its threads group by role)."""
    out = {}
    for _, raw in thread_files(pid, "stat"):
        name = raw[raw.index("(") + 1:raw.rindex(")")]
        for role in ("murla.tail", "murla.narration", "murla.worker"):
            if name.startswith(role[:15]):
                name = role
        fields = raw.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def run_case(shape, size, label):
    """One service, one reply of `size` characters: its figures, or nothing
    when it was never heard."""
    path = linked_claude_session(home, state_path, "b16e0000-0000-0000-0000-000000000041", "/work/big", speed=1.0)
    try:
        os.unlink(log_path)
    except OSError:
        pass
    text = code_reply(size) if shape == "code" else reply_text(size, shape == "line")

    proc = subprocess.Popen([murla, "--service", "--socket", sock_path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: logged_after(0, "native tailer started (forward-only)"), 60):
            print("  %s: the session was never attached" % label)
            return None
        wait_for(lambda: logged_after(0, "kokoro worker ready"), 60)
        # Warm: a short reply narrated and heard out.
        mark = len(read_log(log_path))
        append(path, assistant("warm", "The build passed on the first try this time, and every test is green."))
        if not wait_for(lambda: logged_after(mark, "chunk finished"), 60):
            print("  %s: the warm-up reply was never heard out" % label)
            return None
        time.sleep(3.0)
        worker = descendants(proc.pid)

        before = rss_mb(proc.pid)
        peak = Peak(proc.pid)
        mark = len(read_log(log_path))
        c0, w0, th0 = cpu_seconds(proc.pid), sum(cpu_seconds(p) for p in worker), threads_cpu(proc.pid)
        t0, nbytes = append(path, assistant("big", text))
        # The first chunk reaches the queue once the reply was read, parsed,
        # cleaned, cut and its first piece spoken.
        enq = wait_for(lambda: logged_after(mark, "chunk enqueued"), 120, 0.005)
        t_enq = time.monotonic()
        started = wait_for(lambda: logged_after(mark, "playback started"), 60)
        if not enq or not started:
            print("  %s: the reply was never played" % label)
            return None
        send_command(sock_path, {"cmd": "clear"})
        t_clear = time.monotonic()
        wait_for(lambda: logged_after(mark, "queue cleared"), 10)
        time.sleep(max(0.0, t_clear + AFTER_CLEAR_S - time.monotonic()))
        after = rss_mb(proc.pid)
        th1 = threads_cpu(proc.pid)
        return {"label": label, "bytes": nbytes, "before": before, "peak": max(peak.stop(), after), "after": after,
                "first": (t_enq - t0) * 1000, "window": time.monotonic() - t0,
                "cpu": cpu_seconds(proc.pid) - c0, "worker": sum(cpu_seconds(p) for p in worker) - w0,
                "threads": {k: v - th0.get(k, 0.0) for k, v in th1.items()}}
    finally:
        stop_service(proc)


def report(case, floor):
    print("== %s: %d bytes on its transcript line, then clear" % (case["label"], case["bytes"]))
    print("  first chunk queued %.0f ms after the append" % case["first"])
    beside = "" if floor is None else "   (a %s: %.2f s)" % (floor["label"], floor["cpu"])
    print("  service CPU, append to %2.0f s after clear (%4.1f s): %5.2f s%s" % (
        AFTER_CLEAR_S, case["window"], case["cpu"], beside))
    roles = ("murla.tail", "murla.narration", "murla")
    names = {"murla.tail": "reading and parsing (tailer)", "murla.narration": "cleaning and cutting (narration)",
             "murla": "main queue (delivery, playback, captions)"}
    for role in roles:
        mine = case["threads"].get(role, 0.0)
        other = "" if floor is None else "   (%.2f s)" % floor["threads"].get(role, 0.0)
        print("    %-44s %5.2f s%s" % (names[role], mine, other))
    rest = case["cpu"] - sum(case["threads"].get(r, 0.0) for r in roles)
    print("    %-44s %5.2f s" % ("other threads", max(0.0, rest)))
    print("  speech worker CPU over the window: %.2f s" % case["worker"])
    print("  resident memory: before %.1f MB, peak %.1f MB (+%.1f), %2.0f s after clear %.1f MB (+%.1f)" % (
        case["before"], case["peak"], case["peak"] - case["before"], AFTER_CLEAR_S, case["after"],
        case["after"] - case["before"]))
    ok = case["after"] - case["before"] < GOAL_MB
    print("  %-52s %6.1f MB  goal: under %g MB  %s" % (
        "memory %g s after clear minus before the reply" % AFTER_CLEAR_S, case["after"] - case["before"], GOAL_MB,
        "ok" if ok else "MISSED"), flush=True)
    return ok


def main():
    print("== %.1f MB assistant replies in a real service, each then cleared (%s)" % (megabytes, load_line()))
    floor = run_case("prose", 20 * 1024, "20 KB prose reply (the floor)")
    if floor:
        report(floor, None)
    ok = floor is not None
    for shape in shapes:
        case = run_case(shape, int(megabytes * 1024 * 1024), "%.1f MB %s reply" % (megabytes, shape))
        ok = (case is not None and report(case, floor)) and ok
    return ok


sys.exit(0 if main() else 1)
