#!/usr/bin/env python3
"""Drives narrate-comeback.sh: three runs of the service over one Claude Code
session whose transcript keeps coming back, each time with one new reply, and
once, while the service is stopped, with none.

narrate_comeback_driver.py MURLA WORK

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders the service uses.
What was spoken is read from the log: one "playback started" line per chunk
whose sound started, and a "chunk finished" line for each it played to its end.
"""
import json
import os
import sys
import time

from service_probe import (Checks, ScratchService, append_record, claude_answer, run_entries, session_entry, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
SID = "5e5e0000-aaaa-4bbb-8ccc-000000000085"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=False)


def reply_record(n):
    text = "Reply number %d, heard once." % n
    return claude_answer("c-%d" % n, [text]), ("c-%d" % n, len(text))


def encoded(record):
    return (json.dumps(record, separators=(",", ":")) + "\n").encode()


# Eight replies before the service starts: the attach speaks the newest.
for n in range(1, 9):
    append_record(TRANSCRIPT, {"type": "user", "uuid": "u-%d" % n, "cwd": "/work/demo",
                               "message": {"role": "user", "content": "Go on with step %d." % n}})
    append_record(TRANSCRIPT, reply_record(n)[0])


def as_it_is(rewrite_earlier=False):
    """The transcript's bytes; with `rewrite_earlier`, its second line
    rewritten longer."""
    with open(TRANSCRIPT, "rb") as f:
        data = f.read()
    if rewrite_earlier:
        lines = data.split(b"\n")
        rewritten = lines[1].replace(b"Go on with step 1", b"Go on with step 1 once more", 1)
        assert rewritten != lines[1]
        lines[1] = rewritten
        data = b"\n".join(lines)
    return data


def with_new_reply(n, rewrite_earlier=False):
    """The transcript as it is plus reply `n` (as_it_is). The bytes, and what
    the reply's chunk is known by."""
    record, chunk = reply_record(n)
    return as_it_is(rewrite_earlier) + encoded(record), chunk


def moved_away_and_back(n, away):
    data, chunk = with_new_reply(n)
    os.rename(TRANSCRIPT, TRANSCRIPT + ".away")
    time.sleep(away)
    with open(TRANSCRIPT + ".away", "wb") as f:
        f.write(data)
    os.rename(TRANSCRIPT + ".away", TRANSCRIPT)
    return chunk


def cut_and_written_back(n):
    data, chunk = with_new_reply(n)
    with open(TRANSCRIPT, "r+b") as f:
        f.truncate(0)
    piece = len(data) // 6 + 1
    for at in range(0, len(data), piece):
        time.sleep(0.25)
        with open(TRANSCRIPT, "ab") as f:
            f.write(data[at:at + piece])
    return chunk


def backup_style_save(n):
    data, chunk = with_new_reply(n)
    os.rename(TRANSCRIPT, TRANSCRIPT + "~")
    with open(TRANSCRIPT, "wb") as f:
        f.write(data[:len(data) // 2])
        f.flush()
        time.sleep(0.3)
        f.write(data[len(data) // 2:])
    os.unlink(TRANSCRIPT + "~")
    return chunk


def saved_with_an_earlier_line_rewritten(n):
    data, chunk = with_new_reply(n, rewrite_earlier=True)
    with open(TRANSCRIPT + ".tmp", "wb") as f:
        f.write(data)
    os.rename(TRANSCRIPT + ".tmp", TRANSCRIPT)
    return chunk


def deleted_and_copied_back(n):
    data, chunk = with_new_reply(n)
    os.unlink(TRANSCRIPT)
    time.sleep(0.2)
    with open(TRANSCRIPT, "wb") as f:
        f.write(data[:len(data) // 3])
        f.flush()
        time.sleep(0.2)
        f.write(data[len(data) // 3:])
    return chunk


def played(run):
    return svc.played_in(SID, run)


def heard(run):
    return svc.heard_in(SID, run)


idle = svc.idle
logged_in = svc.logged_in


def comes_back(run, spoken, what, change):
    spoken.append(change())
    check(what + ": its new reply is heard",
          wait_for(lambda: len(heard(run)) >= len(spoken) and idle(), 120) is not None, repr(played(run)))
    check(what + ": nothing older again", played(run) == spoken, "played %r, expected %r" % (played(run), spoken))


# ---------------------------------------------------------------- first run

service = svc.start()
check("the first run attaches the session by itself",
      wait_for(lambda: session_entry(svc.state, SID) is not None, 120) is not None)
spoken = [reply_record(8)[1]]
check("the attach speaks the newest reply",
      wait_for(lambda: heard(0) == spoken and idle(), 120) is not None, repr(played(0)))
comes_back(0, spoken, "moved away for 0.2 s and back", lambda: moved_away_and_back(9, 0.2))
comes_back(0, spoken, "cut and written back over 1.5 s", lambda: cut_and_written_back(10))
comes_back(0, spoken, "an editor's backup-style save", lambda: backup_style_save(11))
comes_back(0, spoken, "saved with an earlier line rewritten", lambda: saved_with_an_earlier_line_rewritten(12))
time.sleep(1.5)  # anything spoken twice would come now
check("the first run heard each new reply once", played(0) == spoken, repr(played(0)))
check("the log says the transcript came back holding what was read",
      logged_in(0, "transcript came back holding what was read; reading on from the cursor"))
end_of_file = {"from": os.path.getsize(TRANSCRIPT), "next": ""}
check("the stored point reaches the end of the file",
      wait_for(lambda: {k: ((session_entry(svc.state, SID) or {}).get("resume") or {}).get(k) for k in end_of_file}
               == end_of_file, 30) is not None)
check("SIGTERM ends the first run with status 0", svc.stop(service) == 0)

# ---------------------------------------------------------------- second run

service = svc.start()
check("the second run follows the session from the stored point",
      wait_for(lambda: logged_in(1, "native tailer resumed"), 120))
time.sleep(1.0)  # the resumed tailer has placed its cursor
spoken = []
comes_back(1, spoken, "after the restart, saved with an earlier line rewritten",
           lambda: saved_with_an_earlier_line_rewritten(13))
comes_back(1, spoken, "after the restart, deleted and copied back", lambda: deleted_and_copied_back(14))
comes_back(1, spoken, "after the restart, moved away for 1 s and back", lambda: moved_away_and_back(15, 1.0))
time.sleep(1.5)
check("the second run heard each new reply once", played(1) == spoken, repr(played(1)))
check("the log says the rewritten save came back without what was read",
      logged_in(1, "transcript came back without what was read; taken as at an attach"))
status = svc.stop(service)
check("the second run ends with status 0 too", status == 0, "status %s" % status)

# ---------------------------------------------------------------- third run

# Saved while the service is stopped with an earlier line rewritten and
# nothing new: the file no longer holds what was read, and its newest reply
# is the one the second run heard last, which the stored point names.
point = (session_entry(svc.state, SID) or {}).get("resume") or {}
check("the stored point names the reply heard last", point.get("heard") == "c-15", repr(point))
with open(TRANSCRIPT + ".tmp", "wb") as f:
    f.write(as_it_is(rewrite_earlier=True))
os.rename(TRANSCRIPT + ".tmp", TRANSCRIPT)
service = svc.start()
check("the third run follows the session", wait_for(lambda: logged_in(2, "native tailer resumed"), 120))


def found_without(run):
    return [e for e in run_entries(svc.log, run)
            if e.get("msg") == "transcript came back without what was read; taken as at an attach"]


check("the third run finds the transcript rewritten while stopped",
      wait_for(lambda: found_without(2), 60) is not None)
time.sleep(2.0)  # a reply spoken again would begin now
check("the third run speaks nothing already heard", played(2) == [], repr(played(2)))
check("the log says its newest reply was heard", [e.get("input", {}).get("alreadyHeard") for e in found_without(2)]
      == [True], repr(found_without(2)))
spoken = []


def appended(n):
    record, chunk = reply_record(n)
    append_record(TRANSCRIPT, record)
    return chunk


comes_back(2, spoken, "after a third start, a reply appended", lambda: appended(16))
time.sleep(1.5)
check("the third run heard the new reply once", played(2) == spoken, repr(played(2)))
status = svc.stop(service)
check("the third run ends with status 0 too", status == 0, "status %s" % status)
check.finish()
