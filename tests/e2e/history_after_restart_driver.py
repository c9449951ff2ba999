#!/usr/bin/env python3
"""Drives history-after-restart.sh: three replies heard, a restart, then
MPRIS Previous and socket scrubs one and two messages back, each heard.

history_after_restart_driver.py MURLA WORK

What was spoken is read from the log ("playback started" lines carry the
session, the message and the chunk's length) and from the speech stand-in's
request log (TTS_STANDIN_REQUEST_LOG).
"""
import json
import os
import subprocess
import sys

from service_probe import (Checks, ScratchService, append_record, chunks_begun, chunks_heard, claude_answer,
                           read_json, requested_texts, run_entries, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
SID = "5e5e0000-bbbb-4ccc-8ddd-000000000071"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)
REQUESTS = os.environ["TTS_STANDIN_REQUEST_LOG"]
MPRIS = "org.mpris.MediaPlayer2.murla"

# One line each, of lengths of their own: a chunk is known by its message
# and its length.
REPLIES = {"r-1": "The first reply tells of the parser.",
           "r-2": "The second reply, a little longer, tells of the tests.",
           "r-3": "The third reply, the newest and the longest of them, tells of the release."}


def played(run):
    return chunks_begun(svc.log, SID, run_entries(svc.log, run))


def heard(run):
    return chunks_heard(svc.log, SID, run_entries(svc.log, run))


def asked(mid):
    return requested_texts(REQUESTS).count(REPLIES[mid])


def dbus(*args):
    return subprocess.run(["dbus-send", "--session", "--print-reply"] + list(args),
                          capture_output=True, text=True, timeout=20)


def mpris_owned():
    reply = dbus("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:" + MPRIS)
    return reply.returncode == 0 and "boolean true" in reply.stdout


def entry(mid):
    return (mid, len(REPLIES[mid]))


# ---------------------------------------------------------------- first run

service = svc.start()
check("the first run attaches the fresh session by itself",
      wait_for(lambda: any(e.get("id") == SID for e in (read_json(svc.state) or {}).get("sessions") or []
                           if isinstance(e, dict)), 120) is not None)
check("its tailer follows the transcript", wait_for(lambda: svc.logged("native tailer started (forward-only)"), 60))
for mid, text in REPLIES.items():
    append_record(TRANSCRIPT, claude_answer(mid, [text]))
everything = [entry(mid) for mid in REPLIES]
check("the three replies are heard", wait_for(lambda: heard(0) == everything, 180) is not None, repr(heard(0)))
check("each was asked of the speech engine once", all(asked(mid) == 1 for mid in REPLIES),
      repr(requested_texts(REQUESTS)))
status = svc.stop(service)
check("SIGTERM ends the first run with status 0", status == 0, "status %s" % status)

# ---------------------------------------------------------------- second run

service = svc.start()
check("the second run follows the session again", wait_for(lambda: svc.logged("native tailer resumed"), 120))
check("its media player is on the bus", wait_for(mpris_owned, 60))
check("nothing is left to say after the restart", played(1) == [], repr(played(1)))

# Previous, as a media key or a desktop's player applet sends it: the reply
# before the newest is made anew and played.
reply = dbus("--dest=" + MPRIS, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Previous")
check("MPRIS Previous is accepted", reply.returncode == 0, reply.stderr.strip())
check("Previous plays the reply before the newest", wait_for(lambda: entry("r-2") in played(1), 120) is not None,
      repr(played(1)))
check("made anew by the speech engine", asked("r-2") == 2, repr(requested_texts(REQUESTS)))

svc.send({"cmd": "scrub", "index": 2})
check("scrub to two back plays the oldest reply", wait_for(lambda: entry("r-1") in played(1), 120) is not None,
      repr(played(1)))
check("made anew by the speech engine too", asked("r-1") == 2, repr(requested_texts(REQUESTS)))

svc.send({"cmd": "scrub", "index": 1})
check("scrub to one back plays the reply before the newest again",
      wait_for(lambda: played(1).count(entry("r-2")) == 2, 120) is not None, repr(played(1)))
check("in the order asked, and nothing else",
      played(1) == [entry("r-2"), entry("r-1"), entry("r-2")], repr(played(1)))


def cursor():
    return (read_json(svc.now_playing) or {}).get("cursor") or {}


check("now-playing stands one message back in history",
      wait_for(lambda: cursor().get("kind") == "history" and cursor().get("messageIndex") == 1, 30) is not None,
      json.dumps(cursor()))
status = svc.stop(service)
check("the second run ends with status 0", status == 0, "status %s" % status)
check.finish()
