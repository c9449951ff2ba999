#!/usr/bin/env python3
"""How long the running service's main queue keeps a control-socket line
waiting at the first attach after it starts, beside an idle stretch,
measured from outside.

  tests/scratch-env -- bench/with-pulse.sh -- bench/with-session-bus.sh -- \
    python3 bench/first_sound_pings.py MURLA [--sessions claude:200,gemini:21] [--reply-mb 10] [--rounds 3] \
    [--before OTHER_MURLA]

bench/first-attach.sh runs it offscreen and on a desktop (a private X
server with a tray) in turn.

For each session: a Claude Code transcript of the given size (MB) ending in
one long reply (--reply-mb), which the attach speaks, or a Gemini CLI
session document of the given size (answers with their thoughts and token
counts, a prompt every ten), old enough that the service does not take it
by itself. Each round starts a fresh service (in the scratch home, as a
returning user, playing into the private PulseAudio, its player on the
private session bus); a line goes to its socket every 5 ms, each with a
request id of its own. The socket answers nothing, but the service logs
each line as its main queue takes it: the wait is the log line's time less
the time the line was sent. First 3 s idle, then {"cmd":"attach"} for the
session, until 1 s after "playback started", or 4 s after the attach when
the attach speaks nothing (a Gemini document).

Printed per round: the longest wait while idle and from the attach on, and
the display (QT_QPA_PLATFORM, or the X display); each also less the time
the service's main thread stood ready for a processor while the line
waited (its run delay, /proc/PID/task/PID/schedstat, sampled every
millisecond): what the main queue held the line for by itself, which a
loaded machine does not stretch. The goal, on the latter as the in-process
attach benchmark has it: the first attach within 16 ms of the idle
stretch, every round of every session. With --before, each round runs that
build first, on the same sessions, and prints its figures beside (no goal
for it).
"""
import argparse
import json
import os
import subprocess
import sys
import time

from road_tools import (LogFollower, Pinger, ReadyClock, accepting, load_line, log_time, longest_ping_wait, read_log,
                        returning_user, send_command, service_paths, stop_service, wait_for)

parser = argparse.ArgumentParser()
parser.add_argument("murla")
parser.add_argument("--sessions", default="claude:200,gemini:21",
                    help="comma-separated kind:MB, kind claude or gemini")
parser.add_argument("--reply-mb", type=float, default=10.0, help="the Claude Code transcript's last reply")
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--before", help="another build, measured in the same rounds for comparison")
args = parser.parse_args()

home, state_path, sock_path, log_path = service_paths()
GOAL_MS = 16.0
IDLE_S = 3.0
QUIET_WINDOW_S = 4.0
WORDS = "the queue reads each record once and keeps only what the next step needs ".split()


def claude_session(mb):
    sid = "f1257000-0000-0000-0000-%012d" % int(mb * 10)
    cwd = "/work/first-sound"

    def record(kind, uuid, text):
        role = "user" if kind == "user" else "assistant"
        return {"type": kind, "uuid": uuid, "sessionId": sid, "cwd": cwd, "timestamp": "2026-06-06T10:00:00.000Z",
                "message": {"id": "m-" + uuid, "role": role, "content": [{"type": "text", "text": text}]}}

    folder = os.path.join(home, ".claude", "projects", "-work-first-sound")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, sid + ".jsonl")
    reply_mb = min(args.reply_mb, mb / 2)
    sentence = " ".join(WORDS).capitalize().strip() + ". "
    reply = sentence * int(reply_mb * 1024 * 1024 / len(sentence))
    filler = " ".join(WORDS) * 40
    with open(path, "w") as f:
        f.write(json.dumps(record("user", "u-0", "Start.")) + "\n")
        n = 0
        while f.tell() < (mb - reply_mb) * 1024 * 1024:
            f.write(json.dumps(record("assistant", "a-%d" % n, filler)) + "\n")
            n += 1
        f.write(json.dumps(record("assistant", "last", reply)) + "\n")
    return {"id": sid, "transcript": path, "source": "claude-code", "cwd": cwd}


def gemini_session(mb):
    sid = "session-2026-05-03T08-04-bench%d" % int(mb * 10)
    folder = os.path.join(home, ".gemini", "tmp", "5e88489", "chats")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, sid + ".json")
    answer = ("I read `src/parser/header.cpp` and found that the loop stops one field early when the last header "
              "has no trailing line feed. The fix keeps the field and adds a test for a request that ends without "
              "one; the suite passes. Next I will look at the chunked body reader, which has the same shape.")
    thoughts = [{"subject": "Reading the header loop", "description": "The loop's end condition compares against the "
                 "buffer's size before the last field is taken.", "timestamp": "2026-05-03T08:05:00.500Z"},
                {"subject": "Checking the body reader", "description": "The chunked reader walks its lines the same "
                 "way; it may lose the last chunk's size line.", "timestamp": "2026-05-03T08:05:00.800Z"}]
    with open(path, "w") as f:
        f.write(json.dumps({"sessionId": sid, "projectHash": "5e88489", "startTime": "2026-05-03T08:04:00.000Z",
                            "lastUpdated": "2026-05-03T09:41:00.000Z"})[:-1] + ',"messages":[')
        f.write(json.dumps({"id": "u-0", "timestamp": "2026-05-03T08:04:01.000Z", "type": "user",
                            "content": "Find why the parser drops the last header."}))
        n = 0
        while f.tell() < mb * 1024 * 1024:
            n += 1
            if n % 10 == 0:
                f.write("," + json.dumps({"id": "u-%d" % n, "timestamp": "2026-05-03T08:05:00.000Z", "type": "user",
                                          "content": "Go on with the next file, and keep the tests passing."}))
            f.write("," + json.dumps({"id": "g-%d" % n, "timestamp": "2026-05-03T08:05:01.000Z", "type": "gemini",
                                      "content": "Answer %d: %s" % (n, answer), "thoughts": thoughts,
                                      "tokens": {"input": 18234, "output": 412, "cached": 16000, "thoughts": 230,
                                                 "tool": 0, "total": 18876}, "model": "gemini-2.5-pro"}))
        f.write("]}")
    return {"id": sid, "transcript": path, "source": "gemini", "cwd": "/work/first-sound"}


def display():
    if os.environ.get("DISPLAY") and os.environ.get("QT_QPA_PLATFORM", "xcb") == "xcb":
        return "desktop, X display %s" % os.environ["DISPLAY"]
    return os.environ.get("QT_QPA_PLATFORM", "default platform")


def one_round(murla, session):
    """A fresh service, idle, then the attach: the longest ping waits of the
    idle stretch and from the attach on, each whole and less the main
    thread's wait for a processor."""
    for p in (state_path, log_path):
        try:
            os.unlink(p)
        except OSError:
            pass
    os.makedirs(os.path.dirname(state_path), exist_ok=True)
    proc = subprocess.Popen([murla, "--service", "--socket", sock_path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    pinger = ready = None
    try:
        if not wait_for(lambda: accepting(sock_path), 60):
            return None
        time.sleep(2.0)  # the start's own work done
        ready = ReadyClock(proc.pid)
        pinger = Pinger(sock_path)
        t_idle = time.time()
        time.sleep(IDLE_S)
        follower = LogFollower(log_path)
        follower.new()  # read on from here: each look reads only what came since
        t_attach = time.time()
        send_command(sock_path, dict(session, cmd="attach"))
        started = wait_for(lambda: [log_time(e) for e in follower.new() if e.get("msg") == "playback started"],
                           QUIET_WINDOW_S if session["source"] == "gemini" else 120, 0.05)
        if started:
            until, spoke = started[0] + 1.0, True
        elif session["source"] == "gemini":
            until, spoke = t_attach + QUIET_WINDOW_S, False
        else:
            return None
        time.sleep(max(0.0, until - time.time()))
        pinger.stop()
        sent = pinger.sent
        pinger = None
        time.sleep(0.5)  # the last lines logged
        entries = read_log(log_path)
        return {"idle": longest_ping_wait(entries, sent, t_idle, t_attach),
                "attach": longest_ping_wait(entries, sent, t_attach, until),
                "idle_own": longest_ping_wait(entries, sent, t_idle, t_attach, ready),
                "attach_own": longest_ping_wait(entries, sent, t_attach, until, ready),
                "window": until - t_attach, "spoke": spoke}
    finally:
        if pinger:
            pinger.stop()
        if ready:
            ready.stop()
        stop_service(proc)


def figures(r):
    return ("longest wait idle %6.1f ms, first attach %6.1f ms; less the main thread's wait for a processor: "
            "idle %5.1f ms, first attach %5.1f ms" % (r["idle"], r["attach"], r["idle_own"], r["attach_own"]))


def main():
    returning_user()
    makers = {"claude": claude_session, "gemini": gemini_session}
    sessions = []
    for item in args.sessions.split(","):
        kind, _, mb = item.partition(":")
        if kind not in makers or not mb:
            sys.exit("--sessions takes kind:MB items, kind claude or gemini: %r" % item)
        session = makers[kind](float(mb))
        day_ago = time.time() - 86400
        os.utime(session["transcript"], (day_ago, day_ago))
        sessions.append((kind, float(mb), session))
    print("== pings at the first attach after a start (%s; %s)" % (display(), load_line()), flush=True)
    all_ok = True
    for kind, mb, session in sessions:
        beyond = {"after": [], "before": []}
        ok_rounds = 0
        for r in range(args.rounds):
            builds = ([("before", args.before)] if args.before else []) + [("after", args.murla)]
            for name, murla in builds:
                result = one_round(murla, session)
                tag = "%s %.0f MB, round %d%s" % (kind, mb, r + 1, ", before" if name == "before" else "")
                if result is None:
                    print("  %s: the reply was never played" % tag, flush=True)
                    continue
                beyond[name].append((result["attach"] - result["idle"], result["attach_own"] - result["idle_own"]))
                line = "  %s: %s (%.1f s, %s)" % (tag, figures(result), result["window"],
                                                  "to 1 s after its first sound" if result["spoke"] else
                                                  "nothing spoken")
                if name == "after":
                    ok = result["attach_own"] <= result["idle_own"] + GOAL_MS
                    ok_rounds += ok
                    line += "  goal: within %g ms of idle  %s" % (GOAL_MS, "ok" if ok else "MISSED")
                print(line + "  (%s)" % load_line(), flush=True)
        all_ok = all_ok and ok_rounds == args.rounds
        for name in ("before", "after"):
            if beyond[name]:
                print("  %s %.0f MB%s: the most the first attach went beyond idle: %.1f ms whole, %.1f ms less the "
                      "wait for a processor" % (kind, mb, ", before" if name == "before" else "",
                                                max(b[0] for b in beyond[name]), max(b[1] for b in beyond[name])),
                      flush=True)
        print("  %s %.0f MB: %d of %d rounds within the goal" % (kind, mb, ok_rounds, args.rounds), flush=True)
    return all_ok


sys.exit(0 if main() else 1)
