#!/usr/bin/env python3
"""Drives narrate-restarts.sh: the real service stopped with SIGTERM and
started again while replies it has read are still to be heard.

narrate_restarts_driver.py MURLA WORK held-lock
    While a long reply plays, another program takes the state lock; three
    replies are written and read; the service is stopped 0.3 s later and
    started again while the lock is still held. The long reply resumes and
    the three replies follow, each once and in order; a third start (the
    lock long free) speaks nothing again.
narrate_restarts_driver.py MURLA WORK replay
    Five agents' transcripts written as their agents write them (Claude
    Code, Codex and Pi append lines, Gemini saves its document whole, Aider
    appends markdown), with two restarts while a backlog is still being
    spoken, the second while another program holds the state lock: every
    reply is heard once, each session's in its order.

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses.
What was heard is read from the log ("playback started" and "chunk
finished", service_probe.chunks_heard).
"""
import hashlib
import json
import os
import sys
import threading
import time

from service_probe import (Checks, ScratchService, append_record, append_text, chunks_begun, chunks_heard, claude_answer,
                           log_entries, read_json, requested_texts, run_entries, session_entry, wait_for)

scenario = sys.argv[3]
svc = ScratchService(*sys.argv[1:3])
REQUESTS = os.environ["TTS_STANDIN_REQUEST_LOG"]
LOCK = svc.state + ".lock"
MARKS = svc.state + ".marks"


class HeldLock:
    """The state lock as another program holds it: its pid in the lock file,
    the file's time renewed every few seconds (a lock older than 30 s counts
    as abandoned; how long this one stays is the scenario's choice)."""

    def __init__(self):
        self.done = threading.Event()
        self.thread = None

    def take(self):
        def taken():
            try:
                fd = os.open(LOCK, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            except FileExistsError:
                return False
            os.write(fd, str(os.getpid()).encode())
            os.close(fd)
            return True
        if not wait_for(taken, 60):
            return False
        self.thread = threading.Thread(target=self._renew, daemon=True)
        self.thread.start()
        return True

    def _renew(self):
        while not self.done.wait(5):
            try:
                os.utime(LOCK)
            except OSError:
                pass

    def release(self):
        if self.thread is None:
            return
        self.done.set()
        self.thread.join()
        self.thread = None
        try:
            os.unlink(LOCK)
        except FileNotFoundError:
            pass


held = HeldLock()


def clean_up():
    held.release()
    svc.end()


check = Checks(cleanup=clean_up)


def said(text):
    """Whether the voice was asked for `text` (a reply of one chunk)."""
    return " ".join(text.split()) in [" ".join(t.split()) for t in requested_texts(REQUESTS)]


def starts():
    return sum(1 for e in log_entries(svc.log) if e.get("msg") == "murla up")


def idle():
    return (read_json(svc.now_playing) or {}).get("state") in ("idle", "stopped")


def restart(service):
    status = svc.stop(service)
    check("SIGTERM ends the service with status 0", status == 0, "status %s" % status)
    return svc.start()


def held_lock():
    sid = "5e5e0000-aaaa-4bbb-8ccc-00000000010c"
    transcript = svc.fresh_claude_session(sid, captions=False)

    def heard(run=None):
        return chunks_heard(svc.log, sid, None if run is None else run_entries(svc.log, run))

    service = svc.start()
    check("the service attaches the fresh session by itself",
          wait_for(lambda: svc.logged("native tailer started (forward-only)"), 120))
    # Two chunks, the second long: while it plays, nothing else waits to be
    # played, so the replies read meanwhile are made at once (a request of
    # the voice for each is the sign that they were read).
    long_lines = ["The long reply begins here.",
                  "It goes on for a good while, " + "and on and on, " * 30 + "to its very end."]
    append_record(transcript, claude_answer("long", long_lines))
    check("the long reply's last chunk is playing",
          wait_for(lambda: ("long", len(long_lines[1])) in chunks_begun(svc.log, sid), 180) is not None,
          repr(chunks_begun(svc.log, sid)))

    check("another program takes the state lock", held.take())
    taken = time.monotonic()
    replies = {"r-%d" % n: "Reply number %d, written while the lock is held." % n for n in (1, 2, 3)}
    for mid, text in replies.items():
        append_record(transcript, claude_answer(mid, [text]))
    check("the three replies are read", wait_for(lambda: all(said(t) for t in replies.values()), 120) is not None,
          repr(requested_texts(REQUESTS)))
    time.sleep(0.3)
    service = restart(service)
    check("the second start resumes the session",
          wait_for(lambda: sum(1 for e in log_entries(svc.log) if e.get("msg") == "native tailer resumed") >= 1, 120))
    # Held 6 s at least, and until the second run has resumed.
    time.sleep(max(0.0, 6 - (time.monotonic() - taken)))
    held.release()

    expected = [("long", len(l)) for l in long_lines] + [(mid, len(t)) for mid, t in replies.items()]
    check("the long reply resumes and the newest reply is heard",
          wait_for(lambda: ("r-3", len(replies["r-3"])) in heard() and idle(), 240) is not None, repr(heard()))
    time.sleep(1.5)  # anything heard twice would come now
    check("every chunk is heard once, in order, over the two runs", heard() == expected,
          "heard %r, expected %r" % (heard(), expected))
    check("the state file takes the marks once the lock is free",
          wait_for(lambda: ((session_entry(svc.state, sid) or {}).get("resume") or {}).get("spoken", "x").find("0") < 0
                   and not os.path.exists(MARKS), 60) is not None,
          json.dumps(session_entry(svc.state, sid)))

    service = restart(service)
    check("the third start resumes the session",
          wait_for(lambda: sum(1 for e in log_entries(svc.log) if e.get("msg") == "native tailer resumed") >= 2, 120))
    live = "A live reply after the third start, heard as usual."
    append_record(transcript, claude_answer("l-1", [live]))
    expected.append(("l-1", len(live)))
    check("a live reply is heard", wait_for(lambda: ("l-1", len(live)) in heard(), 120) is not None, repr(heard()))
    time.sleep(1.5)
    check("and nothing heard before is heard again", heard() == expected,
          "heard %r, expected %r" % (heard(), expected))
    status = svc.stop(service)
    check("the last run ends with status 0", status == 0, "status %s" % status)

STAMP = "2026-06-06T10:%02d:%02dZ"
PROJECT = os.path.join(svc.home, "work", "replay")


def line(obj):
    return json.dumps(obj, separators=(",", ":")) + "\n"


def stamp(n):
    return STAMP % divmod(n, 60)


class ClaudeCode:
    source = "claude-code"
    sid = "e2e00000-c1a0-4de0-8000-00000000r001"
    path = os.path.join(svc.home, ".claude/projects", "".join(c if c.isalnum() else "-" for c in PROJECT),
                        sid + ".jsonl")

    def prepare(self, old):
        append_text(self.path, line({"type": "user", "uuid": "u-0", "cwd": PROJECT,
                                "message": {"role": "user", "content": "Please fix the parser."}}) +
               self.reply(0, old))

    def saves(self, n):
        # A tool call and its result, then the reply.
        yield line({"type": "assistant", "uuid": "t-%d" % n, "cwd": PROJECT,
                    "message": {"id": "mt-%d" % n, "role": "assistant",
                                "content": [{"type": "tool_use", "id": "tu-%d" % n, "name": "Read", "input": {}}]}})
        yield line({"type": "user", "uuid": "r-%d" % n, "cwd": PROJECT,
                    "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu-%d" % n,
                                                             "content": "ok"}]}})

    def reply(self, n, lines):
        return line({"type": "assistant", "uuid": "a-%d" % n, "timestamp": stamp(n), "cwd": PROJECT,
                     "message": {"id": "m-%d" % n, "role": "assistant",
                                 "content": [{"type": "text", "text": "\n".join(lines)}]}})


class Codex:
    source = "codex"
    sid = "e2e00000-c0de-4de0-8000-00000000r002"
    path = os.path.join(svc.home, ".codex/sessions/2026/06/06", "rollout-2026-06-06T10-00-00-" + sid + ".jsonl")

    def prepare(self, old):
        append_text(self.path, line({"timestamp": stamp(0), "type": "session_meta",
                                "payload": {"id": self.sid, "cwd": PROJECT, "git": {"branch": "main"}}}) +
               line({"timestamp": stamp(0), "type": "response_item",
                     "payload": {"type": "message", "role": "user",
                                 "content": [{"type": "input_text", "text": "Please fix the parser."}]}}) +
               self.reply(0, old))

    def saves(self, n):
        # Reasoning, a command and its output, each saved on its own.
        yield line({"timestamp": stamp(n), "type": "response_item",
                    "payload": {"type": "reasoning", "summary": [{"type": "summary_text", "text": "Thinking."}]}})
        yield line({"timestamp": stamp(n), "type": "response_item",
                    "payload": {"type": "function_call", "name": "shell", "arguments": "{}", "call_id": "c-%d" % n}})
        yield line({"timestamp": stamp(n), "type": "response_item",
                    "payload": {"type": "function_call_output", "call_id": "c-%d" % n, "output": "ok"}})
        yield line({"timestamp": stamp(n), "type": "event_msg", "payload": {"type": "token_count"}})

    def reply(self, n, lines):
        return line({"timestamp": stamp(n), "type": "response_item",
                     "payload": {"type": "message", "role": "assistant",
                                 "content": [{"type": "output_text", "text": "\n".join(lines)}]}})


class Pi:
    source = "pi"
    sid = "e2e00000-0b1e-4de0-8000-00000000r006"
    path = os.path.join(svc.home, ".pi/agent/sessions", "--" + PROJECT[1:].replace("/", "-") + "--",
                        "2026-06-06T10-00-00-000Z_" + sid + ".jsonl")

    def prepare(self, old):
        append_text(self.path, line({"type": "session", "version": 3, "id": self.sid, "timestamp": stamp(0),
                                "cwd": PROJECT}) +
               line({"type": "message", "id": "q-0", "timestamp": stamp(0),
                     "message": {"role": "user", "content": "Please fix the parser."}}) +
               self.reply(0, old))

    def saves(self, n):
        yield line({"type": "message", "id": "pt-%d" % n, "timestamp": stamp(n),
                    "message": {"role": "toolResult", "toolCallId": "tc-%d" % n,
                                "content": [{"type": "text", "text": "ok"}]}})

    def reply(self, n, lines):
        return line({"type": "message", "id": "p-%d" % n, "timestamp": stamp(n),
                     "message": {"role": "assistant", "content": [{"type": "text", "text": "\n".join(lines)}]}})


class Gemini:
    source = "gemini"
    sid = "session-2026-06-06T10-00-e2e0r004"
    project_hash = hashlib.sha256(PROJECT.encode()).hexdigest()
    path = os.path.join(svc.home, ".gemini/tmp", project_hash, "chats", sid + ".json")

    def __init__(self):
        self.messages = [{"id": "u-0", "timestamp": stamp(0), "type": "user", "content": "Please fix the parser."}]

    def document(self):
        return json.dumps({"sessionId": "e2e0r004-aaaa", "projectHash": self.project_hash, "startTime": stamp(0),
                           "lastUpdated": stamp(len(self.messages)), "messages": self.messages}, indent=2)

    def save(self):
        # The whole document, renamed over the old one.
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path + ".tmp", "w", encoding="utf-8") as f:
            f.write(self.document())
        os.replace(self.path + ".tmp", self.path)

    def prepare(self, old):
        self.save()

    def saves(self, n):
        self.messages.append({"id": "i-%d" % n, "timestamp": stamp(n), "type": "info", "content": "Tool ran."})
        yield None

    def reply(self, n, lines):
        self.messages.append({"id": "g-%d" % n, "timestamp": stamp(n), "type": "gemini", "content": "\n".join(lines)})
        return None


class Aider:
    source = "aider"
    path = os.path.join(PROJECT, ".aider.chat.history.md")
    sid = "aider-" + hashlib.md5(os.path.realpath(path).encode()).hexdigest()[:16]

    def prepare(self, old):
        append_text(self.path, "\n# aider chat started at 2026-06-06 10:00:00\n\n> Aider v0.86.1  \n> Main model: sonnet  \n")

    def saves(self, n):
        yield "\n#### step %d please  \n" % n

    def reply(self, n, lines):
        # The reply, then Aider's note of two lines after it.
        return "\n%s\n\n> Tokens: 1.2k sent, 40 received.\nCost: $0.01 message.  \n" % "\n\n".join(lines)


def save(agent, piece):
    if piece is None:
        agent.save()
    else:
        append_text(agent.path, piece)


def replay():
    agents = [ClaudeCode(), Codex(), Pi(), Gemini(), Aider()]
    os.makedirs(svc.tts, exist_ok=True)
    with open(svc.state, "w") as f:
        json.dump({"captions": False, "speed": 1.5}, f)
    # The lengths of each session's chunks, in order: every line of a reply
    # is a chunk, and each has a length of its own within its session.
    written = {agent.sid: [] for agent in agents}

    def lines_of(agent, n, count):
        return ["%s reply %d, line %d%s." % (agent.source.capitalize(), n, k, " and more" * (3 * n + k))
                for k in range(count)]

    for agent in agents:
        # A reply from before the attach: an attach speaks a transcript's
        # newest reply (the agents whose transcripts are read backwards).
        old = lines_of(agent, 0, 2)
        agent.prepare(old)
        if agent.source in ("claude-code", "codex", "pi"):
            written[agent.sid] += [len(l) for l in old]

    def write_round(n):
        for agent in agents:
            for piece in agent.saves(n):
                save(agent, piece)
                time.sleep(0.05)
            # Replies of two chunks; Aider's of one (its paragraphs are not
            # told apart here).
            lines = lines_of(agent, n, 1 if agent.source == "aider" else 2)
            save(agent, agent.reply(n, lines))
            written[agent.sid] += [len(l) for l in lines]
            time.sleep(0.15)

    def read_to_end(agent):
        # The entry's reading position: past the file's last byte for the
        # line agents and Aider, past the document's last message for Gemini.
        offset = (session_entry(svc.state, agent.sid) or {}).get("offset", -1)
        if agent.source == "gemini":
            return offset >= len(agent.messages)
        return offset == os.path.getsize(agent.path)

    def heard_of(sid):
        return [length for _, length in chunks_heard(svc.log, sid)]

    def all_heard():
        return all(len(heard_of(a.sid)) >= len(written[a.sid]) for a in agents)

    def resumed_all(run):
        return sum(1 for e in run_entries(svc.log, run) if e.get("msg") == "native tailer resumed") >= len(agents)

    def pending():
        return sum(len(written[a.sid]) - len(heard_of(a.sid)) for a in agents)

    service = svc.start()
    check("the service is up", wait_for(lambda: os.path.exists(svc.socket) and starts() == 1, 120))
    for agent in agents:
        svc.send({"cmd": "attach", "id": agent.sid, "transcript": agent.path, "source": agent.source, "cwd": PROJECT})
    check("the five sessions are followed",
          wait_for(lambda: sum(1 for e in log_entries(svc.log)
                               if e.get("msg") == "native tailer started (forward-only)") >= len(agents), 120),
          repr([e.get("msg") for e in log_entries(svc.log)][-20:]))
    time.sleep(1.5)  # every tailer has placed its cursor

    rounds = 7
    for n in range(1, 4):
        write_round(n)
    check("a backlog waits at the first restart", wait_for(lambda: pending() >= 6 and len(heard_of(agents[0].sid)) >= 1, 120)
          is not None, "pending %d" % pending())
    service = restart(service)
    check("the second run resumes the five sessions", wait_for(lambda: resumed_all(1), 120))
    for n in range(4, 6):
        write_round(n)
    check("a backlog waits at the second restart", wait_for(lambda: pending() >= 6, 120) is not None,
          "pending %d" % pending())
    # The second stop comes while another program holds the state lock, taken
    # once the file says every transcript was read to its end: what is heard
    # under the lock is not written down.
    check("every transcript is read to its end", wait_for(lambda: all(read_to_end(a) for a in agents), 120)
          is not None, json.dumps((read_json(svc.state) or {}).get("sessions")))
    check("another program takes the state lock", held.take())
    under = sum(len(heard_of(a.sid)) for a in agents)
    check("chunks are heard under the lock",
          wait_for(lambda: sum(len(heard_of(a.sid)) for a in agents) >= under + 2 and pending() >= 3, 120)
          is not None, "pending %d" % pending())
    service = restart(service)
    check("the third run resumes the five sessions", wait_for(lambda: resumed_all(2), 120))
    held.release()
    for n in range(6, rounds + 1):
        write_round(n)
    check("every reply is heard", wait_for(all_heard, 600) is not None,
          "; ".join("%s heard %r of %r" % (a.source, heard_of(a.sid), written[a.sid]) for a in agents))
    time.sleep(2)  # anything heard twice would come now
    for agent in agents:
        check("every %s reply is heard once, in order" % agent.source, heard_of(agent.sid) == written[agent.sid],
              "heard %r, written %r" % (heard_of(agent.sid), written[agent.sid]))
    status = svc.stop(service)
    check("the last run ends with status 0", status == 0, "status %s" % status)


{"held-lock": held_lock, "replay": replay}[scenario]()
check.finish()
