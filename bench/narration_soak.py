#!/usr/bin/env python3
"""The service narrating without pause, and its resident memory per reply.

  narration_soak.py MURLA [minutes=15] [sessions=5]

Writes that many sessions of one agent (SOAK_AGENT: "claude-code", the
default, whose replies are lines appended to a JSONL file; or "gemini", whose
session is one JSON document rewritten whole at every reply, as Gemini CLI
saves it), attaches each through its tts://
link as a user does, then adds short assistant replies, each heard out
(its "chunk finished" in the log), for the given minutes: a reply in every
session at once, as agents working side by side write them, then the next
round once all are heard out; spoken at speed 2 (SOAK_SPEED). Every 25
replies it prints the service's resident memory (VmRSS and its anonymous
part RssAnon, its own process, without the speech worker); at the end the
growth of RssAnon per reply as the least-squares
slope over the replies after the warm-up (the first quarter of the run),
and the growth from the end of the warm-up to the end.
SOAK_REPLIES, when set, ends the run after that many replies (the minutes
still bound it); the warm-up is then the first 25 replies. Last, the main
thread's waits for a queue that the service reported ("main thread
waited", each over 50 ms), by queue; goal (exit status 1 when missed):
none for the session index's queue.

Run inside tests/scratch-env; with no sound server the service plays into
its silent output, which advances on the wall clock as sound would.
SOAK_WRAP, when set, is a command put in front of the service (for example
"heaptrack -o /tmp/soak"): the service is then found as the wrapper's
descendant named murla.
"""
import hashlib
import json
import os
import shlex
import signal
import subprocess
import sys
import time

from road_tools import LogFollower, service_paths, wait_for

murla = os.path.abspath(sys.argv[1])
minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0
count = int(sys.argv[3]) if len(sys.argv) > 3 else 5
home, state_path, sock, log_path = service_paths()
tts = os.path.dirname(state_path)

WORDS = ["build", "cache", "socket", "parser", "helper", "window", "session", "caller", "schema", "queue",
         "index", "panel", "reader", "writer", "engine", "worker", "folder", "option", "record", "format"]


def report_waits(waits):
    """Prints the main thread's reported waits by queue; whether none was for
    the session index's queue (the goal)."""
    by_queue = {}
    for queue, ms in waits:
        by_queue.setdefault(queue, []).append(ms)
    print("== the main thread's reported waits (over %d ms): %d" % (50, len(waits)))
    for queue, all_ms in sorted(by_queue.items()):
        print("   %-28s %4d, longest %.0f ms" % (queue, len(all_ms), max(all_ms)))
    index = len(by_queue.get("murla.search.index", []))
    print("goal: none for the session index's queue: %s (%d)" % ("met" if not index else "MISSED", index))
    return not index


def memory_kb(pid):
    """(VmRSS, RssAnon) in kB: the anonymous part is what the heap holds;
    the rest is mapped files, which a busy machine reclaims and reads back."""
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon"):
                found[key] = int(line.split()[1])
    return found.get("VmRSS", 0), found.get("RssAnon", 0)


def find_service(root):
    """The process named murla at or below `root`."""
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "murla":
                    return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            continue
    return None


class ClaudeCodeSession:
    """A JSONL file: every reply is one line appended."""

    def __init__(self, i):
        self.sid = "50a%05d-0000-4000-8000-%012d" % (i, i)
        cwd = "/work/soak%d" % i
        folder = os.path.join(home, ".claude", "projects", "-work-soak%d" % i)
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, self.sid + ".jsonl")
        with open(self.path, "w") as f:
            f.write(json.dumps({"type": "user", "uuid": "u-%d" % i, "sessionId": self.sid, "cwd": cwd,
                                "timestamp": "2026-06-06T10:00:00.000Z",
                                "message": {"role": "user", "content": "Start."}}) + "\n")

    def add(self, n):
        record = {"type": "assistant", "uuid": "r-%d" % n, "timestamp": "2026-06-06T10:00:00.000Z",
                  "message": {"id": "m-%d" % n, "role": "assistant", "content": [{"type": "text", "text": reply(n)}]}}
        with open(self.path, "a") as f:
            f.write(json.dumps(record) + "\n")


class GeminiSession:
    """One JSON document under ~/.gemini/tmp/<project hash>/chats, truncated
    and written whole at every reply (SOAK_GEMINI_WRITE=rename: written
    aside and renamed over it instead)."""

    def __init__(self, i):
        tail = "50a%05d" % i  # the short id the service logs the session by
        self.sid = "session-2026-06-06T10-00-" + tail
        self.project_hash = hashlib.sha256(("/work/soak%d" % i).encode()).hexdigest()
        folder = os.path.join(home, ".gemini", "tmp", self.project_hash, "chats")
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, self.sid + ".json")
        self.session_uuid = "%s-0000-4000-8000-%012d" % (tail, i)
        self.messages = [{"id": "u-%d" % i, "timestamp": "2026-06-06T10:00:00.000Z", "type": "user",
                          "content": "Start."}]
        self.save()

    def save(self):
        text = json.dumps({"sessionId": self.session_uuid, "projectHash": self.project_hash,
                           "startTime": "2026-06-06T10:00:00.000Z",
                           "lastUpdated": self.messages[-1]["timestamp"], "messages": self.messages}, indent=2)
        if os.environ.get("SOAK_GEMINI_WRITE") == "rename":
            with open(self.path + ".tmp", "w") as f:
                f.write(text)
            os.replace(self.path + ".tmp", self.path)
        else:
            with open(self.path, "w") as f:
                f.write(text)

    def add(self, n):
        stamp = "2026-06-06T10:%02d:%02d.%03dZ" % (n // 3600 % 60, n // 60 % 60, n % 1000)
        self.messages.append({"id": "g-%d" % n, "timestamp": stamp, "type": "gemini", "content": reply(n),
                              "thoughts": [], "model": "gemini-2.5-pro",
                              "tokens": {"input": 1200 + n, "output": 20, "cached": 0, "thoughts": 0, "tool": 0,
                                         "total": 1220 + n}})
        self.save()


AGENTS = {"claude-code": ClaudeCodeSession, "gemini": GeminiSession}


def reply(n):
    a, b, c = WORDS[n % 20], WORDS[(n * 7 + 3) % 20], WORDS[(n * 13 + 5) % 20]
    return "Reply %d: the %s now feeds the %s, and the %s test passes." % (n, a, b, c)


def slope(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


def main():
    os.makedirs(tts, exist_ok=True)
    defaults = os.path.join(os.environ["XDG_CONFIG_HOME"], "Murla", "defaults.json")
    os.makedirs(os.path.dirname(defaults), exist_ok=True)
    with open(defaults, "w") as f:
        json.dump({"murla.firstRun.welcomeShown.v1": True}, f)
    agent = os.environ.get("SOAK_AGENT", "claude-code")
    if agent not in AGENTS:
        print("SOAK_AGENT must be one of %s" % ", ".join(sorted(AGENTS)))
        return 2
    limit = int(os.environ.get("SOAK_REPLIES", "0"))
    sessions = [AGENTS[agent](i) for i in range(count)]
    # Spoken twice as fast as by default: more replies in the same time.
    with open(state_path, "w") as f:
        json.dump({"speed": float(os.environ.get("SOAK_SPEED", "2.0"))}, f)
    wrap = shlex.split(os.environ.get("SOAK_WRAP", ""))
    proc = subprocess.Popen(wrap + [murla, "--service", "--socket", sock], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    log = LogFollower(log_path)
    try:
        if not wait_for(lambda: os.path.exists(sock), 120):
            print("no socket")
            return 1
        pid = find_service(proc.pid)
        time.sleep(2.0)  # the index's first scan learns the sessions' folders
        for s in sessions:
            subprocess.run([murla, "tts://session/" + s.sid], timeout=30)
        attached = []

        def all_attached():
            # Counted, not named: the log shows each id's first eight
            # characters, the same for every Gemini session.
            for e in log.new():
                if e.get("msg") == "native tailer started (forward-only)":
                    attached.append(e.get("input", {}).get("sessionId"))
            return len(attached) >= count

        if not wait_for(all_attached, 60, 0.1):
            print("attached only %s" % sorted(attached))
            return 1
        print("== %d %s sessions attached; narrating for %.0f min%s (service pid %d)"
              % (count, agent, minutes, " or %d replies" % limit if limit else "", pid))
        samples = []
        start = time.monotonic()
        n = 0
        missed = 0
        heard = [0]

        def heard_out(k):
            heard[0] += sum(1 for e in log.new() if e.get("msg") == "chunk finished")
            return heard[0] >= k

        while time.monotonic() - start < minutes * 60 and not (limit and n >= limit):
            # One reply in each session, as agents working side by side
            # write them, then all of them heard out.
            for i in range(count):
                sessions[i].add(n + i)
            n += count
            if not wait_for(lambda: heard_out(n), 120, 0.05):
                missed += n - heard[0]
                heard[0] = n
            if n % 25 < count:
                rss, anon = memory_kb(pid)
                samples.append((n, anon, time.monotonic() - start))
                print("  %5d replies  %6.1f min  VmRSS %d kB  RssAnon %d kB" % (n, samples[-1][2] / 60, rss, anon),
                      flush=True)
        print("== %d replies in %.1f min, %d not heard out within 60 s" % (n, (time.monotonic() - start) / 60, missed))
        warm = [s for s in samples if (s[0] >= 25 if limit else s[2] >= minutes * 60 / 4)]
        if len(warm) >= 2:
            per = slope([(s[0], s[1]) for s in warm])
            print("== after the warm-up (%d replies, %.1f min):" % (warm[0][0], warm[0][2] / 60))
            print("   RssAnon %d kB -> %d kB (%+d kB over %d replies); slope %.2f kB per reply"
                  % (warm[0][1], warm[-1][1], warm[-1][1] - warm[0][1], warm[-1][0] - warm[0][0], per))
        log.new()
        return 0 if report_waits(log.waits) else 1
    finally:
        pid = find_service(proc.pid)
        if pid:
            os.kill(pid, signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
