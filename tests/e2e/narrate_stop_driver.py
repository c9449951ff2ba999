#!/usr/bin/env python3
"""Drives narrate-stop.sh: stopping narration in the middle of a reply, with
the real service over one Claude Code session.

narrate_stop_driver.py MURLA WORK

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses;
TTS_STANDIN_REQUEST_LOG the speech script's log of the texts it was asked
for. What was played is read from the log: one "playback started" line per
chunk whose sound started, with its message id and its length in characters.
"""
import json
import os
import socket
import sys
import time

from service_probe import (Checks, ScratchService, append_record, chunks_begun, chunks_heard, claude_answer,
                           log_entries, read_json, requested_texts, run_entries, session_entry, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
SID = "5707e000-aaaa-4bbb-8ccc-000000000001"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)
REQUESTS = os.environ["TTS_STANDIN_REQUEST_LOG"]
QUIET = 8  # seconds in which a reply that went on would start several chunks


def answer(mid, lines):
    append_record(TRANSCRIPT, claude_answer(mid, lines))


def paragraphs(name, count):
    return ["%s, paragraph %d: the build reads its settings, then compiles each part in turn." % (name, k)
            for k in range(count)]


def begun(mid, entries=None):
    return [c for c in chunks_begun(svc.log, SID, entries) if c[0] == mid]


def asked(prefix):
    return sum(1 for t in requested_texts(REQUESTS) if t.startswith(prefix))


def send(command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(svc.socket)
        s.sendall((json.dumps(command) + "\n").encode())
    finally:
        s.close()


def stop_mid_reply(mid, prefix, command, what):
    """Sends `command` once two chunks of `mid` began; checks that nothing
    more of it begins and that its synthesis stops (one request may have
    been under way)."""
    check(what + ": the reply is playing", wait_for(lambda: len(begun(mid)) >= 2, 180) is not None,
          repr(begun(mid)))
    clears = sum(1 for e in log_entries(svc.log) if e.get("msg") == "queue cleared")
    send(command)
    check(what + ": the stop reached the queue",
          wait_for(lambda: sum(1 for e in log_entries(svc.log) if e.get("msg") == "queue cleared") > clears, 30)
          is not None)
    at_stop, asked_at_stop = len(begun(mid)), asked(prefix)
    time.sleep(QUIET)
    check(what + ": nothing more of the reply is played", len(begun(mid)) == at_stop,
          "%d chunks began before the stop, %d after %d s" % (at_stop, len(begun(mid)), QUIET))
    check(what + ": its synthesis stops", asked(prefix) <= asked_at_stop + 1,
          "%d chunks asked for at the stop, %d after %d s" % (asked_at_stop, asked(prefix), QUIET))
    point = (session_entry(svc.state, SID) or {}).get("resume") or {}
    check(what + ": the resume point moved past it", point.get("next") != mid, json.dumps(point))


# ---------------------------------------------------------------- first run

service = svc.start()
check("the service attaches the fresh session by itself",
      wait_for(lambda: session_entry(svc.state, SID) is not None, 120) is not None)
check("its tailer follows the transcript", wait_for(lambda: svc.logged("native tailer started (forward-only)"), 60))

# A reply of twenty paragraphs, stopped through the control socket.
answer("r-1", paragraphs("Reply one", 20))
stop_mid_reply("r-1", "Reply one", {"cmd": "clear", "proto": 1}, "clear")

# A reply of ten megabytes, stopped by the spoken "stop" (as dictation hands it on).
huge, size = [], 0
while size < 10 * 1024 * 1024:
    huge.append("Huge reply, line %d: every part of the build is listed here with its settings and outputs." %
                len(huge))
    size += len(huge[-1]) + 1
answer("r-2", huge)
stop_mid_reply("r-2", "Huge reply", {"cmd": "inject", "proto": 1, "text": "stop"}, "spoken stop of a 10 MB reply")

# The session is still attached: the next reply is spoken in full.
nxt = paragraphs("Reply three", 3)
answer("r-3", nxt)
expected_r3 = [("r-3", len(line)) for line in nxt]
check("the next reply is heard in full",
      wait_for(lambda: [c for c in chunks_heard(svc.log, SID) if c[0] == "r-3"] == expected_r3, 180) is not None,
      repr(begun("r-3")))
check("the session is still listed", session_entry(svc.state, SID) is not None)
status = svc.stop(service)
check("the first run ends with status 0", status == 0, "status %s" % status)
check("no chunk file is left", svc.chunk_files() == [], repr(svc.chunk_files()))

# ---------------------------------------------------------------- a restart

service = svc.start()
check("the second run follows the session again", wait_for(lambda: svc.logged("native tailer resumed"), 120))
later = ["A reply after the restart, spoken as usual."]
answer("r-4", later)
check("a reply after the restart is heard",
      wait_for(lambda: ("r-4", len(later[0])) in chunks_heard(svc.log, SID), 120) is not None)
time.sleep(1.5)  # anything brought back would have begun by now
second = [c[0] for c in chunks_begun(svc.log, SID, run_entries(svc.log, 1))]
check("the restart brings back nothing the stops ended", second == ["r-4"], repr(second))
status = svc.stop(service)
check("the second run ends with status 0", status == 0, "status %s" % status)
check.finish()
