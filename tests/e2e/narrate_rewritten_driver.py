#!/usr/bin/env python3
"""Drives narrate-rewritten.sh: three runs of the service over one Claude
Code session; between them the transcript is rewritten past the point the
last run stopped at.

narrate_rewritten_driver.py MURLA WORK

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses.
What was spoken is read from the log: one "playback started" line per chunk
whose sound started, and a "chunk finished" line for each it played to its end.
"""
import json
import os
import sys
import time

from service_probe import (Checks, ScratchService, append_record, chunks_begun, chunks_heard, claude_answer,
                           log_entries, read_json, run_entries, session_entry, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
SID = "5e5e0000-aaaa-4bbb-8ccc-000000000002"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)
REWRITTEN = "transcript rewritten where reading stopped; read as a replaced file"


def record_line(mid, text):
    return (json.dumps(claude_answer(mid, [text]), separators=(",", ":")) + "\n").encode()


def played(run):
    return chunks_begun(svc.log, SID, run_entries(svc.log, run))


def heard(run):
    return chunks_heard(svc.log, SID, run_entries(svc.log, run))


def told_rewritten(run):
    return sum(1 for e in run_entries(svc.log, run) if e.get("msg") == REWRITTEN)


def idle():
    return (read_json(svc.now_playing) or {}).get("state") in ("idle", "stopped")


def stored_point():
    return ((session_entry(svc.state, SID) or {}).get("resume")) or {}


# ---------------------------------------------------------------- first run

service = svc.start()
check("the first run attaches the fresh session by itself",
      wait_for(lambda: session_entry(svc.state, SID) is not None, 120) is not None)
check("its tailer follows the transcript", wait_for(lambda: svc.logged("native tailer started (forward-only)"), 60))

first = {"a-1": "The first answer, heard to its end.", "a-2": "The last answer, heard too."}
for mid, text in first.items():
    append_record(TRANSCRIPT, claude_answer(mid, [text]))
spoken = [(mid, len(text)) for mid, text in first.items()]
check("both answers are heard", wait_for(lambda: heard(0) == spoken and idle(), 180) is not None, repr(played(0)))
size = os.path.getsize(TRANSCRIPT)
check("the stored point stands at the end of the file",
      wait_for(lambda: stored_point().get("from") == size and stored_point().get("next") == "", 30) is not None,
      json.dumps(stored_point()))
status = svc.stop(service)
check("SIGTERM ends the first run with status 0", status == 0, "status %s" % status)
point = stored_point()
check("the point keeps a digest of the record that ends at it",
      isinstance(point.get("fromDigest"), str) and len(point["fromDigest"]) == 16, json.dumps(point))

# ------------------------------------------- the last answer replaced by a longer one

with open(TRANSCRIPT, "rb") as f:
    data = f.read()
last = record_line("a-2", first["a-2"])
check("the transcript ends with the last answer's line", data.endswith(last))
replacing = "Written in place of the last answer while the service was down, and longer than it was."
with open(TRANSCRIPT, "r+b") as f:
    f.truncate(len(data) - len(last))
append_record(TRANSCRIPT, claude_answer("n-1", [replacing]))
check("the transcript is longer than where reading stopped", os.path.getsize(TRANSCRIPT) > point.get("from", 0),
      "size %d, stored %s" % (os.path.getsize(TRANSCRIPT), point.get("from")))

service = svc.start()
check("the second run reads it as a replaced file, and says so",
      wait_for(lambda: told_rewritten(1) == 1, 120) is not None)
check("the answer written in place of the last one is heard",
      wait_for(lambda: heard(1) == [("n-1", len(replacing))] and idle(), 120) is not None, repr(played(1)))
time.sleep(1.5)  # anything spoken twice would come now
check("once, and nothing else of the file", played(1) == [("n-1", len(replacing))], repr(played(1)))
size = os.path.getsize(TRANSCRIPT)
check("the point moves to the end of the file",
      wait_for(lambda: stored_point().get("from") == size, 30) is not None, json.dumps(stored_point()))
status = svc.stop(service)
check("the second run ends with status 0 too", status == 0, "status %s" % status)
point = stored_point()

# ------------------------------------------- cut in the middle of a line, written past the point

with open(TRANSCRIPT, "rb") as f:
    data = f.read()
last = record_line("n-1", replacing)
past = ("Written after a cut in the middle of the last line while the service was down, "
        "long enough to reach past where reading stopped.")
with open(TRANSCRIPT, "r+b") as f:
    f.truncate(len(data) - len(last) // 2)
    f.seek(0, os.SEEK_END)
    f.write(b"\n")  # the cut line ends here; the agent's next line starts anew
append_record(TRANSCRIPT, claude_answer("n-2", [past]))
check("the transcript reaches past where reading stopped", os.path.getsize(TRANSCRIPT) > point.get("from", 0),
      "size %d, stored %s" % (os.path.getsize(TRANSCRIPT), point.get("from")))

service = svc.start()
check("the third run reads it as a replaced file, and says so",
      wait_for(lambda: told_rewritten(2) == 1, 120) is not None)
check("the answer written after the cut is heard",
      wait_for(lambda: heard(2) == [("n-2", len(past))] and idle(), 120) is not None, repr(played(2)))
time.sleep(1.5)
check("once, and nothing else of the file", played(2) == [("n-2", len(past))], repr(played(2)))
live = "A live answer after the restart, spoken as usual."
append_record(TRANSCRIPT, claude_answer("l-1", [live]))
check("a later answer is spoken as usual",
      wait_for(lambda: heard(2) == [("n-2", len(past)), ("l-1", len(live))], 120) is not None, repr(played(2)))
status = svc.stop(service)
check("the third run ends with status 0 too", status == 0, "status %s" % status)
check("no run said the file was shorter",
      not any(e.get("msg") == "transcript shorter than where reading stopped; read as a replaced file"
              for e in log_entries(svc.log)))
check.finish()
