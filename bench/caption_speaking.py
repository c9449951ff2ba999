#!/usr/bin/env python3
"""What the running service spends while a long reply is spoken with the
caption window shown, for one or more builds side by side.

  caption_speaking.py SECONDS ROUNDS MURLA [OTHER_MURLA ...]

Run by bench/caption-speaking.sh, which gives it a private X server with a
window manager (1366x768), a PulseAudio null sink and a session bus. For each
round and each build (their order alternating between rounds), a real
service starts from a home of its own as a returning user, captions on, and
attaches a Claude Code session; a short reply is heard out first, so that
the worker, the player and the caption window are warm. Then a plain reply
of about three minutes of speech is appended, and from its first sound the
service's CPU time (user and system, its own threads only, not the speech
worker's) is read over SECONDS seconds while the reply plays. Last in each
round, the last build again with the caption window closed (the control
socket's "hide"): what speaking costs the service without the window.

Printed per round and case: the service's CPU as a share of one core, its
main thread's share, the speech worker's beside it, how much of the window
a chunk was playing; with BENCH_DETAIL set, the CPU by thread. Then per case
the median over the rounds, and for each build after the first the median
of the per-round ratios to the first (the unchanged code, when comparing),
of the whole service and of what the window adds to the service without it.
BENCH_PERF=PREFIX records a call-graph profile of each case (PREFIX.PID).

Goal (when two builds are given): the second uses at most a fifth of the
first's CPU (median of per-round ratios). Exits 1 when the goal is missed, a
reply is not heard, the caption window is not on screen when it should be,
or speech did not fill the window.
"""
import json
import os
import statistics
import subprocess
import sys
import time

from road_tools import (assistant_line, cpu_seconds, descendants, linked_claude_session, load_line, log_time,
                        read_log, returning_user, send_command, stop_service, thread_files, use_profile, wait_for)

GOAL_RATIO = 0.2
TITLE = "Murla . Narration"

WORDS = ("the parser reads each line once and keeps only what it needs while the cache holds the newest "
         "results for the next request so nothing is computed twice and the build passes again after the "
         "change to the queue which now waits for the socket before it sends anything else").split()


def reply_text(words):
    """Plain sentences, the same every time: no markdown, every word spoken."""
    out, n, k = [], 0, 0
    while n < words:
        length = 9 + (k * 5) % 9
        out.append(" ".join(WORDS[(k * 7 + i * 3) % len(WORDS)] for i in range(length)).capitalize() + ".")
        n += length
        k += 1
    return " ".join(out)


def append(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def threads_cpu(pid):
    """CPU seconds by thread id: (name, seconds)."""
    out = {}
    for tid, raw in thread_files(pid, "stat"):
        fields = raw.rsplit(")", 1)[1].split()
        out[tid] = (raw[raw.index("(") + 1:raw.rindex(")")],
                    (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))
    return out


def by_name(before, after):
    """CPU seconds spent between two readings, summed by thread name."""
    out = {}
    for tid, (name, value) in after.items():
        out[name] = out.get(name, 0.0) + value - before.get(tid, (name, 0.0))[1]
    return out


def caption_window_shown():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def run_case(murla, root, seconds, window):
    """One service speaking one long reply, the caption window shown or not:
    its CPU over the window, or what went wrong."""
    home, state_path, sock, log_path = use_profile(root)
    returning_user()
    path = linked_claude_session(home, state_path, "ca9710e0-0000-0000-0000-000000000073", "/work/captions",
                                 speed=1.0, captions=True)

    def logged(mark, msg):
        return [e for e in read_log(log_path)[mark:] if e.get("msg") == msg]

    proc = subprocess.Popen([murla, "--service", "--socket", sock], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: logged(0, "native tailer started (forward-only)"), 60):
            return "the session was never attached"
        wait_for(lambda: logged(0, "kokoro worker ready"), 60)
        mark = len(read_log(log_path))
        append(path, assistant_line("warm", "The build passed on the first try this time, and every test is green."))
        if not wait_for(lambda: logged(mark, "chunk finished"), 60):
            return "the warm-up reply was never heard out"
        if not wait_for(caption_window_shown, 10):
            return "the caption window is not on screen"
        if not window:
            send_command(sock, {"cmd": "hide"})
            if not wait_for(lambda: not caption_window_shown(), 10):
                return "the caption window did not close"
        time.sleep(2.0)
        mark = len(read_log(log_path))
        append(path, assistant_line("long", reply_text(500)))
        if not wait_for(lambda: logged(mark, "playback started"), 60):
            return "the long reply was never played"
        worker = descendants(proc.pid)
        w0 = {p: cpu_seconds(p) for p in worker}
        t0, since = time.monotonic(), time.time()
        c0, th0 = cpu_seconds(proc.pid), threads_cpu(proc.pid)
        profile = os.environ.get("BENCH_PERF")
        if profile:
            subprocess.run(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "300", "-p", str(proc.pid),
                            "-o", "%s.%d" % (profile, proc.pid), "--", "sleep", str(seconds)],
                           stdout=subprocess.DEVNULL)
        else:
            time.sleep(seconds)
        c1, th1 = cpu_seconds(proc.pid), threads_cpu(proc.pid)
        wall, until = time.monotonic() - t0, time.time()
        # A worker that ended within the window leaves nothing to read: it is left out.
        w1 = sum(cpu_seconds(p) - w0[p] for p in worker if os.path.exists("/proc/%d" % p))
        if caption_window_shown() != window:
            return "the caption window %s within the window" % ("went" if window else "came back")
        # How much of the window a chunk was playing: the reply must fill it.
        playing = 0.0
        for e in logged(mark, "playback started"):
            start = log_time(e)
            end = start + float(e.get("result", {}).get("duration", 0))
            playing += max(0.0, min(end, until) - max(start, since))
        if playing < 0.8 * (until - since):
            return "speech played only %.1f s of the %.1f s window" % (playing, until - since)
        main = th1.get(str(proc.pid), ("", 0.0))[1] - th0.get(str(proc.pid), ("", 0.0))[1]
        return {"cpu": 100 * (c1 - c0) / wall, "main": 100 * main / wall, "worker": 100 * w1 / wall,
                "playing": playing / (until - since),
                "threads": {k: 100 * v / wall for k, v in by_name(th0, th1).items()}}
    finally:
        stop_service(proc)


def main():
    seconds, rounds, builds = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    root = os.environ["HOME"]
    print("== a long reply spoken with the caption window shown (1366x768, window manager): the service's CPU "
          "over %.0f s, %d rounds (%s)" % (seconds, rounds, load_line()), flush=True)
    cases = [(b, True, "build %d" % (i + 1)) for i, b in enumerate(builds)]
    cases.append((builds[-1], False, "build %d, caption window closed" % len(builds)))
    for i, b in enumerate(builds):
        print("  build %d: %s" % (i + 1, b))
    rows = []
    for r in range(rounds):
        order = list(range(len(builds)))
        if r % 2:
            order.reverse()
        row = {}
        for i in order + [len(builds)]:
            murla, window, label = cases[i]
            case = run_case(murla, os.path.join(root, "round%d-case%d" % (r, i)), seconds, window)
            if isinstance(case, str):
                print("  round %d, %s: %s" % (r + 1, label, case), flush=True)
                return False
            row[i] = case
            print("  round %d, %-32s service %5.2f %% of a core (main thread %5.2f %%), speech worker %5.2f %%, "
                  "speaking %3.0f %% of the window   (%s)" % (r + 1, label + ":", case["cpu"], case["main"],
                                                           case["worker"], 100 * case["playing"], load_line()),
                  flush=True)
            if os.environ.get("BENCH_DETAIL"):
                busy = sorted(((v, k) for k, v in case["threads"].items() if v >= 0.01), reverse=True)
                print("    by thread: " + ", ".join("%s %.2f %%" % (k, v) for v, k in busy))
        rows.append(row)
    med = lambda values: statistics.median(list(values))
    for i, (_, _, label) in enumerate(cases):
        print("  %-32s median: service %5.2f %% of a core (main thread %5.2f %%), speech worker %5.2f %%" % (
            label + ",", med(r[i]["cpu"] for r in rows), med(r[i]["main"] for r in rows),
            med(r[i]["worker"] for r in rows)))
    floor = len(builds)
    ok = True
    for i in range(1, len(builds)):
        # What the window adds to the service without it, beside the same for build 1.
        added = med((r[i]["cpu"] - r[floor]["cpu"]) / (r[0]["cpu"] - r[floor]["cpu"]) for r in rows)
        print("  %-60s %5.3f x" % ("what the window adds, build %d to build 1 (median of rounds)" % (i + 1), added))
        ratio = med(r[i]["cpu"] / r[0]["cpu"] for r in rows)
        met = ratio <= GOAL_RATIO
        ok = ok and met
        print("  %-60s %5.3f x   goal: at most %g x  %s" % (
            "build %d's service CPU to build 1's (median of rounds)" % (i + 1), ratio, GOAL_RATIO,
            "ok" if met else "MISSED"), flush=True)
    return ok


sys.exit(0 if main() else 1)
