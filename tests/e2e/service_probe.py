"""What the end-to-end drivers share: reading the service's JSON files while
it rewrites them, waiting for a condition, its log, and running it."""
import json
import os
import signal
import socket
import subprocess
import sys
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


def append_text(path, text):
    """Text added with one write(), as the agents append (folders made)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, text.encode("utf-8"))
    finally:
        os.close(fd)


def append_record(path, record):
    """One JSON line added with one write(), as the agents append."""
    append_text(path, json.dumps(record, separators=(",", ":")) + "\n")


def claude_answer(mid, lines):
    """A Claude Code assistant record whose text is `lines`, one chunk each."""
    return {"type": "assistant", "uuid": mid, "timestamp": "2026-06-06T10:00:00.000Z", "cwd": "/work/demo",
            "message": {"id": "m-" + mid, "role": "assistant",
                        "content": [{"type": "text", "text": "\n".join(lines)}]}}


def log_entries(path):
    """The service log's lines that parse, oldest first."""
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


def tailer_follows(log_path, session_id):
    """Whether the log says the session's tailer has started (fresh or
    resumed): from then on whatever is appended to its transcript is read.
    The log names a session by the first 8 characters of its id."""
    return any(e.get("msg") in ("native tailer started (forward-only)", "native tailer resumed")
               and (e.get("input") or {}).get("sessionId") == session_id[:8] for e in log_entries(log_path))


def chunks_begun(log_path, session_id, entries=None):
    """(message id, length) of every chunk of the session whose sound started
    (a chunk whose output never started logs no "playback started")."""
    out = []
    for entry in entries if entries is not None else log_entries(log_path):
        if entry.get("msg") != "playback started":
            continue
        fields = entry.get("input") or {}
        if fields.get("sessionId") == session_id:
            out.append((fields.get("messageId"), fields.get("length")))
    return out


def chunks_heard(log_path, session_id, entries=None):
    """(message id, length) of every chunk of the session the player played
    to its end: a "playback started" followed by a successful "chunk
    finished" before anything else began or the queue was cleared."""
    out = []
    playing = None
    for entry in entries if entries is not None else log_entries(log_path):
        msg = entry.get("msg")
        if msg == "playback started":
            fields = entry.get("input") or {}
            ours = fields.get("sessionId") == session_id
            playing = (fields.get("messageId"), fields.get("length")) if ours else None
        elif msg == "chunk finished":
            if playing and (entry.get("result") or {}).get("flag") is True:
                out.append(playing)
            playing = None
        elif msg in ("skip", "queue cleared", "murla up"):
            playing = None
    return out


def run_entries(log_path, run):
    """The log entries of the service's `run`-th start (0 the first)."""
    starts = [i for i, e in enumerate(log_entries(log_path)) if e.get("msg") == "murla up"]
    entries = log_entries(log_path)
    if run >= len(starts):
        return []
    end = starts[run + 1] if run + 1 < len(starts) else len(entries)
    return entries[starts[run]:end]


def session_entry(state_path, session_id):
    """The state file's "sessions" entry of the id, or None."""
    for e in (read_json(state_path) or {}).get("sessions") or []:
        if isinstance(e, dict) and e.get("id") == session_id:
            return e
    return None


class Checks:
    """One line per check. The first check that fails ends the run there and
    then, with status 1: the checks after it would each wait out their own
    time-out for what can no longer come, and the runner's time-out would
    end the run with no verdict of its own. Its FAIL line names it; the
    clean-up runs first (ending what the driver started; the calling script
    ends a service from WORK/service.pid). finish() ends a run whose checks
    all passed, with status 0, after the clean-up."""

    def __init__(self, cleanup=None):
        self.failures = []
        self._cleanup = cleanup

    def __call__(self, what, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else " (" + str(detail) + ")"),
              flush=True)
        if not ok:
            self.failures.append(what)
            self.finish()
        return ok

    def clean_up(self):
        """Runs the clean-up, once however often it is asked for (a check
        that fails within it ends the run without running it again)."""
        cleanup, self._cleanup = self._cleanup, None
        if cleanup:
            cleanup()

    def finish(self):
        self.clean_up()
        if self.failures:
            print("FAIL: " + ", ".join(self.failures), file=sys.stderr)
            sys.exit(1)
        print("PASS")
        sys.exit(0)


class ScratchService:
    """The real service in the scratch home (scratch-env): its files, and
    starting and stopping it with its pid kept in WORK/service.pid for the
    calling script to end whatever outlives the test."""

    def __init__(self, murla, work):
        self.murla, self.work = murla, work
        self.running = None
        self.home = os.environ["HOME"]
        self.tmp = os.environ.get("TMPDIR", "/tmp")
        self.tts = os.path.join(self.home, ".claude/tts")
        self.state = os.path.join(self.tts, "state.json")
        self.socket = os.path.join(self.tts, "service.sock")
        self.now_playing = os.path.join(self.tts, "now-playing.json")
        self.log = os.path.join(os.environ["XDG_STATE_HOME"], "Murla/murla.ndjson")

    def _keep_pid(self, pid):
        with open(os.path.join(self.work, "service.pid"), "w") as f:
            f.write("%d\n" % pid if pid else "")

    def start(self):
        out = open(os.path.join(self.work, "murla.out"), "ab")
        proc = subprocess.Popen([self.murla, "--service", "--socket", self.socket], stdout=out, stderr=out)
        self._keep_pid(proc.pid)
        self.running = proc
        return proc

    def wait(self, proc, timeout=60):
        """The exit status, or None when it did not end in time (then killed)."""
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None
        finally:
            self._keep_pid(None)

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        return self.wait(proc)

    def end(self):
        """Ends the service when it still runs (SIGTERM; SIGKILL after ten
        seconds): the clean-up of a run that a failed check ends."""
        if self.running is not None and self.running.poll() is None:
            self.running.send_signal(signal.SIGTERM)
            self.wait(self.running, 10)

    def send(self, command):
        """One command on the control socket, as the companion tool sends it."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.socket)
            s.sendall((json.dumps(dict(command, proto=1)) + "\n").encode())
        finally:
            s.close()

    def logged(self, msg):
        return any(e.get("msg") == msg for e in log_entries(self.log))

    def logged_in(self, run, msg):
        """Whether start number `run` (0 the first) logged `msg`."""
        return any(e.get("msg") == msg for e in run_entries(self.log, run))

    def played_in(self, session_id, run):
        return chunks_begun(self.log, session_id, run_entries(self.log, run))

    def heard_in(self, session_id, run):
        return chunks_heard(self.log, session_id, run_entries(self.log, run))

    def idle(self):
        return (read_json(self.now_playing) or {}).get("state") in ("idle", "stopped")

    def chunk_files(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("murla-narr-"))

    def fresh_claude_session(self, session_id, captions):
        """A Claude Code session of one user turn that the companion tool
        lists as fresh, so that the service attaches it by itself. Its path."""
        transcript = os.path.join(self.home, ".claude/projects/-work-demo", session_id + ".jsonl")
        os.makedirs(os.path.dirname(transcript), exist_ok=True)
        os.makedirs(self.tts, exist_ok=True)
        append_record(transcript, {"type": "user", "uuid": "u-0", "cwd": "/work/demo",
                                   "message": {"role": "user", "content": "Please explain the build."}})
        with open(self.state, "w") as f:
            json.dump({"captions": captions, "speed": 1.5,
                       "discoveredSessions": [{"sessionId": session_id, "cwd": "/work/demo", "source": "claude-code",
                                               "mtimeMs": int(time.time() * 1000), "active": True}]}, f)
        return transcript
