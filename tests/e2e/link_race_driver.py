#!/usr/bin/env python3
"""Links opened at the same moment with no service running.

link_race_driver.py MURLA      (inside tests/scratch-env)

Each round starts four `murla tts://session/<id>` launches released together
from one barrier (a pipe they all wait on before exec), no service running:
one becomes the service, the others find the instance lock taken. Every link
must be attached, every launch must end with status 0, and one service
start is logged per round. Then the instance lock:
  - held by a holder that never answers: the link's launch ends with status 1
    within its bound and names the link it did not open;
  - held by a holder that lets it go while the launch waits: the launch
    becomes the service and opens its link;
  - a folder standing at the lock's path (the lock cannot be opened at all):
    status 1 with the cause and the link.
Every process started is ended, also when a check fails.
"""
import fcntl
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_probe import log_entries, wait_for  # noqa: E402

murla = sys.argv[1]
home = os.environ["HOME"]
tts = os.path.join(home, ".claude", "tts")
sock_path = os.path.join(tts, "service.sock")
lock_path = os.path.join(tts, "murla.lock")
log_path = os.path.join(os.environ["XDG_STATE_HOME"], "Murla", "murla.ndjson")
err_dir = os.path.join(os.environ["TMPDIR"], "link-race")
os.makedirs(err_dir, exist_ok=True)
ROUNDS, LINKS = 8, 4
# Each wait is a hang guard: it returns as soon as its condition holds.
GUARD = 60

running = []


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    for entry in log_entries(log_path)[-15:]:
        print("  log: %s" % entry, file=sys.stderr)
    for pid in running:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
    sys.exit(1)


def session(sid):
    folder = os.path.join(home, ".claude", "projects", "-work-race")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
        f.write('{"type":"user","cwd":"/work/race","message":{"role":"user","content":"hi"}}\n')


def launch_together(argsets):
    """Forks one launch per argument list; all exec at the same moment, once
    the barrier's write end is closed. Returns [(pid, stderr path)]."""
    gate_r, gate_w = os.pipe()
    launched = []
    for i, args in enumerate(argsets):
        err = os.path.join(err_dir, "launch-%d-%d.err" % (len(running), i))
        pid = os.fork()
        if pid == 0:
            try:
                os.close(gate_w)
                os.read(gate_r, 1)  # end of file once the parent lets go
                fd = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(fd, 2)
                os.execv(murla, [murla] + args)
            finally:
                os._exit(127)
        running.append(pid)
        launched.append((pid, err))
    os.close(gate_r)
    os.close(gate_w)
    return launched


def status_of(pid, timeout):
    """The exit status of `pid` once it ends within `timeout`, else None."""
    def ended():
        done, status = os.waitpid(pid, os.WNOHANG)
        return (status,) if done == pid else None
    got = wait_for(ended, timeout)
    if got is None:
        return None
    running.remove(pid)
    return os.waitstatus_to_exitcode(got[0])


def attached(sid):
    for e in log_entries(log_path):
        if e.get("msg") == "attach" and (e.get("input") or {}).get("sessionId") == sid[:8] \
                and (e.get("result") or {}).get("newAttach") is True:
            return True
    return False


def starts():
    return sum(1 for e in log_entries(log_path) if e.get("msg") == "murla up")


def quit_service():
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.sendall(b'{"cmd":"quit","proto":1}\n')
    s.close()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


for rnd in range(ROUNDS):
    if os.path.exists(log_path):
        open(log_path, "w").close()
    ids = ["race%02d%02d" % (rnd, k) for k in range(LINKS)]
    for sid in ids:
        session(sid)
    launched = launch_together([["tts://session/" + sid] for sid in ids])
    for sid in ids:
        if not wait_for(lambda: attached(sid), GUARD):
            fail("round %d: link to %s was never attached (attached: %s)"
                 % (rnd, sid, [s for s in ids if attached(s)]))
    if starts() != 1:
        fail("round %d: %d service starts logged, not 1" % (rnd, starts()))
    quit_service()
    for pid, err in launched:
        status = status_of(pid, GUARD)
        if status != 0:
            fail("round %d: a launch ended with %s: %s" % (rnd, status, read(err)))
    if os.path.exists(sock_path):
        fail("round %d: socket left behind after quit" % rnd)
    print("round %d: %d links started together, all attached, one service" % (rnd, LINKS))

# A holder that never answers: the launch gives up after its bound, says so.
session("heldlock")
holder = open(lock_path, "a")
fcntl.flock(holder, fcntl.LOCK_EX)
[(pid, err)] = launch_together([["tts://session/heldlock"]])
status = status_of(pid, GUARD)
said = read(err)
if status != 1:
    fail("a launch facing a silent lock holder ended with %s: %s" % (status, said))
if "did not answer" not in said or "not opened: 'tts://session/heldlock'" not in said:
    fail("the silent holder's launch did not say what it left: %r" % said)
print("silent holder: status 1, said: " + said.strip())

# A holder that lets go while the launch waits: the launch becomes the service.
open(log_path, "w").close()
session("handover")
[(pid, err)] = launch_together([["tts://session/handover"]])
time.sleep(0.5)
holder.close()  # the lock goes with the descriptor
if not wait_for(lambda: attached("handover"), GUARD):
    fail("the launch did not take over a lock let go: %s" % read(err))
quit_service()
status = status_of(pid, GUARD)
if status != 0:
    fail("the service that took the freed lock ended with %s" % status)
print("holder let go: the waiting launch became the service and opened its link")

# A lock that cannot be opened at all (a folder at its path).
os.remove(lock_path)
os.mkdir(lock_path)
session("nolock")
[(pid, err)] = launch_together([["tts://session/nolock"]])
status = status_of(pid, GUARD)
said = read(err)
os.rmdir(lock_path)
if status != 1:
    fail("a launch that cannot open the lock ended with %s: %s" % (status, said))
if "murla.lock: Is a directory" not in said or "not opened: 'tts://session/nolock'" not in said:
    fail("the unopenable lock was not said with its cause and link: %r" % said)
print("lock not openable: status 1, said: " + said.strip())
