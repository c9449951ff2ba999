#!/usr/bin/env python3
"""Writes one agent's session as the agent does, drives the running service
to it the way a user does, and checks what was spoken (narrate-agent.sh).

narrate_agent_driver.py prepare AGENT WORK
narrate_agent_driver.py project AGENT WORK     (prints the agent's working folder)
narrate_agent_driver.py run AGENT WORK MURLA

HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_STATE_HOME name the scratch
folders the service uses; TTS_STANDIN_REQUEST_LOG the speech stand-in's log of
what it was asked to say; NARRATE_ROUTE the route (narrate-agent.sh). The
recording WORK/recording.raw is s16le mono at 24 kHz from the null sink's
monitor, started before the service.

Every agent works in one folder, PROJECT, whose name holds "." and "_"
(Claude Code names its own folder for it with "-" in their place); on the
tray route the name ends in a mark of this run. On every
route but "auto" the session is two hours old when the service starts, so
nothing attaches it by itself.
"""
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

from service_probe import (Checks, read_json, requested_texts, session_entry, tailer_follows, voiced_seconds,
                           wait_for)

HOME = os.environ["HOME"]
DATA = os.environ.get("XDG_DATA_HOME") or os.path.join(HOME, ".local/share")
CONFIG = os.environ.get("XDG_CONFIG_HOME") or os.path.join(HOME, ".config")
TTS = os.path.join(HOME, ".claude/tts")
STATE = os.path.join(TTS, "state.json")
NOW_PLAYING = os.path.join(TTS, "now-playing.json")
REQUESTS = os.environ["TTS_STANDIN_REQUEST_LOG"]
LOG = os.path.join(os.environ.get("XDG_STATE_HOME") or os.path.join(HOME, ".local/state"), "Murla/murla.ndjson")
STAMP = "2026-06-06T10:00:0%dZ"
ROUTE = os.environ.get("NARRATE_ROUTE", "auto")
# The tray lists every running aider of the user, other tests' and other
# people's too: on that route the folder's name also holds a mark of this
# run's home, so that the row the test clicks is surely its own.
PROJECT = os.path.realpath(os.path.join(HOME, "work", "my_app.v2" + (
    "-" + hashlib.sha256(HOME.encode()).hexdigest()[:8] if ROUTE == "tray" else "")))


def write_whole(path, text):
    """Replaces the file by a rename, as an agent saving a document does."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def write_in_place(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def append(path, text):
    """One write() per addition, as the agents append."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, text.encode("utf-8"))
    finally:
        os.close(fd)


def line(obj):
    return json.dumps(obj, separators=(",", ":")) + "\n"


class ClaudeCode:
    source = "claude-code"
    sid = "e2e00000-c1a0-4de0-8000-000000000001"
    link = False  # the one fresh session: attached by itself
    # Claude Code's own name for the folder: every character but letters and
    # digits as "-".
    path = os.path.join(HOME, ".claude/projects", "".join(c if c.isalnum() else "-" for c in PROJECT), sid + ".jsonl")

    def prepare(self):
        append(self.path, line({"type": "user", "uuid": "u-0", "cwd": PROJECT,
                                "message": {"role": "user", "content": "Please fix the parser."}}))

    def add(self, n, text):
        append(self.path, line({"type": "assistant", "uuid": "a-%d" % n, "timestamp": STAMP % n, "cwd": PROJECT,
                                "message": {"id": "m-%d" % n, "role": "assistant",
                                            "content": [{"type": "text", "text": text}]}}))


class Codex:
    source = "codex"
    sid = "e2e00000-c0de-4de0-8000-000000000002"
    link = True
    path = os.path.join(HOME, ".codex/sessions/2026/06/06", "rollout-2026-06-06T10-00-00-" + sid + ".jsonl")

    def prepare(self):
        append(self.path, line({"timestamp": STAMP % 0, "type": "session_meta",
                                "payload": {"id": self.sid, "cwd": PROJECT, "git": {"branch": "main"}}}) +
               line({"timestamp": STAMP % 0, "type": "response_item",
                     "payload": {"type": "message", "role": "user",
                                 "content": [{"type": "input_text", "text": "Please fix the parser."}]}}))

    def add(self, n, text):
        append(self.path, line({"timestamp": STAMP % n, "type": "response_item",
                                "payload": {"type": "message", "role": "assistant",
                                            "content": [{"type": "output_text", "text": text}]}}))


class Gemini:
    source = "gemini"
    sid = "session-2026-06-06T10-00-e2e0ge01"
    link = True
    project_hash = hashlib.sha256(PROJECT.encode()).hexdigest()  # Gemini's name for the folder
    path = os.path.join(HOME, ".gemini/tmp", project_hash, "chats", sid + ".json")

    def __init__(self):
        self.messages = [{"id": "u-0", "timestamp": STAMP % 0, "type": "user", "content": "Please fix the parser."}]

    def save(self):
        write_whole(self.path, json.dumps({"sessionId": "e2e0ge01-aaaa", "projectHash": self.project_hash,
                                           "startTime": STAMP % 0, "lastUpdated": STAMP % len(self.messages),
                                           "messages": self.messages}, indent=2))

    def prepare(self):
        self.save()

    def add(self, n, text):
        self.messages.append({"id": "g-%d" % n, "timestamp": STAMP % n, "type": "gemini", "content": text})
        self.save()


class GeminiDamaged(Gemini):
    """A Gemini session whose document is damaged when the service attaches it
    (its "messages" key twice, the last value no array, as a hand edit can
    leave it), mended before the first answer, and saved damaged again before
    the second: every answer saved after is heard, once."""
    sid = "session-2026-06-06T10-00-e2e0gd01"
    path = os.path.join(HOME, ".gemini/tmp", Gemini.project_hash, "chats", sid + ".json")
    waits_at_attach = True  # the log says so once

    def save_damaged(self):
        self.save()
        with open(self.path, encoding="utf-8") as f:
            whole = f.read().rstrip()
        write_whole(self.path, whole[:-1] + ', "messages": {"damaged": true}}')

    def prepare(self):
        self.save_damaged()

    def add(self, n, text):
        if n == 1:
            self.save()  # mended by hand: where the attach stands
            time.sleep(1.5)
        if n == 2:
            self.save_damaged()
            time.sleep(0.5)
        super().add(n, text)


class GeminiMended(GeminiDamaged):
    """A Gemini session whose document is damaged when the service attaches
    it, and mended by the save that brings the first answer: that answer is
    heard, and nothing from before the attach."""
    sid = "session-2026-06-06T10-00-e2e0gm01"
    path = os.path.join(HOME, ".gemini/tmp", Gemini.project_hash, "chats", sid + ".json")

    def add(self, n, text):
        Gemini.add(self, n, text)


OLD_ANSWERS = ["An old answer from two hours ago.", "Another old answer, the newest before the attach."]


class GeminiCut(Gemini):
    """A Gemini session with two old answers whose document is cut short when
    the service attaches it (caught mid-save), and mended by the save that
    brings the first answer, a temporary file renamed over it: that answer is
    heard once, and nothing older."""
    sid = "session-2026-06-06T10-00-e2e0gc01"
    path = os.path.join(HOME, ".gemini/tmp", Gemini.project_hash, "chats", sid + ".json")
    waits_at_attach = True

    def prepare(self):
        for n, text in enumerate(OLD_ANSWERS):
            self.messages.append({"id": "g-old-%d" % n, "timestamp": STAMP % 0, "type": "gemini", "content": text})
        self.save()
        with open(self.path, encoding="utf-8") as f:
            whole = f.read()
        write_whole(self.path, whole[:len(whole) * 2 // 3])


class OpenCode:
    source = "opencode"
    sid = "ses_e2e0opencode01"
    link = True
    storage = os.path.join(DATA, "opencode/storage")
    path = os.path.join(storage, "message", sid)

    def message(self, mid, role, text, extra):
        # The text first, in its part file; then the message, as OpenCode does.
        write_whole(os.path.join(self.storage, "part", mid, "prt_" + mid[4:] + ".json"),
                    json.dumps({"id": "prt_" + mid[4:], "messageID": mid, "type": "text", "text": text}))
        record = {"id": mid, "role": role, "sessionID": self.sid, "time": {"created": 1780000000000}}
        record.update(extra)
        write_whole(os.path.join(self.path, mid + ".json"), json.dumps(record))

    def prepare(self):
        # The session's own record (it names the folder), then the first prompt.
        write_whole(os.path.join(self.storage, "session", "4b0ea68d7af9a6031a7ffda7ad66e0cb83315750", self.sid + ".json"),
                    json.dumps({"id": self.sid, "version": "0.15.8", "projectID": "4b0ea68d7af9a6031a7ffda7ad66e0cb83315750",
                                "directory": PROJECT, "title": "Fix the parser",
                                "time": {"created": 1780000000000, "updated": 1780000000000}}))
        self.message("msg_0000", "user", "Please fix the parser.", {})

    def add(self, n, text):
        time.sleep(0.02)  # message files are told apart by their times
        self.message("msg_000%d" % n, "assistant", text,
                     {"time": {"created": 1780000000000 + n, "completed": 1780000000100 + n},
                      "path": {"cwd": PROJECT, "root": PROJECT}})


class OpenCodeLate(OpenCode):
    """An OpenCode session whose replies' records are written complete before
    their text parts can be read: missing, then empty, then half-written, each
    whole a second later (written in place, as a part is while its text
    streams). Every reply is heard once."""
    sid = "ses_e2e0opencode02"
    path = os.path.join(OpenCode.storage, "message", sid)

    def add(self, n, text):
        time.sleep(0.02)
        mid = "msg_000%d" % n
        part = os.path.join(self.storage, "part", mid, "prt_" + mid[4:] + ".json")
        whole = json.dumps({"id": "prt_" + mid[4:], "messageID": mid, "type": "text", "text": text})
        if n == 2:
            write_in_place(part, "")
        elif n == 3:
            write_in_place(part, whole[:len(whole) // 2])
        write_whole(os.path.join(self.path, mid + ".json"),
                    json.dumps({"id": mid, "role": "assistant", "sessionID": self.sid,
                                "time": {"created": 1780000000000 + n, "completed": 1780000000100 + n},
                                "path": {"cwd": PROJECT, "root": PROJECT}}))
        time.sleep(1.0)
        write_in_place(part, whole)


class Cline:
    source = "cline"
    sid = "1780000000123"
    link = True
    path = os.path.join(CONFIG, "Code/User/globalStorage/saoudrizwan.claude-dev/tasks", sid,
                        "api_conversation_history.json")

    def __init__(self):
        # The task's first request carries Cline's environment details, which
        # name the folder it works in.
        details = ("<environment_details>\n# VSCode Visible Files\n(No visible files)\n\n"
                   "# Current Working Directory (%s) Files\nparser.py\n</environment_details>" % PROJECT)
        self.messages = [{"role": "user", "content": [{"type": "text", "text": "<task>\nPlease fix the parser.\n</task>"},
                                                      {"type": "text", "text": details}],
                          "ts": 1780000000123}]

    def prepare(self):
        write_in_place(self.path, json.dumps(self.messages))

    def add(self, n, text):
        self.messages.append({"role": "assistant", "ts": 1780000000200 + n,
                              "content": [{"type": "text", "text": "<thinking>Say it plainly.</thinking>\n" + text}]})
        write_in_place(self.path, json.dumps(self.messages))  # Cline rewrites the file in place


class ClineMended(Cline):
    """A Cline task with two old answers whose file is caught half-written
    when the service attaches it (Cline rewrites it in place), and mended by
    the save that brings the first answer: that answer is heard once, and
    nothing older."""
    sid = "1780000000456"
    path = os.path.join(os.path.dirname(os.path.dirname(Cline.path)), sid, "api_conversation_history.json")
    waits_at_attach = True

    def prepare(self):
        for n, text in enumerate(OLD_ANSWERS):
            self.messages.append({"role": "assistant", "ts": 1780000000150 + n, "content": text})
        whole = json.dumps(self.messages)
        write_in_place(self.path, whole[:len(whole) // 2])


class Pi:
    source = "pi"
    sid = "e2e00000-0b1e-4de0-8000-000000000006"
    link = True
    path = os.path.join(HOME, ".pi/agent/sessions", "--" + PROJECT[1:].replace("/", "-") + "--",
                        "2026-06-06T10-00-00-000Z_" + sid + ".jsonl")

    def prepare(self):
        append(self.path, line({"type": "session", "version": 3, "id": self.sid, "timestamp": STAMP % 0,
                                "cwd": PROJECT}) +
               line({"type": "message", "id": "p-0", "timestamp": STAMP % 0,
                     "message": {"role": "user", "content": "Please fix the parser."}}))

    def add(self, n, text):
        append(self.path, line({"type": "message", "id": "p-%d" % n, "parentId": "p-%d" % (n - 1),
                                "timestamp": STAMP % n,
                                "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}}))


class Aider:
    source = "aider"
    link = True  # to the row the companion tool lists: on that route it is found no other way
    path = os.path.join(PROJECT, ".aider.chat.history.md")
    # The id every route of this build gives the history: its path's digest.
    sid = "aider-" + hashlib.md5(os.path.realpath(path).encode()).hexdigest()[:16]

    def prepare(self):
        append(self.path, "\n# aider chat started at 2026-06-06 10:00:00\n\n> Aider v0.86.1  \n> Main model: sonnet  \n")
        if ROUTE != "auto":
            return
        with open(STATE, encoding="utf-8") as f:
            state = json.load(f)
        state["discoveredSessions"] = [{"sessionId": self.sid, "source": "aider", "transcript": self.path,
                                        "cwd": os.path.dirname(self.path), "mtimeMs": 1780000000000}]
        write_whole(STATE, json.dumps(state))

    def add(self, n, text):
        # The prompt, the reply, then Aider's note of two lines after it.
        append(self.path, "\n#### step %d please  \n\n%s\n\n> Tokens: 1.2k sent, 40 received.\nCost: $0.01 message.  \n"
               % (n, text))


AGENTS = {a.source: a for a in (ClaudeCode, Codex, Gemini, OpenCode, Cline, Pi, Aider)}
AGENTS["gemini-damaged"] = GeminiDamaged
AGENTS["gemini-mended"] = GeminiMended
AGENTS["gemini-cut"] = GeminiCut
AGENTS["cline-mended"] = ClineMended
AGENTS["opencode-late"] = OpenCodeLate


def requests():
    return requested_texts(REQUESTS)


def words(text):
    return " ".join(text.split())


def age_by_two_hours(path):
    """An older session: nothing attaches it by itself, only the route does."""
    then = time.time() - 7200
    inside = [os.path.join(path, f) for f in os.listdir(path)] if os.path.isdir(path) else []
    for p in inside + [path]:
        os.utime(p, (then, then))


def run_checked(check, what, args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)
    check(what, done.returncode == 0, (done.stdout + done.stderr).strip())
    return done


def attach_by_route(agent, murla, check):
    """Attaches the session the way the route's user does."""
    if ROUTE == "auto":
        if agent.link:
            done = subprocess.run([murla, "tts://session/" + agent.sid], capture_output=True, text=True, timeout=30)
            check("the link is handed to the service", done.returncode == 0, done.stderr.strip())
    elif ROUTE == "search":
        # The index has the session (its cache is written after each change),
        # then the panel is opened by a second launch, the session's id typed
        # as a filter and Return pressed on its row.
        cache = os.path.join(os.environ["XDG_CACHE_HOME"], "Murla/sessions.json")
        check("the session index lists the session",
              wait_for(lambda: agent.sid in json.dumps(read_json(cache) or {}), 30) is not None)
        run_checked(check, "a second launch opens the search panel", [murla])
        panel = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Search"],
                                       capture_output=True, text=True).stdout.split()
        focused = lambda: panel() and subprocess.run(["xdotool", "getwindowfocus"], capture_output=True,
                                                     text=True).stdout.strip() in panel()
        check("the search panel is shown with the keyboard focus", wait_for(focused, 30) is not None)
        subprocess.run(["xdotool", "type", "--delay", "30", "session:" + agent.sid[:8]], timeout=30)
        time.sleep(1.5)  # the debounce and the answer, several times over
        subprocess.run(["xdotool", "key", "Return"], timeout=30)
        check("Return hides the panel", wait_for(lambda: not panel(), 30) is not None)
    elif ROUTE in ("tts-short", "tts-sub"):
        where = PROJECT if ROUTE == "tts-short" else os.path.join(PROJECT, "src", "parser")
        os.makedirs(where, exist_ok=True)
        done = run_checked(check, "`tts on --source %s` in %s" % (agent.source, where),
                           ["tts", "on", "--source", agent.source], cwd=where)
        check("it says what it attached", done.stdout.startswith("attached ") and agent.sid in done.stdout,
              done.stdout)
    elif ROUTE == "tts-copied":
        copied = subprocess.run([os.environ["NARRATE_CTL_INVOCATION"], agent.source], capture_output=True, text=True,
                                timeout=30).stdout.strip()
        check("the copied command is the runnable form",
              copied.endswith(" on --source " + agent.source) and "ctl.js" in copied, copied)
        done = run_checked(check, "the copied command in the agent's folder", ["/bin/sh", "-c", copied], cwd=PROJECT)
        check("it says what it attached", done.stdout.startswith("attached ") and agent.sid in done.stdout,
              done.stdout)
    elif ROUTE == "tray":
        report = os.path.join(os.path.dirname(REQUESTS), "tray-click.out")
        clicked = wait_for(lambda: "clicked" in (open(report).read() if os.path.exists(report) else ""), 90)
        check("the tray's attach row of the running aider is clicked", clicked is not None,
              open(report).read() if os.path.exists(report) else "no report")


def main():
    mode, name, work = sys.argv[1:4]
    agent = AGENTS[name]()
    if mode == "project":
        print(PROJECT)
        return 0
    if mode == "prepare":
        os.makedirs(PROJECT, exist_ok=True)
        agent.prepare()
        if ROUTE != "auto":
            age_by_two_hours(agent.path)
        return 0

    murla = sys.argv[4]
    rec_path = os.path.join(work, "recording.raw")
    check = Checks()  # the calling script ends the service and the sound server
    samples = []  # (wall time, state, messageId, chunkIndex)
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            doc = read_json(NOW_PLAYING)
            if isinstance(doc, dict):
                samples.append((time.time(), doc.get("state"), doc.get("messageId"), doc.get("chunkIndex")))
            time.sleep(0.02)

    threading.Thread(target=sampler, daemon=True).start()

    def attached():
        state = read_json(STATE) or {}
        return any(isinstance(e, dict) and e.get("id") == agent.sid and e.get("source") == agent.source
                   for e in state.get("sessions") or [])

    def log_lines(saying):
        return [l.strip() for l in open(LOG, encoding="utf-8", errors="replace")
                if saying in l] if os.path.exists(LOG) else []

    waits = "attach waits for a readable document"
    wait_for(lambda: os.path.exists(os.path.join(TTS, "service.sock")), 15)
    attach_by_route(agent, murla, check)
    check("the %s session is attached through the route a user takes (%s)" % (agent.source, ROUTE),
          wait_for(attached, 60) is not None, json.dumps(read_json(STATE)))
    check("its tailer follows the session", wait_for(lambda: tailer_follows(LOG, agent.sid), 60) is not None)
    if getattr(agent, "waits_at_attach", False):
        # The tailer has looked at the damaged document: the save that mends
        # it comes after the attach, however busy the machine.
        check("the log says the attach waits for a readable document", wait_for(lambda: log_lines(waits), 30))

    def placed():
        # The session's progress is stored once its cursor is chosen and the
        # first read is done: a save after that is news to the tailer.
        return "resume" in (session_entry(STATE, agent.sid) or {})

    check("its cursor is placed", wait_for(placed, 60) is not None, json.dumps(read_json(STATE)))

    label = {"claude-code": "Claude Code", "opencode": "Open Code", "cline": "Cline", "pi": "Pi"}.get(agent.source,
                                                                                                       agent.source)
    texts = ["The first answer from %s is here." % label,
             "Next comes the second answer from %s." % label,
             "Finally the third answer from %s ends the turn." % label]
    t0 = time.time()
    for n, text in enumerate(texts, start=1):
        agent.add(n, text)
        time.sleep(0.3)

    def windows():
        """Each stretch of playing one chunk: (messageId, chunkIndex, start, end)."""
        out = []
        for when, state, mid, chunk in samples:
            if state != "playing" or not mid:
                continue
            if out and out[-1][0] == mid and out[-1][1] == chunk:
                out[-1][3] = when
            else:
                out.append([mid, chunk, when, when])
        return out

    spoken = wait_for(lambda: len(requests()) >= len(texts) and len({(w[0], w[1]) for w in windows()}) >= len(texts)
                      and (read_json(NOW_PLAYING) or {}).get("state") == "idle", 90)
    time.sleep(1.5)  # anything spoken twice would come now
    asked = requests()
    check("the speech stand-in was asked for each text once, in order, and nothing else",
          [words(t) for t in asked] == [words(t) for t in texts], json.dumps(asked))
    check("playback went idle after the last answer", spoken is not None)

    def voiced(t_from, t_to):
        return voiced_seconds(rec_path, t_from, t_to)

    played = windows()
    chunks = []
    for mid, chunk, begin, end in played:
        if not chunks or chunks[-1][:2] != [mid, chunk]:
            chunks.append([mid, chunk, begin, end])
    check("each text played as its own chunk, once", len(chunks) == len(texts),
          json.dumps([c[:2] for c in chunks]))
    for i, (mid, chunk, begin, end) in enumerate(chunks):
        heard = voiced(begin - 0.1, end + 0.3)
        check("chunk %d is heard in the recording (%.1f s of sound)" % (i + 1, heard), heard >= 0.3)
    check("nothing is heard before the first answer", voiced(t0 - 1.0, t0) == 0.0)
    said = log_lines("transcript cannot be read")
    check("the log never says the transcript cannot be read", not said, "\n".join(said[:3]))
    waited = log_lines(waits)
    expected = 1 if getattr(agent, "waits_at_attach", False) else 0
    check("the log says %d time(s) that the attach waits for a readable document" % expected,
          len(waited) == expected, "\n".join(waited[:3]))
    stop.set()
    check.finish()


if __name__ == "__main__":
    sys.exit(main())
