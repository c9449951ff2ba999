#!/usr/bin/env python3
"""Drives narrate-resume.sh: three runs of the service over one Claude Code
session, the first stopped with SIGTERM in the middle of a chunk of a reply,
the second followed by a cut of the transcript while the service is down.

narrate_resume_driver.py MURLA WORK

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses.
What was spoken is read from the log: one "playback started" line per chunk
whose sound started, with its message id and its length in characters, and a
"chunk finished" line for each it played to its end.
"""
import json
import os
import sys
import time

from service_probe import (Checks, ScratchService, append_record, chunks_begun, chunks_heard, claude_answer,
                           read_json, run_entries, session_entry, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
SID = "5e5e0000-aaaa-4bbb-8ccc-000000000001"
GONE = "9090dead-0000-4000-8000-00000000dead"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)


def answer(mid, lines):
    append_record(TRANSCRIPT, claude_answer(mid, lines))


def lines_of(n, count, pad=0):
    # Every line of a message has a length of its own: a chunk is known by
    # its message and its length.
    return ["Answer %d, line %d%s." % (n, k, " and more" * (k + pad)) for k in range(count)]


def played(run=None):
    return chunks_begun(svc.log, SID, None if run is None else run_entries(svc.log, run))


def heard(run=None):
    return chunks_heard(svc.log, SID, None if run is None else run_entries(svc.log, run))


def listed_ids():
    return [e.get("id") for e in (read_json(svc.state) or {}).get("sessions") or [] if isinstance(e, dict)]


# ---------------------------------------------------------------- first run

service = svc.start()
check("the first run attaches the fresh session by itself", wait_for(lambda: SID in listed_ids(), 120) is not None)
check("its tailer follows the transcript", wait_for(lambda: svc.logged("native tailer started (forward-only)"), 60))

# The long reply's chunks last seconds each: the stop comes in the middle of
# one of them.
before = {"a-1": lines_of(1, 2), "a-2": lines_of(2, 5, pad=8), "a-3": lines_of(3, 3)}
for mid, lines in before.items():
    answer(mid, lines)
check("the long reply is playing",
      wait_for(lambda: sum(1 for mid, _ in played() if mid == "a-2") >= 2, 180) is not None, repr(played()))
status = svc.stop(service)
begun_first, heard_first = played(0), heard(0)
check("SIGTERM mid-reply ends the service with status 0", status == 0, "status %s" % status)
check("the socket is removed", not os.path.exists(svc.socket))
check("no chunk file is left in the temporary folder", svc.chunk_files() == [], repr(svc.chunk_files()))
check("the stop cut one chunk off in the middle", begun_first[:-1] == heard_first and begun_first[-1][0] == "a-2",
      "begun %r, heard %r" % (begun_first, heard_first))
cut_off = begun_first[-1]
entry = session_entry(svc.state, SID) or {}
point = entry.get("resume") or {}
a2_heard = sum(1 for mid, _ in heard_first if mid == "a-2")
check("the entry keeps the reply still to be heard", point.get("next") == "a-2", json.dumps(entry))
check("and how many of its chunks were heard to their end, the one cut off not among them",
      point.get("nextChunks") == a2_heard, "stored %s, heard %d" % (point.get("nextChunks"), a2_heard))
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
    return len(heard()) >= len(expected) and (read_json(svc.now_playing) or {}).get("state") in ("idle", "stopped")


check("the backlog and the newest answer written meanwhile are spoken", wait_for(caught_up, 240) is not None,
      repr(heard()))
live = ["A live answer after the restart, spoken as usual."]
answer("l-1", live)
expected += [("l-1", len(live[0]))]
check("a later answer is spoken", wait_for(lambda: ("l-1", len(live[0])) in heard(), 120) is not None)
time.sleep(1.5)  # anything spoken twice would come now
check("over the two runs every chunk is heard exactly once, in order; of what came while down only the newest",
      heard() == expected, "heard %r, expected %r" % (heard(), expected))
check("the chunk the stop cut off is the first the second run plays, and it plays once",
      played(1)[:1] == [cut_off] and played(1).count(cut_off) == 1, "cut off %r, second run %r" % (cut_off, played(1)))
check("the run before the stop had spoken part of the reply only",
      0 < len(heard_first) < len(expected) - 2, repr(heard_first))
check("the entry whose transcript is gone was removed", GONE not in listed_ids() and SID in listed_ids(),
      repr(listed_ids()))
check("its removal is logged", svc.logged("resume: transcripts gone; session entries removed"))
status = svc.stop(service)
check("the second run ends with status 0 too", status == 0, "status %s" % status)

# ---------------------------------------------------------------- cut while down

# The transcript is cut in the middle of a line, below where the second run
# stopped reading, and an answer is written after the cut.
stored = ((session_entry(svc.state, SID) or {}).get("resume") or {}).get("from", 0)
with open(TRANSCRIPT, "rb") as f:
    data = f.read()
lines = data.split(b"\n")
cut_at = len(b"\n".join(lines[:-4])) + 1 + len(lines[-4]) // 2
after_cut = ["Written after the transcript was cut, the newest answer."]
with open(TRANSCRIPT, "r+b") as f:
    f.truncate(cut_at)
    f.seek(0, os.SEEK_END)
    f.write(b"\n")  # the cut line ends here; the agent's next line starts anew
answer("t-1", after_cut)
check("the transcript is now shorter than where reading stopped", os.path.getsize(TRANSCRIPT) < stored,
      "size %d, stored %s" % (os.path.getsize(TRANSCRIPT), stored))
service = svc.start()
check("the third run reads it as a replaced file",
      wait_for(lambda: svc.logged("transcript shorter than where reading stopped; read as a replaced file"), 120))
check("the answer written after the cut is heard",
      wait_for(lambda: heard(2) == [("t-1", len(after_cut[0]))], 120) is not None, repr(played(2)))
time.sleep(1.5)
check("and nothing else of the file", played(2) == [("t-1", len(after_cut[0]))], repr(played(2)))
status = svc.stop(service)
check("the third run ends with status 0 too", status == 0, "status %s" % status)
check.finish()
