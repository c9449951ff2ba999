#!/usr/bin/env python3
"""Drives narrate-saved-whole.sh: two runs of the service over one Claude
Code session whose every reply comes by a save of the whole transcript
through a temporary file renamed over it.

narrate_saved_whole_driver.py MURLA WORK

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses.
What was spoken is read from the log: one "playback started" line per chunk
whose sound started, and a "chunk finished" line for each it played to its end.
"""
import json
import os
import sys
import time

from service_probe import (Checks, ScratchService, claude_answer, session_entry, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
SID = "5e5e0000-aaaa-4bbb-8ccc-000000000003"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)
NUMBERS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
           "thirteen", "fourteen", "fifteen"]


def save_whole(mid, text):
    """The transcript as it was plus one reply, written to a temporary file
    and renamed over it, as an agent that saves the whole file does. What the
    reply's chunk is known by."""
    with open(TRANSCRIPT, "rb") as f:
        data = f.read()
    data += (json.dumps(claude_answer(mid, [text]), separators=(",", ":")) + "\n").encode()
    with open(TRANSCRIPT + ".tmp", "wb") as f:
        f.write(data)
    os.rename(TRANSCRIPT + ".tmp", TRANSCRIPT)
    return (mid, len(text))


def played(run):
    return svc.played_in(SID, run)


def heard(run):
    return svc.heard_in(SID, run)


idle = svc.idle
logged_in = svc.logged_in


def stored_point():
    return ((session_entry(svc.state, SID) or {}).get("resume")) or {}


# ---------------------------------------------------------------- first run

service = svc.start()
check("the first run attaches the fresh session by itself",
      wait_for(lambda: session_entry(svc.state, SID) is not None, 120) is not None)
check("its tailer follows the transcript", wait_for(lambda: logged_in(0, "native tailer started (forward-only)"), 60))

spoken = [save_whole("s-1", "The first save after the attach.")]
check("the first save after the attach is heard", wait_for(lambda: heard(0) == spoken and idle(), 120) is not None,
      repr(played(0)))
spoken.append(save_whole("s-2", "The second save, heard too."))
check("so is the second", wait_for(lambda: heard(0) == spoken and idle(), 120) is not None, repr(played(0)))
time.sleep(1.5)  # anything spoken twice would come now
check("each once, and nothing of what came before the attach", played(0) == spoken, repr(played(0)))
# The restart resumes from the stored point: it must stand past both saves.
end_of_file = {"from": os.path.getsize(TRANSCRIPT), "next": ""}
check("the stored point reaches the end of the file, nothing left to hear",
      wait_for(lambda: {k: stored_point().get(k) for k in end_of_file} == end_of_file, 30) is not None,
      json.dumps(stored_point()))
check("SIGTERM ends the first run with status 0", svc.stop(service) == 0)

# ---------------------------------------------------------------- second run

service = svc.start()
check("the second run follows the session from the stored point",
      wait_for(lambda: logged_in(1, "native tailer resumed"), 120))
spoken = [save_whole("r-1", "The first save after the restart.")]
check("the first save after the restart is heard", wait_for(lambda: heard(1) == spoken and idle(), 120) is not None,
      repr(played(1)))
for n, word in enumerate(NUMBERS, 1):
    spoken.append(save_whole("r-%d" % (n + 1), "Save number %s in a row." % word))
    time.sleep(0.2)  # an agent's pace: each save stands a moment before the next
check("fifteen saves in a row are heard, in order",
      wait_for(lambda: len(heard(1)) >= len(spoken) and idle(), 300) is not None, repr(played(1)))
time.sleep(1.5)
check("each once", played(1) == spoken and heard(1) == spoken, "played %r, expected %r" % (played(1), spoken))
status = svc.stop(service)
check("the second run ends with status 0 too", status == 0, "status %s" % status)
check.finish()
