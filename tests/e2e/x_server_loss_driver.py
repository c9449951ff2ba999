#!/usr/bin/env python3
"""Drives x-server-loss.sh: the service on a private X server narrates a
reply, and the X server is killed while it plays.

x_server_loss_driver.py MURLA WORK XVFB_PID

HOME, TMPDIR and XDG_STATE_HOME name the scratch folders, DISPLAY the X
server. The service's children's pids are kept in WORK/children, for the
script to end whatever outlives the test.
"""
import json
import os
import signal
import subprocess
import sys

from service_probe import (Checks, ScratchService, append_record, chunks_begun, chunks_heard, claude_answer,
                           session_entry, wait_for)

svc = ScratchService(sys.argv[1], sys.argv[2])
xvfb = int(sys.argv[3])
check = Checks(cleanup=svc.end)
SID = "5e5e0000-bbbb-4ccc-8ddd-0000000000a1"
TRANSCRIPT = svc.fresh_claude_session(SID, captions=True)


def children_of(pid):
    done = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True)
    return [int(p) for p in done.stdout.split()]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False


service = svc.start()
check("the service attaches the session on the X server",
      wait_for(lambda: svc.logged("native tailer started (forward-only)"), 120))

lines = ["Line %d of a reply the X server will not see the end of%s." % (k, " again" * k) for k in range(6)]
append_record(TRANSCRIPT, claude_answer("x-1", lines))
check("the reply is playing", wait_for(lambda: len(chunks_begun(svc.log, SID)) >= 2, 180) is not None)
children = children_of(service.pid)
with open(os.path.join(svc.work, "children"), "w") as f:
    f.write(" ".join(str(p) for p in children))
check("the service runs a child (the speech worker)", len(children) >= 1)

os.kill(xvfb, signal.SIGKILL)
status = svc.wait(service)
# Played to its end: the chunk the quit cut off is spoken again by the next run.
heard = chunks_heard(svc.log, SID)
check("the service ends with status 0", status == 0, "status %s" % status)
check("the log says why", svc.logged("X server connection lost; quitting"))
check("the socket is removed", not os.path.exists(svc.socket))
check("its children are ended", wait_for(lambda: not any(alive(p) for p in children), 30) is not None,
      repr([p for p in children if alive(p)]))
check("no chunk file is left", svc.chunk_files() == [], repr(svc.chunk_files()))
point = (session_entry(svc.state, SID) or {}).get("resume") or {}
check("the entry keeps the rest of the reply for the next run",
      point.get("next") == "x-1" and point.get("nextChunks") == len(heard),
      "stored %s, %d chunks heard" % (json.dumps(point), len(heard)))
check.finish()
