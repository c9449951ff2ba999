#!/usr/bin/env python3
"""The running service, measured from outside as a user's machine runs it,
each figure beside its floor measured in the same run.

  service_road.py road MURLA [rounds=10]
      From the write() of an assistant line to the first sound in the
      recorded PulseAudio null sink, in interleaved rounds of three: the
      floor (espeak-ng alone on the same text with the worker's voice and
      rate, plus a plain PulseAudio client, paplay, started on its output
      into the same sink), a message to a fresh stream (the one before ended
      long enough ago for its stream to be gone) and one to a stream still
      open (half a second after the one before was heard out). Goals, as
      medians of per-round figures: first sound within 1.3 times the floor
      in both cases, and the open stream no more than 30 ms slower than the
      fresh one. Beside them, without a goal, the warm floor of the same
      rounds (floor/warm_speaker.py: libespeak-ng kept loaded, streaming
      each block into a pacat stream kept open on the same sink) and the
      ratio to it: what is left once no process starts.
  service_road.py idle MURLA BARE [seconds=60] [sessions=5,50]
      For each count, that many sessions attached through tts:// links and
      nothing to say, beside a bare Qt application (BARE) run in the same
      window, the service started as a returning user starts it (as in the
      start figure): CPU share of one core, wake-ups a second (voluntary
      context switches of every thread: each is one sleep after a wake-up,
      and does not grow with the machine's load), resident memory, and the
      speech worker's own wake-ups, CPU and resident memory. Goals: wake-ups
      within 1.5 times today's figure (WAKEUPS_GOAL); CPU under 0.1 % of a
      core for five sessions and 0.5 % for fifty (on a quiet machine);
      resident memory under 40 MB for five sessions and 50 MB for fifty; the
      worker asleep (under one wake-up a second); no state-file write.
  service_road.py start MURLA BARE [rounds=10]
      Interleaved rounds: from the launch of the service, and of a bare Qt
      application that listens on a local socket (once plain, once as a
      bare tray application: BARE --tray), to a connect() on its socket
      succeeding; resident memory a second later (the service's own,
      without the worker child), as a returning user starts it (the welcome
      window of a first start already seen). Goals: the median of per-round
      ratios of the launch time to the plain floor within 1.3, the service
      under 30 MB, and the median of per-round ratios of its memory to the
      tray floor's within 1.15.
  service_road.py spoken MURLA [seconds=30] [rounds=1]
      Five sessions attached through tts:// links and left idle, in
      interleaved rounds of two cases, each from a home of its own: nothing
      to say, and each transcript ending on a short plain reply that the
      attach speaks (idle measured once the five were heard). Resident
      memory (peak over the window), anonymous memory and resident memory
      by file at the end, CPU share of one core. Goals: resident memory after
      speaking under 40 MB and within 1.15 times that of nothing spoken.

  service_road.py desktop MURLA [seconds=30] [rounds=3] [settle=20] [processes a minute=600] [BEFORE]
      A user's idle after speaking on a desktop (run it on one: a display
      with a tray and a window manager): five Claude Code sessions attached
      through tts:// links, each transcript ending on a short reply that the
      attach speaks; once all five were heard, `settle` seconds, then
      `seconds` of idle, then as long again while short processes of this
      user start beside at the given rate, as agents' builds and tests start
      them on a developer's machine. Resident memory (peak over both
      windows) and the service's CPU share of a core in each window, summed
      over its threads to the nanosecond, the load average beside; with
      BEFORE, an unchanged build measured the same way in every round,
      interleaved. Goals, medians of the rounds: under 40 MB, under 0.1 % of
      a core in both windows.

  service_road.py history MURLA [rounds=3] [MB=20] [seconds=6] [BEFORE]
      A long Aider history (markdown, read whole at the attach) and a Cline
      task of the same size attached through tts:// links to a settled
      service, in interleaved rounds: the service's anonymous resident
      memory before the attach and `seconds` after it; with BEFORE, an
      unchanged build the same way beside. Goal (median): what an Aider
      attach adds stays within the history's size (what it keeps to page
      back through) and 8 MB.

Run by bench/service-road.sh, which provides the sound server (a null sink
that never rewinds, with a silent stream keeping it running, so that it
renders in small blocks all the while), a session bus where one can be had,
and a scratch home. A sound is timed by the arrival of its first audible
sample in a recording of the sink's monitor (road_tools.Recorder): when the
server had mixed it, to within one 5 ms fragment, the same for every figure
and its floors. Prints each figure beside its floor and its goal; exits 1
when a goal is missed.
"""
import hashlib
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

from road_tools import CpuClock, ProcessLoad, Recorder, cpu_seconds, descendants, load_line, log_time, read_log, returning_user, rss_mb, service_paths, stop_service, thread_files, wait_for

mode, murla = sys.argv[1], sys.argv[2]
murla_path = os.path.realpath(murla)
home, state_path, sock, log_path = service_paths()
tts = os.path.dirname(state_path)
# Wake-ups a second of the idle service, 1.5 times today's figure on a
# quiet machine: 3.6 with 5 sessions, 3.5 with 50 (the main thread's tick,
# the index's and the worker link's; the sessions' transcript polls wake no
# thread apart, so the count does not raise it).
WAKEUPS_GOAL = 5.4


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


def start_service(program=None):
    os.makedirs(tts, exist_ok=True)
    proc = subprocess.Popen([program or murla, "--service", "--socket", sock], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(sock), 10)
    return proc


class Goals:
    def __init__(self):
        self.missed = 0
        self.checked = 0

    def under(self, name, value, goal, unit, floor=None, floor_name="floor"):
        self.checked += 1
        ok = value < goal
        if not ok:
            self.missed += 1
        beside = "" if floor is None else "%s %9.2f %-3s" % (floor_name, floor, unit)
        print("  %-50s %9.2f %-3s %-20s goal: under %g %s  %s" % (name, value, unit, beside, goal, unit,
                                                                 "ok" if ok else "MISSED"), flush=True)
        return ok

    def status(self):
        print("goals: %s" % ("all %d met" % self.checked if not self.missed
                             else "%d of %d MISSED" % (self.missed, self.checked)))
        return self.missed == 0


# ---------------------------------------------------------------- road

def espeak_floor(text, recorder, work):
    """espeak-ng alone on the text (the worker's voice and rate at speed 1.0),
    then paplay started on its output: the two times in ms."""
    wav = os.path.join(work, "floor.wav")
    t = time.monotonic()
    subprocess.run(["espeak-ng", "-v", "en-us+f3", "-s", "175", "-w", wav, "--stdin"], input=text.encode(),
                   check=True)
    synth = (time.monotonic() - t) * 1000
    t0 = time.time()
    player = subprocess.Popen(["paplay", wav])
    sound = recorder.first_sound_after(t0)
    player.wait()
    return synth, (t0, sound)


class WarmFloor:
    """The warm floor (floor/warm_speaker.py): the synthesiser kept loaded,
    streaming into a stream kept open on the same sink."""

    def __init__(self, sink):
        here = os.path.dirname(os.path.abspath(__file__))
        # The system's interpreter: a version manager's shim on the PATH
        # would only slow the start, which is not measured anyway.
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        self.proc = subprocess.Popen([python, os.path.join(here, "floor", "warm_speaker.py"), sink],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("the warm floor's speaker did not start")

    def speak(self, text, recorder):
        """(t0, index of the first sound) for one line, after it has been
        heard out."""
        t0 = time.time()
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        sound = recorder.first_sound_after(t0)
        seconds = float(self.proc.stdout.readline())
        time.sleep(max(0.0, t0 + seconds + 0.3 - time.time()))
        return t0, sound

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def split(figures):
    return "%.0f + %.0f + %.0f" % (figures["toQueue"], figures["queueing"], figures["output"])


def road(rounds):
    recorder = Recorder()
    warm = WarmFloor(os.environ.get("ROAD_SINK", "nullsink"))
    sid = "1a7e0000-0000-0000-0000-000000000001"
    cwd = "/work/road"
    path = claude_session(cwd, sid, user_line(sid, cwd))
    now_ms = int(time.time() * 1000)
    os.makedirs(tts, exist_ok=True)
    with open(state_path, "w") as f:
        json.dump({"speed": 1.0, "discoveredSessions": [
            {"sessionId": sid, "cwd": cwd, "source": "claude-code", "mtimeMs": now_ms}]}, f)
    proc = start_service()
    texts = ["The build passed on the first try this time.", "I renamed the helper and updated every caller.",
             "Two tests were flaky; both wait for the socket now.", "The cache is rebuilt only when a file changes."]
    counter = [0]
    last_finish = [0.0]

    def message(text):
        """Appends one message; its figures in ms, or nothing when one is missing."""
        before = len(log_lines())
        counter[0] += 1
        t0 = append(path, assistant("r-%d" % counter[0], text))
        sound = recorder.first_sound_after(t0)

        def find(msg):
            for e in log_lines()[before:]:
                if e.get("msg") == msg:
                    return log_time(e)
            return None

        enq = wait_for(lambda: find("chunk enqueued"), 10)
        play = wait_for(lambda: find("playback started"), 10)
        done = wait_for(lambda: find("chunk finished"), 20)
        last_finish[0] = time.time()
        if sound is None or enq is None or play is None or done is None:
            print("  a message was not heard (sound %s, enqueued %s, started %s, finished %s)" % (sound, enq, play,
                                                                                               done))
            return None
        return {"t0": t0, "sound": sound, "enq": enq, "play": play}

    def figures(m):
        sound = recorder.time_of(m["sound"])
        return {"total": (sound - m["t0"]) * 1000, "toQueue": (m["enq"] - m["t0"]) * 1000,
                "queueing": (m["play"] - m["enq"]) * 1000, "output": (sound - m["play"]) * 1000}

    try:
        wait_for(lambda: any(e.get("msg") == "kokoro worker ready" for e in log_lines()), 30)
        time.sleep(1.0)
        work = os.environ.get("TMPDIR", "/tmp")
        rows = []
        for i in range(rounds):
            text = texts[i % len(texts)]
            row = {}
            if i % 2:
                row["espeak"], row["paplay"] = espeak_floor(text, recorder, work)
                row["warm"] = warm.speak(text, recorder)
            # A fresh stream: the one before retires 1.5 s after its last sample.
            time.sleep(max(0.0, last_finish[0] + 2.5 - time.time()))
            row["fresh"] = message(text)
            # A stream still open: the chunk before was heard out (the server
            # holds at most a quarter of a second) and its stream is not
            # retired yet.
            time.sleep(0.5)
            row["open"] = message(texts[(i + 1) % len(texts)])
            if not i % 2:
                time.sleep(0.3)
                row["espeak"], row["paplay"] = espeak_floor(text, recorder, work)
                row["warm"] = warm.speak(text, recorder)
            if row["fresh"] and row["open"] and row["paplay"][1] is not None and row["warm"][1] is not None:
                rows.append(row)
            print("  round %d of %d measured" % (i + 1, rounds), flush=True)
        heard = []
        for i, row in enumerate(rows):
            t0, sound = row["paplay"]
            row["paplay"] = (recorder.time_of(sound) - t0) * 1000
            t0, sound = row["warm"]
            row["warm"] = (recorder.time_of(sound) - t0) * 1000
            row["fresh"], row["open"] = figures(row["fresh"]), figures(row["open"])
            print("  round %2d: floor %5.1f ms (espeak-ng %5.1f + paplay %5.1f), warm floor %5.1f ms   "
                  "fresh %5.1f ms (%s)   open %5.1f ms (%s)" % (
                      i + 1, row["espeak"] + row["paplay"], row["espeak"], row["paplay"], row["warm"],
                      row["fresh"]["total"], split(row["fresh"]), row["open"]["total"], split(row["open"])))
            # A sound heard before its chunk was even queued is another
            # one (a tail, a stray sound): the round says nothing.
            if min(row[c]["total"] - row[c]["toQueue"] for c in ("fresh", "open")) < 0:
                print("            (left out: a sound came before its chunk was queued)")
            else:
                heard.append(row)
        rows = heard
        if len(rows) < rounds:
            print("  %d of %d rounds complete" % (len(rows), rounds))
        if not rows:
            return False
        med = lambda values: statistics.median(list(values))
        for case in ("fresh", "open"):
            print("  %s stream, medians: detection + cleaning + synthesis %.0f ms, queueing and the stream's "
                  "start %.0f ms, the sound server to the sink %.0f ms" % (case, med(r[case]["toQueue"] for r in rows),
                                               med(r[case]["queueing"] for r in rows),
                                               med(r[case]["output"] for r in rows)))
        floor = med(r["espeak"] + r["paplay"] for r in rows)
        print("  floor, medians: espeak-ng alone %.0f ms, paplay to first sound %.0f ms" % (
            med(r["espeak"] for r in rows), med(r["paplay"] for r in rows)))
        print("  write() to first sound, medians: fresh stream %.1f ms, open stream %.1f ms, floor %.1f ms, "
              "warm floor %.1f ms" % (med(r["fresh"]["total"] for r in rows), med(r["open"]["total"] for r in rows),
                                      floor, med(r["warm"] for r in rows)))
        # The stand-in engine's warm floor is not the real engine's: shown
        # beside the goals, with no goal of its own. A ratio of medians, as
        # a figure of a few ms can read near zero in a single round.
        warm_floor = med(r["warm"] for r in rows)
        for case in ("fresh", "open"):
            print("  %s stream: first sound / warm floor (ratio of medians) %.2f x   (no goal: the stand-in engine)" % (
                case, med(r[case]["total"] for r in rows) / warm_floor if warm_floor > 0 else float("inf")))
        goals = Goals()
        for case in ("fresh", "open"):
            goals.under("%s stream: first sound / floor (median of rounds)" % case,
                        med(r[case]["total"] / (r["espeak"] + r["paplay"]) for r in rows), 1.3, "x", 1.0)
        goals.under("open stream minus fresh stream (median of rounds)",
                    med(r["open"]["total"] - r["fresh"]["total"] for r in rows), 30, "ms")
        return goals.status()
    finally:
        stop_service(proc)
        warm.close()
        recorder.close()


# ---------------------------------------------------------------- idle and start


NAMES = {}  # thread names, by (process id, thread id)


def voluntary_switches(pid):
    """Voluntary context switches of each thread of a process, by thread id."""
    counts = {}
    for t, text in thread_files(pid, "status"):
        for line in text.splitlines():
            if line.startswith("Name:"):
                NAMES[(pid, t)] = line.split(None, 1)[1].strip()
            elif line.startswith("voluntary_ctxt_switches:"):
                counts[(pid, t)] = int(line.split()[1])
    return counts


class Usage:
    """CPU seconds and voluntary switches of a set of processes over a window.
    Switches are counted per thread and sampled often (sample()): a thread
    that ends takes its count with it, so a sum over the threads alive at the
    end would lose it (and could even fall); a thread born in the window
    counts from zero."""

    def __init__(self, pids):
        self.pids = pids
        self.t0 = time.monotonic()
        self.c0 = sum(cpu_seconds(p) for p in pids)
        self.first = {}
        for p in pids:
            self.first.update(voluntary_switches(p))
        self.last = dict(self.first)

    def sample(self):
        for p in self.pids:
            for tid, n in voluntary_switches(p).items():
                self.first.setdefault(tid, 0)
                self.last[tid] = n

    def finish(self):
        self.sample()
        seconds = time.monotonic() - self.t0
        cpu = 100.0 * (sum(cpu_seconds(p) for p in self.pids) - self.c0) / seconds
        wakeups = sum(self.last[t] - self.first[t] for t in self.last) / seconds
        if os.environ.get("BENCH_DETAIL"):
            byName = {}
            for t in self.last:
                name = NAMES.get(t, "?")
                byName[name] = byName.get(name, 0) + self.last[t] - self.first[t]
            print("    wake-ups a second by thread: " + ", ".join(
                "%s %.2f" % (n, c / seconds) for n, c in sorted(byName.items(), key=lambda x: -x[1]) if c))
        return cpu, wakeups, len(self.last)


def start_bare(bare):
    path = os.path.join(tts, "bare.sock")
    proc = subprocess.Popen([bare, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(path), 10)
    return proc


def idle_case(bare, count, seconds, goals):
    returning_user()
    ids = []
    for i in range(count):
        sid = "1d1e%04d-0000-0000-0000-%012d" % (i, count)
        claude_session("/work/idle%d" % i, sid, user_line(sid, "/work/idle%d" % i))
        ids.append(sid)
    proc = start_service()
    bare_proc = start_bare(bare)
    try:
        # The index learns the sessions' folders from its first scan.
        time.sleep(2.0)
        for sid in ids:
            subprocess.run([murla, "tts://session/" + sid], timeout=10)
        ours = {sid[:8] for sid in ids}
        started = wait_for(lambda: ours <= {e.get("input", {}).get("sessionId") for e in log_lines()
                                            if e.get("msg") == "native tailer started (forward-only)"}, 30)
        print("== %d idle sessions attached through tts:// links%s (%s)" % (
            count, "" if started else ": FEWER ATTACHED", load_line()))
        time.sleep(5.0)  # the worker's start and the first passes settle
        st0 = os.stat(state_path)
        worker = descendants(proc.pid)
        ours_usage, bare_usage, worker_usage = Usage([proc.pid]), Usage([bare_proc.pid]), Usage(worker)
        peak = bare_peak = worker_peak = 0.0
        while time.monotonic() - ours_usage.t0 < seconds:
            time.sleep(0.25)
            for usage in (ours_usage, bare_usage, worker_usage):
                usage.sample()
            peak = max(peak, rss_mb(proc.pid))
            bare_peak = max(bare_peak, rss_mb(bare_proc.pid))
            worker_peak = max(worker_peak, sum(rss_mb(p) for p in worker))
        cpu, wakeups, threads = ours_usage.finish()
        bare_cpu, bare_wakeups, _ = bare_usage.finish()
        worker_cpu, worker_wakeups, _ = worker_usage.finish()
        st1 = os.stat(state_path)
        print("  (the worker is %d process%s; %d threads of ours seen in the window)" % (
            len(worker), "" if len(worker) == 1 else "es", threads))
        goals.under("wake-ups a second over %d s" % seconds, wakeups, WAKEUPS_GOAL, "/s", bare_wakeups,
                    "bare Qt")
        goals.under("CPU share of one core", cpu, 0.1 if count <= 5 else 0.5, "%", bare_cpu, "bare Qt")
        goals.under("resident memory (peak)", peak, 40 if count <= 5 else 50, "MB", bare_peak, "bare Qt")
        print("  speech worker: resident memory (peak) %.2f MB, beside the service's" % worker_peak)
        goals.under("speech worker: wake-ups a second", worker_wakeups, 1, "/s")
        print("  speech worker: CPU %.3f %% of a core" % worker_cpu)
        goals.under("state.json rewritten while nothing changed",
                    int(st1.st_mtime_ns != st0.st_mtime_ns or st1.st_ino != st0.st_ino), 1, "")
        return bool(started)
    finally:
        stop_service(bare_proc)
        stop_service(proc)


def fresh_profile(root):
    """A home and XDG folders of their own under root, so that a case
    starts from no state, index or cache another case left."""
    global home, state_path, sock, log_path, tts
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        os.environ[var] = os.path.join(root, sub)
        os.makedirs(os.environ[var], exist_ok=True)
    home, state_path, sock, log_path = service_paths()
    tts = os.path.dirname(state_path)


def resident_by_file(pid):
    """Resident kB of a process by what is mapped (its own program, ICU, the
    SVG library, the rest of the files, anonymous memory); by each file with
    BENCH_DETAIL set."""
    groups = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split()
                    path = parts[5] if len(parts) > 5 else ""
                    if os.environ.get("BENCH_DETAIL"):
                        name = os.path.basename(path) or parts[-1] if len(parts) > 5 else "anonymous"
                    elif path == murla_path:
                        name = "own code"
                    elif "libicu" in path:
                        name = "ICU"
                    elif "libQt6Svg" in path or "/imageformats/" in path:
                        name = "SVG"
                    elif path.startswith("/"):
                        name = "other files"
                    else:
                        name = "anonymous"
                elif first == "Rss:":
                    groups[name] = groups.get(name, 0) + int(line.split()[1])
    except OSError:
        pass
    return groups


def attached_idle(count, seconds, tag, reply=None):
    """Starts the service as a returning user, attaches COUNT sessions
    through tts:// links (each transcript ending on REPLY, spoken at the
    attach, when given), waits until what was to be spoken was heard, then
    measures SECONDS of idle: resident memory (peak, and by file at the
    end), RssAnon, CPU share of a core."""
    returning_user()
    ids = []
    for i in range(count):
        sid = "%s%04d-0000-0000-0000-%012d" % (tag, i, count)
        path = claude_session("/work/%s%d" % (tag, i), sid, user_line(sid, "/work/%s%d" % (tag, i)))
        if reply:
            append(path, assistant("a-%s-%d" % (tag, i), reply))
        ids.append(sid)
    proc = start_service()
    try:
        time.sleep(2.0)  # the index learns the sessions' folders from its first scan
        for sid in ids:
            subprocess.run([murla, "tts://session/" + sid], timeout=10)
        if reply:
            heard = wait_for(lambda: sum(1 for e in log_lines() if e.get("msg") == "chunk finished") >= count, 60)
            print("  %s: %s" % (tag, "the %d replies were heard" % count if heard else "FEWER REPLIES HEARD"))
        time.sleep(5.0)  # the attach's and the speech's last passes settle
        usage = Usage([proc.pid])
        peak = 0.0
        while time.monotonic() - usage.t0 < seconds:
            time.sleep(0.25)
            usage.sample()
            peak = max(peak, rss_mb(proc.pid))
        cpu, _, _ = usage.finish()
        anon = 0
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
        keep_smaps(proc.pid, tag)
        return {"rss": peak, "anon": anon / 1024.0, "cpu": cpu, "files": resident_by_file(proc.pid)}
    finally:
        stop_service(proc)


def spoken(seconds, rounds):
    """Five sessions attached by links, idle: nothing spoken beside a short
    plain reply spoken for each at the attach, interleaved."""
    root = os.environ["HOME"]
    reply = "The tests pass now; I fixed the flaky socket wait."
    print("== idle after speaking: 5 sessions attached through tts:// links, %d s idle, %d rounds (%s)" % (
        seconds, rounds, load_line()))
    rows = []
    for r in range(rounds):
        row = {}
        for case in (("quiet", "spoken") if r % 2 == 0 else ("spoken", "quiet")):
            fresh_profile(os.path.join(root, "%s-%d" % (case, r)))
            row[case] = attached_idle(5, seconds, "5b0e" if case == "spoken" else "90e1",
                                      reply if case == "spoken" else None)
        rows.append(row)
        for case in ("quiet", "spoken"):
            m = row[case]
            print("  round %d, %-6s: resident %5.1f MB (anonymous %4.1f MB), CPU %.3f %% of a core; by file (kB): %s" % (
                r + 1, case, m["rss"], m["anon"], m["cpu"],
                ", ".join("%s %d" % kv for kv in sorted(m["files"].items(), key=lambda kv: -kv[1]))), flush=True)
    med = lambda values: statistics.median(list(values))
    quiet = med(r["quiet"]["rss"] for r in rows)
    goals = Goals()
    goals.under("resident memory after speaking (median)", med(r["spoken"]["rss"] for r in rows), 40, "MB", quiet,
                "quiet")
    goals.under("  as a ratio to nothing spoken (median of rounds)",
                med(r["spoken"]["rss"] / r["quiet"]["rss"] for r in rows), 1.15, "x", 1.0, "quiet")
    print("  CPU share of one core at idle (median): after speaking %.3f %%, nothing spoken %.3f %%" % (
        med(r["spoken"]["cpu"] for r in rows), med(r["quiet"]["cpu"] for r in rows)))
    return goals.status()


def on_desktop():
    """What the X display the service runs on has: a window manager, or
    nothing said when there is no display."""
    if not os.environ.get("DISPLAY"):
        return "no X display: not a desktop"
    try:
        root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True,
                              timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "X display %s" % os.environ["DISPLAY"]
    return "X display %s, %s" % (os.environ["DISPLAY"],
                                 "a window manager" if "window id" in root else "NO WINDOW MANAGER")


def keep_smaps(pid, tag):
    """With ROAD_KEEP_SMAPS=DIR, the whole map of the process and its
    threads' names, for finding what differs between two builds."""
    keep = os.environ.get("ROAD_KEEP_SMAPS")
    if not keep:
        return
    os.makedirs(keep, exist_ok=True)
    with open("/proc/%d/smaps" % pid) as src, open(os.path.join(keep, "%s-%d.smaps" % (tag, pid)), "w") as dst:
        dst.write(src.read())
    with open(os.path.join(keep, "%s-%d.threads" % (tag, pid)), "w") as dst:
        for t in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            with open("/proc/%d/task/%s/comm" % (pid, t)) as c:
                dst.write(t + " " + c.read())


def desktop_case(program, seconds, settle, per_minute, tag):
    """A user's five sessions on a desktop: the service started as a
    returning user, five Claude Code sessions attached through tts:// links,
    each transcript ending on a short reply the attach speaks; once the five
    were heard, `settle` seconds, then `seconds` of idle, then as long again
    with short processes started beside (ProcessLoad). Resident memory
    (peak over both windows, and RssAnon at the end) and the service's CPU
    share of a core in each window, the load average at its start."""
    returning_user()
    reply = "The tests pass now; I fixed the flaky socket wait."
    ids = []
    for i in range(5):
        sid = "%s%04d-0000-0000-0000-000000000005" % (tag, i)
        path = claude_session("/work/%s%d" % (tag, i), sid, user_line(sid, "/work/%s%d" % (tag, i)))
        append(path, assistant("a-%s-%d" % (tag, i), reply))
        ids.append(sid)
    proc = start_service(program)
    out = {"heard": False}
    try:
        time.sleep(2.0)  # the index learns the sessions' folders from its first scan
        for sid in ids:
            subprocess.run([program, "tts://session/" + sid], timeout=10)
        out["heard"] = bool(wait_for(
            lambda: sum(1 for e in log_lines() if e.get("msg") == "chunk finished") >= len(ids), 60))
        time.sleep(settle)
        peak = 0.0

        def window(load):
            nonlocal peak
            loadavg = load_line()
            spawner = ProcessLoad(per_minute) if load else None
            clock = CpuClock(proc.pid)
            wakes = Usage([proc.pid])
            try:
                while time.monotonic() - clock.t0 < seconds:
                    time.sleep(0.25)
                    clock.sample()
                    wakes.sample()
                    peak = max(peak, rss_mb(proc.pid))
                cpu = clock.share()
                wakes.finish()  # with BENCH_DETAIL set, the wake-ups by thread
                if os.environ.get("BENCH_DETAIL"):
                    print("    %s, CPU ms by thread: %s" % ("processes beside" if load else "idle", ", ".join(
                        "%s %.1f" % kv for kv in clock.by_thread() if kv[1] >= 0.05)), flush=True)
            finally:
                started = spawner.stop() if spawner else 0
            return cpu, loadavg, started

        out["cpu"], out["load"], _ = window(False)
        out["cpuBusy"], out["loadBusy"], out["processes"] = window(True)
        out["rss"] = peak
        out["anon"] = rss_mb(proc.pid, "RssAnon")
        keep_smaps(proc.pid, tag)
        return out
    finally:
        stop_service(proc)


def desktop(seconds, rounds, settle, per_minute, before):
    """The user's idle after speaking (desktop_case) in interleaved rounds,
    each case from a home of its own; with `before`, an unchanged build run
    the same way in each round, beside. Goals (medians of the rounds): under
    40 MB resident, under 0.1 % of a core idle, and the same with the
    processes beside."""
    root = os.environ["HOME"]
    programs = [("this build", murla)] + ([("before", os.path.realpath(before))] if before else [])
    print("== a user's idle after speaking on a desktop (%s): 5 sessions attached through tts:// links, each "
          "reply heard, %d s to settle, %d s idle, %d s with %d short processes a minute beside, %d rounds" % (
              on_desktop(), settle, seconds, seconds, per_minute, rounds), flush=True)
    rows = {name: [] for name, _ in programs}
    for r in range(rounds):
        for name, program in (programs if r % 2 == 0 else list(reversed(programs))):
            # Short names: the control socket's path has a length limit.
            fresh_profile(os.path.join(root, "%s%d" % ("b" if name == "before" else "a", r)))
            m = desktop_case(program, seconds, settle, per_minute, "de5c" if name == "before" else "de5a")
            rows[name].append(m)
            print("  round %d, %-10s: resident %5.1f MB (anonymous %4.1f MB); CPU %.3f %% of a core (%s), "
                  "%.3f %% with %d processes started beside (%s)%s" % (
                      r + 1, name, m["rss"], m.get("anon", 0), m["cpu"], m["load"], m["cpuBusy"],
                      m["processes"], m["loadBusy"], "" if m["heard"] else "; FEWER REPLIES HEARD"), flush=True)
    med = lambda values: statistics.median(list(values))
    goals = Goals()
    mine = rows["this build"]
    floor = rows.get("before")
    beside = lambda key: med(m[key] for m in floor) if floor else None
    goals.under("resident memory after speaking (median)", med(m["rss"] for m in mine), 40, "MB",
                beside("rss"), "before")
    goals.under("CPU share of one core at idle (median)", med(m["cpu"] for m in mine), 0.1, "%",
                beside("cpu"), "before")
    goals.under("  with short processes started beside (median)", med(m["cpuBusy"] for m in mine), 0.1, "%",
                beside("cpuBusy"), "before")
    return goals.status() and all(m["heard"] for m in mine)


def write_history(kind, folder, megabytes):
    """A long session of an agent whose transcript is read whole at the
    attach, its last reply short: Aider's markdown history, or a Cline
    task's JSON document. (transcript path, session id)."""
    os.makedirs(folder, exist_ok=True)
    words = "the parser reads the socket header line by line and the cache is rebuilt when a file changes".split()
    size, n, parts = 0, 0, []
    if kind == "aider":
        path = os.path.join(folder, ".aider.chat.history.md")
        parts.append("# aider chat started at 2026-05-03 07:59:00\n\n")
        while size < megabytes * 1e6:
            n += 1
            reply = " ".join(words[(n + k) % len(words)] for k in range(400)) + ".\n"
            part = "#### Fix the header of request %d  \n\n%s\n> Tokens: 2.1k sent, 310 received.  \n\n" % (n, reply)
            parts.append(part)
            size += len(part)
        parts.append("#### And the last one  \n\nDone: the tests pass.\n\n> Tokens: 1k sent, 9 received.  \n\n")
        text = "".join(parts)
        sid = "aider-" + hashlib.md5(path.encode()).hexdigest()[:16]
    else:
        task = "17804%08d" % int(megabytes)
        folder = os.path.join(folder, task)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "api_conversation_history.json")
        items = [json.dumps({"role": "user", "content": "Fix the header.", "ts": 0})]
        while size < megabytes * 1e6:
            n += 1
            reply = " ".join(words[(n + k) % len(words)] for k in range(400)) + "."
            for item in ({"role": "user", "content": "Next request %d." % n, "ts": 2 * n},
                         {"role": "assistant", "content": reply, "ts": 2 * n + 1}):
                items.append(json.dumps(item))
                size += len(items[-1])
        items.append(json.dumps({"role": "assistant", "content": "Done: the tests pass.", "ts": 2 * n + 2}))
        text = "[" + ",".join(items) + "]"
        sid = task
    with open(path, "w") as f:
        f.write(text)
    return path, sid


def history_case(program, kind, megabytes, after):
    """The service as a returning user, a long history attached through a
    tts:// link once it has settled: its anonymous resident memory before
    the attach and `after` seconds after it."""
    returning_user()
    folder = os.path.join(home, "work", kind)
    path, sid = write_history(kind, folder, megabytes)
    os.makedirs(tts, exist_ok=True)
    with open(state_path, "w") as f:
        json.dump({"discoveredSessions": [{"sessionId": sid, "cwd": os.path.dirname(path), "source": kind,
                                           "transcript": path, "mtimeMs": int(time.time() * 1000)}]}, f)
    proc = start_service(program)
    try:
        time.sleep(3.0)
        before = rss_mb(proc.pid, "RssAnon")
        subprocess.run([program, "tts://session/" + sid], timeout=10)
        attached = wait_for(lambda: any(e.get("msg") == "attach" for e in log_lines()), 10)
        time.sleep(after)
        return {"before": before, "after": rss_mb(proc.pid, "RssAnon"), "attached": bool(attached),
                "bytes": os.path.getsize(path)}
    finally:
        stop_service(proc)


def history(rounds, megabytes, after, before):
    """A long Aider history and a Cline task of the same size attached, in
    interleaved rounds, each from a home of its own; with `before`, an
    unchanged build the same way beside. Goal (median of rounds): the
    anonymous memory an Aider attach adds, `after` seconds later, within
    the history's own size (what it keeps of it to page back through:
    its replies) and 8 MB."""
    root = os.environ["HOME"]
    programs = [("this build", murla)] + ([("before", os.path.realpath(before))] if before else [])
    print("== a %g MB history attached, anonymous resident memory %g s later, %d rounds (%s)" % (
        megabytes, after, rounds, load_line()), flush=True)
    rows = {}
    for r in range(rounds):
        for name, program in (programs if r % 2 == 0 else list(reversed(programs))):
            for kind in ("aider", "cline"):
                fresh_profile(os.path.join(root, "%s%s%d" % ("b" if name == "before" else "a", kind[0], r)))
                m = history_case(program, kind, megabytes, after)
                rows.setdefault((name, kind), []).append(m)
                print("  round %d, %-10s %-5s: RssAnon %5.1f MB before the attach, %5.1f MB %g s after%s (%s)" % (
                    r + 1, name, kind, m["before"], m["after"], after, "" if m["attached"] else "; NOT ATTACHED",
                    load_line()), flush=True)
    med = lambda values: statistics.median(list(values))
    goals = Goals()
    for name, _ in programs:
        for kind in ("aider", "cline"):
            ms = rows[(name, kind)]
            print("  %-10s %-5s: RssAnon %5.1f MB %g s after the attach (median), %5.1f MB added" % (
                name, kind, med(m["after"] for m in ms), after, med(m["after"] - m["before"] for m in ms)))
    mine = rows[("this build", "aider")]
    size = med(m["bytes"] for m in mine) / (1024 * 1024)
    floor = rows.get(("before", "aider"))
    goals.under("Aider: anonymous memory the attach added (median)", med(m["after"] - m["before"] for m in mine),
                size + 8, "MB", med(m["after"] - m["before"] for m in floor) if floor else None, "before")
    return goals.status() and all(m["attached"] for m in mine)


def idle(bare, seconds, counts):
    goals = Goals()
    complete = True
    for count in counts:
        complete &= idle_case(bare, count, seconds, goals)
    return goals.status() and complete


def start_to_accepting(cmd, path):
    """ms from the launch to a connect() that succeeds, the process's resident
    memory a second later in MB."""
    try:
        os.unlink(path)
    except OSError:
        pass
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            break
        except OSError:
            if time.monotonic() - t0 > 10:
                stop_service(proc)
                raise SystemExit("%s never accepted on %s" % (cmd[0], path))
            time.sleep(0.0002)
        finally:
            s.close()
    ms = (time.monotonic() - t0) * 1000
    time.sleep(1.0)
    rss = rss_mb(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    return ms, rss


def start(bare, rounds):
    os.makedirs(tts, exist_ok=True)
    # A returning user's start: the welcome window a first start shows (and
    # the fonts it loads) was seen before.
    returning_user()
    print("== start to the socket accepting, %d interleaved rounds (%s)" % (rounds, load_line()))
    rows = []
    for i in range(rounds):
        runs = [("bare", [bare, os.path.join(tts, "bare.sock")], os.path.join(tts, "bare.sock")),
                ("tray", [bare, "--tray", os.path.join(tts, "bare.sock")], os.path.join(tts, "bare.sock")),
                ("murla", [murla, "--service", "--socket", sock], sock)]
        row = {}
        for name, cmd, path in (runs if i % 2 else reversed(runs)):
            row[name] = start_to_accepting(cmd, path)
            time.sleep(0.3)
        rows.append(row)
        print("  round %2d: bare Qt %5.1f ms %5.1f MB   bare Qt tray %5.1f ms %5.1f MB   murla %5.1f ms %5.1f MB" % (
            i + 1, row["bare"][0], row["bare"][1], row["tray"][0], row["tray"][1], row["murla"][0],
            row["murla"][1]), flush=True)
    med = lambda values: statistics.median(list(values))
    goals = Goals()
    goals.under("launch to accepting (median, ms)", med(r["murla"][0] for r in rows),
                1.3 * med(r["bare"][0] for r in rows), "ms", med(r["bare"][0] for r in rows), "bare Qt")
    goals.under("  as a ratio to the bare application (median of rounds)",
                med(r["murla"][0] / r["bare"][0] for r in rows), 1.3, "x", 1.0, "bare Qt")
    goals.under("resident memory a second later (median)", med(r["murla"][1] for r in rows), 30, "MB",
                med(r["bare"][1] for r in rows), "bare Qt")
    # Beside a bare tray application (an icon and a one-row menu in the
    # tray, where there is one): what the service adds to what any tray
    # application costs. The plain floor's ratio is shown without a goal.
    print("  resident memory / bare Qt (median of rounds) %.2f x   (no goal); the bare tray application %.2f MB" % (
        med(r["murla"][1] / r["bare"][1] for r in rows), med(r["tray"][1] for r in rows)))
    goals.under("  as a ratio to the bare tray application (median of rounds)",
                med(r["murla"][1] / r["tray"][1] for r in rows), 1.15, "x", 1.0, "bare tray")
    return goals.status()


if mode == "road":
    ok = road(int(sys.argv[3]) if len(sys.argv) > 3 else 10)
elif mode == "idle":
    ok = idle(sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 60,
              [int(c) for c in (sys.argv[5] if len(sys.argv) > 5 else "5,50").split(",")])
elif mode == "start":
    ok = start(sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 10)
elif mode == "spoken":
    ok = spoken(int(sys.argv[3]) if len(sys.argv) > 3 else 30, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
elif mode == "history":
    arg = lambda i, default: sys.argv[i] if len(sys.argv) > i and sys.argv[i] else default
    ok = history(int(arg(3, 3)), float(arg(4, 20)), float(arg(5, 6)), arg(6, None))
elif mode == "desktop":
    arg = lambda i, default: sys.argv[i] if len(sys.argv) > i and sys.argv[i] else default
    ok = desktop(int(arg(3, 30)), int(arg(4, 3)), float(arg(5, 20)), int(arg(6, 600)), arg(7, None))
else:
    raise SystemExit("usage: service_road.py road|idle|start|spoken|desktop|history MURLA [BARE] ...")
sys.exit(0 if ok else 1)
