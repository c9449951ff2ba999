#!/usr/bin/env python3
"""Drives narrate-resume.sh: two runs of the service over one Claude Code
session, the first stopped with SIGTERM in the middle of a reply.

narrate_resume_driver.py MURLA WORK

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses.
What was spoken is read from the log: one "playback started" line per chunk
the player began, with its message id and its length in characters.
"""
import json
import os
import sys
import time

from service_probe import (Checks, ScratchService, append_record, chunks_begun, claude_answer, read_json,
                           session_entry, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks()
SID = "5e5e0000-aaaa-4bbb-8ccc-000000000001"
GONE = "9090dead-0000-4000-8000-00000000dead"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)


def answer(mid, lines):
    append_record(TRANSCRIPT, claude_answer(mid, lines))


def lines_of(n, count):
    # Every line of a message has a length of its own: a chunk is known by
    # its message and its length.
    return ["Answer %d, line %d%s." % (n, k, " and more" * k) for k in range(count)]


def played():
    return chunks_begun(svc.log, SID)


def listed_ids():
    return [e.get("id") for e in (read_json(svc.state) or {}).get("sessions") or [] if isinstance(e, dict)]


# ---------------------------------------------------------------- first run

service = svc.start()
check("the first run attaches the fresh session by itself", wait_for(lambda: SID in listed_ids(), 120) is not None)
check("its tailer follows the transcript", wait_for(lambda: svc.logged("native tailer started (forward-only)"), 60))
if check.failures:
    svc.stop(service)
    check.finish()

before = {"a-1": lines_of(1, 2), "a-2": lines_of(2, 5), "a-3": lines_of(3, 3)}
for mid, lines in before.items():
    answer(mid, lines)
check("the long reply is playing",
      wait_for(lambda: sum(1 for mid, _ in played() if mid == "a-2") >= 2, 180) is not None, repr(played()))
status = svc.stop(service)
heard_first = played()
check("SIGTERM mid-reply ends the service with status 0", status == 0, "status %s" % status)
check("the socket is removed", not os.path.exists(svc.socket))
check("no chunk file is left in the temporary folder", svc.chunk_files() == [], repr(svc.chunk_files()))
entry = session_entry(svc.state, SID) or {}
point = entry.get("resume") or {}
a2_heard = sum(1 for mid, _ in heard_first if mid == "a-2")
check("the entry keeps the reply still to be heard", point.get("next") in ("a-2", "a-3"), json.dumps(entry))
if point.get("next") == "a-2":
    check("and how many of its chunks were heard", point.get("nextChunks") == a2_heard,
          "stored %s, heard %d" % (point.get("nextChunks"), a2_heard))
check("the read position stays under \"offset\"", entry.get("offset") == os.path.getsize(TRANSCRIPT),
      json.dumps(entry))

# ---------------------------------------------------------------- while down

meanwhile = {"w-1": ["Written while the service was down, first."],
             "w-2": ["Written while the service was down, second one."],
             "w-3": ["Written while the service was down, the newest of them."]}
for mid, lines in meanwhile.items():
    answer(mid, lines)
state = read_json(svc.state) or {}
state.setdefault("sessions", []).append({"id": GONE, "cwd": "/work/gone", "source": "codex", "offset": 5,
                                         "transcript": os.path.join(svc.home, ".codex/sessions/2026/gone.jsonl")})
with open(svc.state + ".tmp", "w") as f:
    json.dump(state, f)
os.replace(svc.state + ".tmp", svc.state)

# ---------------------------------------------------------------- second run

service = svc.start()
expected = [(mid, len(line)) for mid, lines in before.items() for line in lines]
expected += [("w-3", len(meanwhile["w-3"][0]))]
check("the second run follows the session again", wait_for(lambda: svc.logged("native tailer resumed"), 120))


def caught_up():
    return len(played()) >= len(expected) and (read_json(svc.now_playing) or {}).get("state") in ("idle", "stopped")


check("the backlog and the newest answer written meanwhile are spoken", wait_for(caught_up, 240) is not None,
      repr(played()))
live = ["A live answer after the restart, spoken as usual."]
answer("l-1", live)
expected += [("l-1", len(live[0]))]
check("a later answer is spoken", wait_for(lambda: ("l-1", len(live[0])) in played(), 120) is not None)
time.sleep(1.5)  # anything spoken twice would come now
check("over the two runs every chunk is spoken exactly once, in order; of what came while down only the newest",
      played() == expected, "played %r, expected %r" % (played(), expected))
check("the run before the stop had spoken part of the reply only",
      0 < len(heard_first) < len(expected) - 2, repr(heard_first))
check("the entry whose transcript is gone was removed", GONE not in listed_ids() and SID in listed_ids(),
      repr(listed_ids()))
check("its removal is logged", svc.logged("resume: transcript gone; session entry removed"))
status = svc.stop(service)
check("the second run ends with status 0 too", status == 0, "status %s" % status)
check.finish()
