"""Shared by the benchmarks that measure the running service from outside:
its log read back, waiting for a condition, and the first sound in a
recording of the PulseAudio null sink (24 kHz, mono, 16-bit)."""
import bisect
import datetime
import json
import os
import socket
import subprocess
import sys
import threading
import time

RATE = 24000


def read_log(path):
    """The log's lines that parse: the last one may be half written while the
    service runs."""
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def log_time(entry):
    return datetime.datetime.strptime(entry["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class LogFollower:
    """The service's log, read on from where it was last read. The main
    thread's waits it reports ("main thread waited", with the queue waited
    for) are kept as they pass."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, b""
        self.waits = []  # (queue, ms)

    def new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        self.waits += [(e.get("queue", "?"), e.get("result", {}).get("ms", 0)) for e in out
                       if e.get("msg") == "main thread waited"]
        return out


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


class Recorder:
    """The null sink's monitor recorded by sink_clock.py, a process of its
    own that dates every block by its arrival. A sound's time is the arrival
    of the block holding its first audible sample: when the server had mixed
    it (within one 5 ms fragment), however far ahead of the clock the sink
    renders. Samples are found by index during the run and turned into times
    at the end (time_of)."""

    def __init__(self, sink=None):
        sink = sink or os.environ.get("ROAD_SINK", "nullsink")
        self.path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "road-recording-%d.raw" % os.getpid())
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen([sys.executable, os.path.join(here, "sink_clock.py"), sink + ".monitor",
                                      self.path])
        self.arrivals = []  # wall-clock arrival of each block
        self.ends = []      # samples recorded once that block was in
        self.read_to = 0
        if not wait_for(lambda: self._update() or self.ends, 10):
            raise SystemExit("the sink's monitor could not be recorded")

    def _update(self):
        try:
            with open(self.path + ".times") as f:
                f.seek(self.read_to)
                text = f.read()
        except OSError:
            return
        complete = text[:text.rfind("\n") + 1]
        self.read_to += len(complete)
        for line in complete.splitlines():
            arrived, total = line.split()
            self.arrivals.append(float(arrived))
            self.ends.append(int(total) // 2)

    def first_sound_after(self, t0, limit=20.0, threshold=300):
        """The index of the first sample above the threshold in a block that
        arrived after t0; nothing within the limit."""
        end = time.time() + limit
        index = None
        with open(self.path, "rb") as f:
            while time.time() < end:
                self._update()
                if index is None:
                    first = bisect.bisect_right(self.arrivals, t0)
                    if first < len(self.ends):
                        index = self.ends[first - 1] if first > 0 else 0
                if index is not None and self.ends[-1] > index:
                    f.seek(2 * index)
                    data = f.read(2 * (self.ends[-1] - index))
                    samples = memoryview(data[:len(data) // 2 * 2]).cast("h")
                    for w in range(0, len(samples), 120):
                        part = samples[w:w + 120]
                        if max(part) > threshold or min(part) < -threshold:
                            for k, v in enumerate(part):
                                if v > threshold or v < -threshold:
                                    return index + w + k
                    index += len(samples)
                time.sleep(0.01)
        return None

    def time_of(self, index):
        """The arrival of the block holding the sample."""
        self._update()
        return self.arrivals[min(bisect.bisect_right(self.ends, index), len(self.arrivals) - 1)]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        for path in (self.path, self.path + ".times"):
            try:
                os.unlink(path)
            except OSError:
                pass


# ---------------------------------------------------------------- processes

def load_line():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return "load average %s, %s, %s on %d cores" % (one, five, fifteen, os.cpu_count())


def descendants(pid):
    """Every process below pid (children, their children...)."""
    out = []
    try:
        kids = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        return out
    for k in kids:
        out.append(int(k))
        out.extend(descendants(int(k)))
    return out


def cpu_seconds(pid):
    """User plus system CPU seconds of one process; 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid, field="VmRSS"):
    """A process's resident memory in MB (another line of its status, such
    as RssAnon, when given)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def thread_cpu_ns(pid):
    """Nanoseconds on a processor of each thread of a process (the first
    field of /proc/PID/task/TID/schedstat), by thread id; nothing once the
    process is gone."""
    out = {}
    for t, text in thread_files(pid, "schedstat"):
        try:
            out[t] = int(text.split()[0])
        except (IndexError, ValueError):
            pass
    return out


class CpuClock:
    """The processor time of a process over a window, summed over its
    threads to the nanosecond (the tick counts of /proc/PID/stat move in
    10 ms steps, a third of the goal over 30 s). sample() often: a thread
    that ends takes its time with it, so what it ran since the last sample
    is lost; a thread born in the window counts from zero."""

    def __init__(self, pid):
        self.pid = pid
        self.t0 = time.monotonic()
        self.first = thread_cpu_ns(pid)
        self.last = dict(self.first)

    def sample(self):
        for t, ns in thread_cpu_ns(self.pid).items():
            self.first.setdefault(t, 0)
            self.last[t] = ns

    def share(self):
        """Per cent of one core over the window so far."""
        self.sample()
        seconds = time.monotonic() - self.t0
        return 100.0 * sum(self.last[t] - self.first[t] for t in self.last) / 1e9 / seconds

    def by_thread(self):
        """Processor ms over the window by thread name, the busiest first."""
        names = dict(thread_files(self.pid, "comm"))
        out = {}
        for t in self.last:
            name = names.get(t, "(ended)").strip()
            out[name] = out.get(name, 0.0) + (self.last[t] - self.first[t]) / 1e6
        return sorted(out.items(), key=lambda kv: -kv[1])


class ProcessLoad:
    """What a developer's machine runs while agents build and test: short
    processes of this user started at `per_minute` a minute, each living
    0.05 to 1.5 s, one in ten a Python interpreter (whose command line a
    look for agents' processes reads), the rest `sleep`. Each is reaped;
    stop() ends those still running."""

    def __init__(self, per_minute):
        import random
        self.rng = random.Random(7)
        self.period = 60.0 / per_minute
        self.children = []
        self.started = 0
        self.running = True
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        self.python = python
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        due = time.monotonic()
        while self.running:
            life = "%.2f" % self.rng.uniform(0.05, 1.5)
            if self.started % 10 == 9:
                cmd = [self.python, "-S", "-c", "import time; time.sleep(%s)" % life]
            else:
                cmd = ["sleep", life]
            self.children.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL))
            self.started += 1
            self.children = [c for c in self.children if c.poll() is None]
            due += self.period
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join()
        for c in self.children:
            c.kill()
        for c in self.children:
            c.wait()
        return self.started


def thread_files(pid, name):
    """(thread id, text of /proc/PID/task/TID/NAME) for each thread of a
    process still there when read; nothing once the process is gone."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/%s" % (pid, t, name)) as f:
                yield t, f.read()
        except OSError:
            continue


# ---------------------------------------------------------------- the service's files

def returning_user():
    """The defaults of a user who has seen the first start's welcome window."""
    defaults = os.path.join(os.environ["XDG_CONFIG_HOME"], "Murla", "defaults.json")
    os.makedirs(os.path.dirname(defaults), exist_ok=True)
    with open(defaults, "w") as f:
        json.dump({"murla.firstRun.welcomeShown.v1": True}, f)


def use_profile(root):
    """A home and XDG folders of their own under root, for a service that
    starts from no state, index or cache another left; its files' paths as
    service_paths() gives them."""
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        os.environ[var] = os.path.join(root, sub)
        os.makedirs(os.environ[var], exist_ok=True)
    return service_paths()


def linked_claude_session(home, state_path, sid, cwd, **state):
    """A Claude Code transcript holding one user line, and a state file that
    lists its session as discovered (with any other state keys given), so
    that a service starting there attaches it by itself. The transcript's path."""
    folder = os.path.join(home, ".claude", "projects", "-" + cwd.lstrip("/").replace("/", "-"))
    os.makedirs(folder, exist_ok=True)
    os.makedirs(os.path.dirname(state_path), exist_ok=True)
    path = os.path.join(folder, sid + ".jsonl")
    with open(path, "w") as f:
        f.write(json.dumps({"type": "user", "uuid": "u-1", "sessionId": sid, "cwd": cwd,
                            "timestamp": "2026-06-06T10:00:00.000Z",
                            "message": {"role": "user", "content": "Start."}}) + "\n")
    with open(state_path, "w") as f:
        json.dump(dict(state, discoveredSessions=[
            {"sessionId": sid, "cwd": cwd, "source": "claude-code", "mtimeMs": int(time.time() * 1000)}]), f)
    return path


def assistant_line(uuid, text):
    """A Claude Code assistant transcript line holding one text block."""
    return {"type": "assistant", "uuid": uuid, "timestamp": "2026-06-06T10:00:00.000Z",
            "message": {"id": "m-" + uuid, "role": "assistant", "content": [{"type": "text", "text": text}]}}


def service_paths():
    """Where the service under test (in a scratch home) keeps its files:
    (home, state file, control socket, log)."""
    home = os.environ["HOME"]
    tts = os.path.join(home, ".claude", "tts")
    return (home, os.path.join(tts, "state.json"), os.path.join(tts, "service.sock"),
            os.path.join(os.environ["XDG_STATE_HOME"], "Murla", "murla.ndjson"))


def accepting(sock_path):
    """Whether the service's control socket takes a connection now."""
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(sock_path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def send_command(sock_path, command):
    """One command line to the service's control socket (it answers nothing)."""
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(sock_path)
        s.sendall((json.dumps(dict(command, proto=1)) + "\n").encode())
    finally:
        s.close()


def stop_service(proc):
    """SIGTERM, then SIGKILL if the service is not gone within 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# ---------------------------------------------------------------- the main queue from outside

class Pinger:
    """A "ping" line to the control socket every `period` seconds, each with
    a request id of its own; the send time of each by its id (once the line
    is in the socket). The socket answers nothing, but the service logs each
    line as its main queue takes it (longest_ping_wait)."""

    def __init__(self, sock_path, period=0.005):
        self.sock_path, self.period = sock_path, period
        self.sent, self.running, self.seq = {}, True, 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.seq += 1
            rid = "ping-%d" % self.seq
            try:
                line = (json.dumps({"cmd": "ping", "proto": 1, "requestId": rid}) + "\n").encode()
                s = socket.socket(socket.AF_UNIX)
                s.connect(self.sock_path)
                s.sendall(line)
                self.sent[rid] = time.time()
                s.close()
            except OSError:
                pass
            time.sleep(self.period)

    def stop(self):
        self.running = False
        self.thread.join()


class ReadyClock:
    """The time a thread has stood ready for a processor (run_delay in
    /proc/PID/task/TID/schedstat), sampled every millisecond or so, with the
    wall-clock time of each sample: how much of a wait a loaded machine
    alone made (ready_between)."""

    def __init__(self, pid, tid=None):
        self.path = "/proc/%d/task/%d/schedstat" % (pid, tid or pid)
        self.times, self.delays, self.running = [], [], True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                with open(self.path) as f:
                    delay = int(f.read().split()[1]) / 1e9
            except (OSError, ValueError, IndexError):
                return
            self.times.append(time.time())
            self.delays.append(delay)
            time.sleep(0.001)

    def _at(self, t):
        i = bisect.bisect_left(self.times, t)
        if i <= 0:
            return self.delays[0] if self.delays else 0.0
        if i >= len(self.times):
            return self.delays[-1]
        t0, t1 = self.times[i - 1], self.times[i]
        d0, d1 = self.delays[i - 1], self.delays[i]
        return d0 + (d1 - d0) * (t - t0) / (t1 - t0) if t1 > t0 else d1

    def ready_between(self, start, end):
        """Seconds the thread stood ready for a processor between two times."""
        return max(0.0, self._at(end) - self._at(start))

    def stop(self):
        self.running = False
        self.thread.join()


def longest_ping_wait(entries, sent, start, end, ready=None):
    """The longest wait, in ms, of a ping sent in [start, end): the log line's
    time less the time it was sent; with `ready` (a ReadyClock of the main
    thread), less the time the main thread stood ready for a processor
    meanwhile: what the main queue held the line for by itself."""
    longest = 0.0
    for e in entries:
        rid = e.get("requestId")
        if e.get("msg") != "ipc message" or rid not in sent:
            continue
        if start <= sent[rid] < end:
            logged = log_time(e)
            wait = logged - sent[rid]
            if ready:
                wait -= ready.ready_between(sent[rid], logged)
            longest = max(longest, wait * 1000)
    return longest
