#!/usr/bin/env python3
"""The real service against hostile input and a hard stop, one scenario per run.

outside_input_driver.py SCENARIO MURLA      (in scratch-env)

  deep-json     a state file and a control-socket line nested 100,000 deep:
                the service stays up, refuses both with their cause in the
                log, keeps serving the socket and leaves the state file as it
                was.
  profile       the pronunciation profile replaced by a link to /dev/zero, a
                pipe nobody writes and a gigabyte file: each is refused with a
                log line, narration goes on, and a sane profile is used again.
  sigterm-temp  the service stopped (SIGTERM) while its voice is writing a
                chunk, then killed (SIGKILL) while writing one and started
                again: no unfinished ".tts-*.wav" and no chunk stays in the
                temporary folder, and no voice process is left running.
  umask         the service run under umask 000: every folder it makes is
                0700 and every file 0600 (the instance lock 0644).
  state-file    the state file replaced under a narrating service by a pipe
                nobody writes, a link to /dev/zero and a 200 MB file, then
                each there at a start; a pipe at the state lock's path and
                at the instance lock's: the service goes on narrating,
                answers its socket and links, leaves each as it was, says
                each once and quits on SIGTERM.
  busy-lock     the state lock held by another program past the main queue's
                wait while a link comes, then 200 links 8 at a time while the
                service's own writes contend for it: every session is
                narrated at once and listed once the lock is free.
  refused-attach
                the state file a pipe, a folder, a link to /dev/zero, a file
                over 16 MiB, a link to a file the service cannot read or a
                file nested too deep when it starts: a session attached by a
                link and one by "tts on" are narrated, the file is left as it
                was, and the refusal and the word that the sessions are not
                remembered are said once; a file nested too deep taken away
                while a session is narrated gets the session's entry.
  held-lock     another program holds the state lock 25 s (past every wait
                of the service's) while one session is detached and then
                every session stopped from the tray (clicked as a panel
                clicks it), mute is clicked there and pause asked on the
                media player's bus: nothing is written under the held lock,
                every change is in the file once it is free, the other
                program's key kept, the main queue never waited for the lock,
                and a restart narrates none of the detached sessions. Needs
                a session bus, an X server and TRAY_CLICK (murla-tray-click).
  descriptors   the service out of file descriptors: 230 clients held open
                under a limit of 256, then a limit lowered to what it has
                open: no spin (its CPU share measured), the clients capped,
                and an answer appended meanwhile is spoken once they leave.

Exit status: 0 pass, 1 fail, 77 skipped (espeak-ng missing where speech is
needed). The first check that fails ends the run at once (service_probe.
Checks). Every process started here is ended before the driver exits, also
when a step fails: the service gets SIGTERM when the driver dies, and what a
killed service left running is ended by its process group.
"""
import concurrent.futures
import ctypes
import errno
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import service_probe

HOME = os.environ["HOME"]
TMP = os.environ["TMPDIR"]
TTS = os.path.join(HOME, ".claude/tts")
STATE = os.path.join(TTS, "state.json")
SOCK = os.path.join(TTS, "service.sock")
LOG = os.path.join(os.environ["XDG_STATE_HOME"], "Murla/murla.ndjson")
WORK = os.path.dirname(TMP.rstrip("/"))  # the scratch root, for the driver's own files
REQUESTS = os.path.join(WORK, "requests.ndjson")
SID = "e2e00000-c1a0-4de0-8000-0000000000b7"
TRANSCRIPT = os.path.join(HOME, ".claude/projects/-work-demo", SID + ".jsonl")
WAIT = 60  # for what normally takes well under a second, on a loaded machine

started = []  # every service process started, ended by end_started()


def end_started():
    for proc in started:
        stop(proc)
    # What a killed service left running: its children's process groups.
    for group in {group for _, group, _ in run_processes() if group != os.getpgrp()}:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    if checks.failures:
        try:
            with open(LOG, encoding="utf-8", errors="replace") as f:
                sys.stderr.write("--- service log (end)\n" + "".join(f.readlines()[-40:]))
        except OSError:
            pass


checks = service_probe.Checks(cleanup=end_started)


def check(what, ok, detail=""):
    return checks(what, ok, str(detail)[:600] if detail else "")


def wait_for(cond, timeout=WAIT):
    return service_probe.wait_for(cond, timeout)


def log_lines():
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            out = []
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
            return out
    except OSError:
        return []


def logged(msg, since=0, where=lambda o: True):
    return [o for o in log_lines()[since:] if o.get("msg") == msg and where(o)]


def requests():
    return service_probe.requested_texts(REQUESTS)


# ---------------------------------------------------------------- the service

PR_SET_PDEATHSIG = 1


def start(murla, env=None, umask=None, max_files=None, prefix=()):
    libc = ctypes.CDLL(None, use_errno=True)

    def in_child():
        # Ended with the driver, however the driver ends.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if umask is not None:
            os.umask(umask)
        if max_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    since = len(log_lines())
    out = open(os.path.join(WORK, "murla-%d.out" % len(started)), "w")
    proc = subprocess.Popen(list(prefix) + [murla, "--service", "--socket", SOCK], stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, **(env or {})), preexec_fn=in_child)
    started.append(proc)
    # Up and listening: "murla up" comes before the socket is bound, and a
    # line sent in between finds no socket (on a busy machine, it did).
    up = wait_for(lambda: (logged("murla up", since, lambda o: o.get("input", {}).get("pid") == proc.pid)
                           and logged("ipc server listening", since)) or proc.poll() is not None)
    check("the service started", proc.poll() is None and up, "status %s" % proc.poll())
    return proc


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def run_processes():
    """Live processes of this scratch run other than the driver: what the
    services started (their voices and anything under them) and the services
    themselves. (pid, process group, command line) each."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                ours = (b"TMPDIR=" + TMP.encode() + b"\0") in f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if ours and fields[0] != "Z":
            found.append((int(pid), int(fields[2]), cmd))
    return found


def children_left():
    """What the services started that still runs after they ended."""
    services = {p.pid for p in started if p.poll() is None}
    return [cmd for pid, _, cmd in run_processes() if pid not in services]


# ---------------------------------------------------------------- narration

def prepare_session():
    os.makedirs(os.path.dirname(TRANSCRIPT), exist_ok=True)
    with open(TRANSCRIPT, "w") as f:
        f.write(json.dumps({"type": "user", "uuid": "u-0", "cwd": "/work/demo",
                            "message": {"role": "user", "content": "Please fix the parser."}}) + "\n")


def read_state():
    """The state file as a JSON object; None when it is missing, unreadable,
    nested too deep or not an object."""
    try:
        with open(STATE) as f:
            state = json.load(f)
    except (OSError, ValueError, RecursionError):
        return None
    return state if isinstance(state, dict) else None


def listed_ids(state=None):
    """The ids of the sessions the state file lists (read now unless given)."""
    state = read_state() if state is None else state
    if state is None:
        return set()
    return {e.get("id") for e in state.get("sessions") or [] if isinstance(e, dict)}


def attached():
    return SID in listed_ids()


def say(n, text):
    line = json.dumps({"type": "assistant", "uuid": "a-%d" % n, "timestamp": "2026-06-06T10:00:0%dZ" % (n % 10),
                       "cwd": "/work/demo",
                       "message": {"id": "m-%d" % n, "role": "assistant",
                                   "content": [{"type": "text", "text": text}]}}) + "\n"
    fd = os.open(TRANSCRIPT, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def send_line(data):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(SOCK)
        s.sendall(data)
    finally:
        s.close()


def need_espeak():
    if not shutil.which("espeak-ng"):
        print("SKIP: espeak-ng not installed", file=sys.stderr)
        raise SystemExit(77)


# ---------------------------------------------------------------- scenarios

def deep_json(murla):
    depth = 100000
    os.makedirs(TTS, exist_ok=True)
    deep_state = '{"captions": true, "x": ' + "[" * depth + "]" * depth + "}"
    with open(STATE, "w") as f:
        f.write(deep_state)
    proc = start(murla)

    line = '{"proto":1,"cmd":"show","args":' + '{"a":' * depth + "1" + "}" * depth + "}"
    check("the deep line is well under the line cap", 200000 < len(line) < 1048576, len(line))
    since = len(log_lines())
    send_line(line.encode() + b"\n")
    check("the deep line was refused with its cause", wait_for(lambda: logged("ipc malformed json", since)))
    # "show" sets the captions flag in the state file, twice.
    send_line(b'{"proto":1,"cmd":"show"}\n{"proto":1,"cmd":"show","requestId":"after-deep"}\n')
    served = wait_for(lambda: logged("ipc message", since, lambda o: o.get("requestId") == "after-deep"))
    check("a command after the deep line is still served", served)
    check("the service is alive after the deep line", proc.poll() is None, "status %s" % proc.poll())
    refusals = logged("ipc malformed json", since)
    check("the deep line was refused once, with its size and cause",
          len(refusals) == 1 and refusals[0]["input"].get("cause") == "nested deeper than 512 levels"
          and refusals[0]["input"].get("bytes") == len(line), refusals)
    # The writes are refused, not made over the file, and said once.
    said = wait_for(lambda: logged("state file refused; left as it is and not written"))
    check("the deep state file was refused with its cause",
          said and said[0]["input"].get("cause") == "nested deeper than 512 levels", said)
    check("the service is alive after the deep state file", proc.poll() is None)
    status = stop(proc)
    check("the service ended cleanly", status == 0, status)
    with open(STATE) as f:
        check("the deep state file is exactly as it was", f.read() == deep_state)
    check("no copy of the state file was made", not os.path.exists(STATE + ".corrupt"))
    check("the state file refusal was said once",
          len(logged("state file refused; left as it is and not written")) == 1)


def profile(murla):
    need_espeak()
    prepare_session()
    proc = start(murla, {"TTS_STANDIN_REQUEST_LOG": REQUESTS})
    check("the session is attached", wait_for(attached))
    profile_path = os.path.join(TTS, "profile.json")

    def gigabyte(p):
        with open(p, "wb") as f:
            f.truncate(1 << 30)

    cases = [
        ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "not a regular file"),
        ("a pipe nobody writes", lambda p: os.mkfifo(p, 0o600), "not a regular file"),
        ("a gigabyte file", gigabyte, "larger than 4 MiB"),
    ]
    n = 0
    for name, make, problem in cases:
        if os.path.lexists(profile_path):
            os.unlink(profile_path)
        make(profile_path)
        since = len(log_lines())
        n += 1
        text = "Answer number %d keeps coming past %s." % (n, name)
        say(n, text)
        check("narration goes on with %s as the profile" % name, wait_for(lambda: text in requests()), requests())
        # The log has a writer queue of its own: the line can land after the
        # speech request that followed the refusal. Waiting for it here also
        # keeps this case's line out of the next case's count.
        said = wait_for(lambda: logged("profile unusable; pronunciation lexicon off until it is fixed", since))
        check("%s is refused with a log line" % name,
              bool(said) and said[0].get("input", {}).get("problem") == problem, said or "no such line")
    with open("/proc/%d/status" % proc.pid) as f:
        peak_kb = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    check("the service never held the refused files (peak %d MB)" % (peak_kb // 1024), peak_kb < 1024 * 1024)

    os.unlink(profile_path)
    with open(profile_path, "w") as f:
        json.dump({"version": 1, "lexicon": [{"match": "parser", "say": "parsing engine"}]}, f)
    n += 1
    say(n, "The parser is done.")
    check("a sane profile is used again", wait_for(lambda: "The parsing engine is done." in requests()), requests())
    check("the service is alive", proc.poll() is None)
    check("the service ended cleanly", stop(proc) == 0)


def leftovers():
    names = []
    for name in os.listdir(TMP):
        if name.startswith((".tts-", "murla-narr-", "murla-kokoro-", "murla-gemini-")):
            names.append(name)
    return sorted(names)


def sigterm_temp(murla):
    need_espeak()
    prepare_session()
    # A voice that takes its time: the unfinished WAV exists while it runs.
    shim = os.path.join(WORK, "slow-voice")
    os.makedirs(shim, exist_ok=True)
    with open(os.path.join(shim, "espeak-ng"), "w") as f:
        f.write("#!/bin/sh\nexec sleep 30\n")
    os.chmod(os.path.join(shim, "espeak-ng"), 0o755)
    env = {"TTS_STANDIN_REQUEST_LOG": REQUESTS, "PATH": shim + ":" + os.environ["PATH"]}

    def unfinished():
        return [n for n in os.listdir(TMP) if n.startswith(".tts-") and n.endswith(".wav")]

    # A stop while a chunk is being written.
    proc = start(murla, env)
    check("the session is attached", wait_for(attached))
    say(1, "This answer is being spoken when the stop comes.")
    check("a chunk is being written (first run)", wait_for(unfinished), os.listdir(TMP))
    status = stop(proc)
    check("the service ended cleanly on SIGTERM", status == 0, status)
    check("nothing of the run stays in the temporary folder", leftovers() == [], leftovers())
    check("nothing the service started still runs", wait_for(lambda: not children_left(), 10) is not None,
          children_left())

    # A kill while a chunk is being written, then a new start. The session
    # is attached afresh (its listing goes with the state file).
    os.unlink(STATE)
    proc = start(murla, env)
    check("the session is attached again", wait_for(attached))
    say(2, "This answer is being spoken when the kill comes.")
    check("a chunk is being written (second run)", wait_for(unfinished), os.listdir(TMP))
    killed_pid = proc.pid
    stop(proc, signal.SIGKILL)
    left = [n for n in unfinished() if str(killed_pid) in n]
    check("the killed run left its unfinished chunk (the case a start mends)", left, os.listdir(TMP))
    proc = start(murla, env)
    check("the new start removes what the killed run left",
          wait_for(lambda: not [n for n in leftovers() if str(killed_pid) in n]), leftovers())
    status = stop(proc)
    check("the new run ended cleanly", status == 0, status)
    check("nothing of any run stays in the temporary folder", leftovers() == [], leftovers())


def umask(murla):
    need_espeak()
    prepare_session()  # the driver's own folders, made under its own umask
    proc = start(murla, {"TTS_STANDIN_REQUEST_LOG": REQUESTS}, umask=0)
    check("the session is attached", wait_for(attached))
    say(1, "Private files only, whatever the umask says.")
    check("the answer was spoken", wait_for(lambda: requests()), requests())
    ring = os.path.join(TTS, "history-ring")
    check("the history ring holds the answer",
          wait_for(lambda: any(files for _, _, files in os.walk(ring))), ring)
    # What lives in the temporary folder while the service runs.
    during = []
    for name in os.listdir(TMP):
        if name.startswith("murla-") or name.startswith(".tts-"):
            during.append((os.path.join(TMP, name), os.lstat(os.path.join(TMP, name)).st_mode))
    check("the service ended cleanly", stop(proc) == 0)

    roots = [TTS] + [os.path.join(os.environ[v], "Murla")
                     for v in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME")]
    seen = list(during)
    for root in roots:
        if not os.path.lexists(root):
            continue
        seen.append((root, os.lstat(root).st_mode))
        for top, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(top, name)
                seen.append((path, os.lstat(path).st_mode))
    wrong = []
    for path, mode in seen:
        want = 0o700 if stat.S_ISDIR(mode) else 0o644 if path == os.path.join(TTS, "murla.lock") else 0o600
        if stat.S_IMODE(mode) != want:
            wrong.append("%s %o (want %o)" % (path, stat.S_IMODE(mode), want))
    for must in (TTS, ring, os.path.join(TTS, "voice-previews"), os.path.join(os.environ["XDG_CONFIG_HOME"], "Murla"),
                 os.path.join(TTS, "state.json")):
        check("%s was made" % must, any(p == must for p, _ in seen))
    check("every folder made is 0700 and every file 0600 (%d checked)" % len(seen), not wrong, wrong)


def peak_mb(proc):
    with open("/proc/%d/status" % proc.pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) // 1024


def served(requestId, since):
    """Whether a command line with that request id reached the service (a
    "show", which also writes the state file)."""
    line = ('{"proto":1,"cmd":"show","requestId":"%s"}\n' % requestId).encode()

    def sent():
        try:
            send_line(line)
            return True
        except OSError:
            return False  # not listening yet (or again): tried until WAIT
    if not wait_for(sent):
        return False
    return wait_for(lambda: logged("ipc message", since, lambda o: o.get("requestId") == requestId))


def under_state_lock(change):
    """Runs `change` holding the state lock, as the programs that share the
    file do: a write of the service's already under way ends first."""
    lock = STATE + ".lock"
    check("the state lock was taken", wait_for(lambda: _take(lock)))
    try:
        with kept_fresh(lock):
            change()
    finally:
        os.unlink(lock)


def _take(lock):
    try:
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        return False
    os.write(fd, str(os.getpid()).encode())
    os.close(fd)
    return True


class kept_fresh:
    """While in use, `path` (a lock the driver holds, or what stands at the
    lock's path) has its time renewed every few seconds, as it would be by a
    holder still at work: the service frees a lock file by its age (30 s), and
    the steps under the lock take as long as the machine makes them. Time is
    no sign of anything here; how long the lock stays held is the scenario's
    own choice."""
    EVERY = 5  # seconds, far inside the 30 s at which a lock counts as abandoned

    def __init__(self, path):
        self.path = path
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._renew, daemon=True)

    def _renew(self):
        while not self.done.wait(self.EVERY):
            try:
                os.utime(self.path)
            except OSError:
                pass  # let go meanwhile

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def make_pipe(p):
    os.mkfifo(p, 0o600)


def make_zero_link(p):
    os.symlink("/dev/zero", p)


def kind_of(path):
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_size, st.st_ino)


def state_file(murla):
    need_espeak()
    prepare_session()
    env = {"TTS_STANDIN_REQUEST_LOG": REQUESTS}
    proc = start(murla, env)
    check("the session is attached", wait_for(attached))
    with open(STATE, "rb") as f:
        good = f.read()
    baseline_mb = peak_mb(proc)

    def big(p):
        # What the service wrote, and then far more than any state file holds.
        with open(p, "wb") as f:
            f.write(good)
            f.truncate(200 << 20)

    cases = [("a pipe nobody writes", make_pipe, "not a regular file"),
             ("a link to /dev/zero", make_zero_link, "not a regular file"),
             ("a 200 MB file", big, "larger than 16 MiB")]
    refused = "state file refused; left as it is and not written"
    n = 0
    for name, make, cause in cases:
        since = len(log_lines())
        # Swapped in by a rename under the lock, as the other programs
        # replace the file.
        aside = STATE + ".new"
        make(aside)
        under_state_lock(lambda: os.rename(aside, STATE))
        was = kind_of(STATE)
        n += 1
        text = "Answer number %d is spoken past %s." % (n, name)
        say(n, text)
        check("narration goes on with %s as the state file" % name, wait_for(lambda: text in requests()), requests())
        check("the service is alive with %s as the state file" % name, proc.poll() is None, "status %s" % proc.poll())
        said = wait_for(lambda: logged(refused, since, lambda o: o.get("input", {}).get("path") == STATE))
        check("%s is refused with its cause" % name, said and said[0]["input"].get("cause") == cause, said)
        check("the socket answers with %s as the state file" % name, served("with-%d" % n, since))
        time.sleep(3)  # two ticks more: still said once
        check("%s is said once" % name, len(logged(refused, since, lambda o: o.get("input", {}).get("path") == STATE)) == 1,
              logged(refused, since))
        try:
            link = subprocess.run([murla, "tts://session/nowhere-0000"], capture_output=True, timeout=WAIT)
            check("a link is answered with %s as the state file" % name, link.returncode == 1,
                  "status %d: %s" % (link.returncode, link.stderr))
        except subprocess.TimeoutExpired:
            check("a link is answered with %s as the state file" % name, False, "no answer in %d s" % WAIT)
        check("%s is left as it was" % name, kind_of(STATE) == was, (kind_of(STATE), was))
        check("no copy is made of %s" % name, not os.path.lexists(STATE + ".corrupt"))
        with open(aside, "wb") as f:
            f.write(good)
        under_state_lock(lambda: os.rename(aside, STATE))
        # Read and written again before the next case: a file that is read
        # again ends the refusal, so the next one is said anew.
        put_back = os.lstat(STATE).st_ino
        check("the service writes the state file again after %s" % name,
              served("back-%d" % n, len(log_lines())) and wait_for(lambda: os.lstat(STATE).st_ino != put_back))
    grown = peak_mb(proc) - baseline_mb
    check("the refused files were never held (peak grew %d MB)" % grown, grown < 100)

    # A pipe at the state lock's path: nobody holds the lock it stands for,
    # and no write waits on it for good.
    lock = STATE + ".lock"
    # Put in place of a lock of the driver's own, so that it replaces no
    # lock the service holds.
    os.mkfifo(lock + ".new", 0o600)
    check("the state lock was taken for the pipe", wait_for(lambda: _take(lock)))
    os.rename(lock + ".new", lock)
    with kept_fresh(lock):
        since = len(log_lines())
        check("the socket answers with a pipe at the lock's path", served("lock-1", since) and served("lock-2", since))
        n += 1
        text = "Answer number %d is spoken past a pipe at the lock." % n
        say(n, text)
        check("narration goes on with a pipe at the lock's path", wait_for(lambda: text in requests()), requests())
        check("the service ended cleanly on SIGTERM", stop(proc) == 0)
    check("the pipe at the lock's path is still there", stat.S_ISFIFO(os.lstat(lock).st_mode))
    os.unlink(lock)

    # Each of them there when the service starts: it starts, answers and quits.
    for name, make, cause in cases:
        os.unlink(STATE)
        make(STATE)
        was = kind_of(STATE)
        since = len(log_lines())
        proc = start(murla, env)
        check("a start with %s as the state file answers its socket" % name, served("start-" + cause, since))
        check("a start with %s as the state file is alive" % name, proc.poll() is None)
        check("a start with %s as the state file ends cleanly on SIGTERM" % name, stop(proc) == 0)
        check("%s is still as it was after the run" % name, kind_of(STATE) == was)

    # A pipe at the single-instance lock's path: the service starts on it and
    # still keeps a second one out.
    os.unlink(STATE)
    instance = os.path.join(TTS, "murla.lock")
    os.unlink(instance)
    os.mkfifo(instance, 0o600)
    since = len(log_lines())
    proc = start(murla, env)
    check("a start with a pipe as the instance lock answers its socket", served("instance", since))
    try:
        second = subprocess.run([murla, "--service", "--socket", os.path.join(TMP, "second.sock")],
                                capture_output=True, timeout=WAIT)
        check("a second service is kept out", second.returncode == 0 and b"already running" in second.stderr,
              second.stderr)
    except subprocess.TimeoutExpired:
        check("a second service is kept out", False, "no answer in %d s" % WAIT)
    check("a start with a pipe as the instance lock ends cleanly on SIGTERM", stop(proc) == 0)


def as_account_that_cannot_read():
    """What runs the service so that a file of mode 000 is unreadable to it:
    nothing for an ordinary account; as root (CI), root without the
    capabilities that read past a file's mode (setpriv, util-linux), which
    keeps the scratch home its own."""
    if os.geteuid() != 0:
        return ()
    if not shutil.which("setpriv"):
        print("SKIP: running as root and setpriv is missing", file=sys.stderr)
        raise SystemExit(77)
    return ("setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search", "--")


def claude_session(sid, cwd):
    """A Claude Code transcript of `cwd` holding one user line; its path."""
    # Claude Code's name for the folder: every character but letters and
    # digits turned into "-".
    transcript = os.path.join(HOME, ".claude/projects", re.sub(r"[^A-Za-z0-9]", "-", cwd), sid + ".jsonl")
    os.makedirs(os.path.dirname(transcript), exist_ok=True)
    with open(transcript, "w") as f:
        f.write(json.dumps({"type": "user", "uuid": "u-0", "cwd": cwd, "sessionId": sid,
                            "message": {"role": "user", "content": "Please fix the parser."}}) + "\n")
    return transcript


def answer(transcript, sid, cwd, n, text):
    """Appends the agent's answer `text` (the n-th of the run)."""
    line = json.dumps({"type": "assistant", "uuid": "a-%d" % n, "cwd": cwd, "sessionId": sid,
                       "timestamp": "2026-06-06T10:00:0%dZ" % (n % 10),
                       "message": {"id": "m-%d" % n, "role": "assistant",
                                   "content": [{"type": "text", "text": text}]}}) + "\n"
    with open(transcript, "a") as f:
        f.write(line)


def tailer_started(sid, since):
    return logged("native tailer started (forward-only)", since,
                  lambda o: o.get("input", {}).get("sessionId") == sid[:8])


def refused_attach(murla):
    """An attach while state.json is refused: each shape is there when the
    service starts; a session is attached by a link, another by "tts on", and
    both are narrated; the file is left as it was; the refusal and the word
    that the sessions are not remembered are each said once."""
    need_espeak()
    node = shutil.which("node")
    if not node:
        print("SKIP: node (the companion tool) not installed", file=sys.stderr)
        raise SystemExit(77)
    tts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../companion/bin/tts")
    env = {"TTS_STANDIN_REQUEST_LOG": REQUESTS}
    os.makedirs(TTS, exist_ok=True)

    def folder(p):
        os.mkdir(p, 0o700)

    def big(p):
        with open(p, "wb") as f:
            f.write(b'{"sessions": []}')
            f.truncate((16 << 20) + 1)

    def unreadable(p):
        target = os.path.join(TTS, "locked.json")
        with open(target, "w") as f:
            f.write('{"sessions": []}')
        os.chmod(target, 0)
        os.symlink(target, p)

    def nested(text):
        def make(p):
            with open(p, "w") as f:
                f.write(text)
        return make

    too_deep = "nested deeper than 512 levels"
    cases = [("a pipe", make_pipe, "not a regular file", ()),
             ("a folder", folder, "not a regular file", ()),
             ("100,000 unclosed brackets", nested("[" * 100000), too_deep, ()),
             ("200 KB of balanced brackets", nested("[" * 100000 + "]" * 100000), too_deep, ()),
             ("an object nested 600 deep", nested('{"sessions": [], "x": ' + '{"a":' * 600 + "1" + "}" * 601),
              too_deep, ()),
             ("a link to /dev/zero", make_zero_link, "not a regular file", ()),
             ("a file over 16 MiB", big, "larger than 16 MiB", ()),
             ("a link to a file it cannot read", unreadable, "Permission denied", as_account_that_cannot_read())]
    refused = "state file refused; left as it is and not written"
    unlisted = "state file refused; attached sessions are narrated but not remembered after a restart"
    n = 0
    for k, (name, make, cause, prefix) in enumerate(cases):
        if os.path.isdir(STATE) and not os.path.islink(STATE):
            os.rmdir(STATE)
        elif os.path.lexists(STATE):
            os.unlink(STATE)
        make(STATE)
        was = kind_of(STATE)
        # Two sessions of two folders, each with a user line.
        sessions = []
        for how in ("link", "tts on"):
            # The log names a session by its first 8 characters: each its own.
            sid = "e2e%05d-c1a0-4de0-8000-000000000000" % (10 * k + len(sessions))
            cwd = os.path.join(WORK, "proj%d%s" % (k, "a" if how == "link" else "b"))
            os.makedirs(cwd, exist_ok=True)
            cwd = os.path.realpath(cwd)
            transcript = claude_session(sid, cwd)
            sessions.append((how, sid, cwd, transcript))
        since = len(log_lines())
        proc = start(murla, env, prefix=prefix)
        for how, sid, cwd, transcript in sessions:
            try:
                if how == "link":
                    ran = subprocess.run([murla, "tts://session/" + sid], capture_output=True, timeout=WAIT)
                else:
                    # As the service runs: the file is refused to the tool as to it.
                    ran = subprocess.run(list(prefix) + [tts, "on", "--source", "claude-code"], cwd=cwd,
                                         capture_output=True, timeout=WAIT)
                check("%s with %s as the state file ends well" % (how, name), ran.returncode == 0,
                      "status %d: %s %s" % (ran.returncode, ran.stdout, ran.stderr))
            except subprocess.TimeoutExpired:
                check("%s with %s as the state file ends well" % (how, name), False, "no answer in %d s" % WAIT)
                continue
            check("%s with %s as the state file starts a narration" % (how, name),
                  wait_for(lambda sid=sid: tailer_started(sid, since)), log_lines()[since:])
            n += 1
            text = "Answer number %d is heard though %s stands for the state file." % (n, name)
            answer(transcript, sid, cwd, n, text)
            check("the session attached by %s is narrated with %s as the state file" % (how, name),
                  wait_for(lambda: text in requests()), requests())
        path_is = lambda o: o.get("input", {}).get("path") == STATE
        check("%s is refused once in the run, with its cause" % name,
              [o["input"].get("cause") for o in logged(refused, since, path_is)] == [cause],
              logged(refused, since))
        check("the sessions not remembered are said once, with the cause",
              [o["input"].get("cause") for o in logged(unlisted, since)] == [cause], logged(unlisted, since))
        check("the service ended cleanly with %s as the state file" % name, stop(proc) == 0)
        check("%s is left as it was" % name, kind_of(STATE) == was, (kind_of(STATE), was))
        check("no copy is made of %s" % name, not os.path.lexists(STATE + ".corrupt"))
        if cause == too_deep:
            # Read and refused: taken away while a session attached by a link
            # is narrated, the session is written in the file made anew.
            proc = start(murla, env)
            sid = sessions[0][1]
            since = len(log_lines())
            ran = subprocess.run([murla, "tts://session/" + sid], capture_output=True, timeout=WAIT)
            check("a link with %s as the state file ends well again" % name, ran.returncode == 0, ran.stderr)
            check("the session is narrated again", wait_for(lambda: tailer_started(sid, since)))
            check("not listed while %s stands" % name, kind_of(STATE) == was and sid not in listed_ids())
            os.unlink(STATE)
            check("listed once %s is taken away" % name, wait_for(lambda: sid in listed_ids()), log_lines()[since:])
            check("the service ended cleanly once %s was taken away" % name, stop(proc) == 0)


def busy_lock(murla):
    """Attaches while the state lock is busy. Another program holds it for
    longer than the main queue would wait while a link comes: the session is
    narrated at once, and listed once the lock is let go. Then 200 links, 8 at
    a time, while the service's own writes contend for the lock: all 200 are
    narrated, none is dropped, and all 200 are listed."""
    need_espeak()
    env = {"TTS_STANDIN_REQUEST_LOG": REQUESTS}
    os.makedirs(TTS, exist_ok=True)
    with open(STATE, "w") as f:
        json.dump({"volume": 100}, f)
    cwd = os.path.realpath(os.path.join(WORK, "busy"))
    os.makedirs(cwd, exist_ok=True)
    # The log names a session by its first 8 characters: each its own.
    held_sid = "b05e0001-b05e-4de0-8000-000000000001"
    held = claude_session(held_sid, cwd)
    many = ["b05e%04d-b05e-4de0-8000-000000000000" % (1000 + i) for i in range(200)]
    transcripts = {sid: claude_session(sid, cwd) for sid in many}
    since = len(log_lines())
    proc = start(murla, env)

    lock = STATE + ".lock"
    check("the state lock was taken", wait_for(lambda: _take(lock)))
    try:
        with kept_fresh(lock):
            ran = subprocess.run([murla, "tts://session/" + held_sid], capture_output=True, timeout=WAIT)
            check("the link ends well while the lock is held", ran.returncode == 0, ran.stderr)
            check("the session is narrated while the lock is held",
                  wait_for(lambda: tailer_started(held_sid, since)), logged("attach", since))
            time.sleep(2)  # longer than the main queue would ever wait
            check("the session is not listed while the lock is held", held_sid not in listed_ids())
    finally:
        os.unlink(lock)
    check("the session is listed once the lock is let go", wait_for(lambda: held_sid in listed_ids()))
    text = "The answer is heard though the lock was held at the attach."
    answer(held, held_sid, cwd, 1, text)
    check("the answer to the session attached under the held lock is heard", wait_for(lambda: text in requests()),
          requests())

    def link(sid):
        return subprocess.run([murla, "tts://session/" + sid], capture_output=True, timeout=WAIT).returncode
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        codes = list(pool.map(link, many))
    check("200 links, 8 at a time, end well", codes == [0] * 200, codes)
    short = {sid[:8] for sid in many}
    narrated = lambda: short & {o["input"].get("sessionId") for o in logged("native tailer started (forward-only)", since)}
    check("200 links, 8 at a time: 200 narrated", wait_for(lambda: narrated() == short), len(narrated()))
    dropped = logged("attach", since, lambda o: not o.get("result", {}).get("newAttach"))
    check("no attach is dropped", dropped == [], dropped[:3])
    check("200 links, 8 at a time: 200 listed", wait_for(lambda: set(many) <= listed_ids()),
          len(set(many) & listed_ids()))
    # Every entry reached the file: a write the log calls skipped would be a
    # loss that did not happen.
    skipped = logged("state-lock timeout; skipping write", since)
    check("no state write is said skipped", not skipped, skipped[:3])
    check("the main queue never waited for the lock", not logged("state lock wait on the main thread", since))
    # Answers to sessions across the run are spoken.
    texts = []
    for k, sid in enumerate(many[::25]):
        texts.append("Answer %d of the busy run is heard." % k)
        answer(transcripts[sid], sid, cwd, 10 + k, texts[-1])
    check("the answers across the 200 sessions are heard", wait_for(lambda: all(t in requests() for t in texts)),
          [t for t in texts if t not in requests()])
    check("the service ended cleanly", stop(proc) == 0)


def quit_pending(murla):
    """A restart while a change waits for the state file: another program
    holds the lock while a link attaches a session. The session is narrated
    at once and the main queue never waits for the lock. A quit (SIGTERM)
    while the lock stays held says in the log what it could not write; one
    while the lock is let go within the quit's bound writes it."""
    os.makedirs(TTS, exist_ok=True)
    with open(STATE, "w") as f:
        json.dump({"volume": 100, "peer": "kept"}, f)
    cwd = os.path.realpath(os.path.join(WORK, "quit"))
    os.makedirs(cwd, exist_ok=True)
    lock = STATE + ".lock"
    for sid, freed in (("9e17d001-b05e-4de0-8000-000000000001", None),
                       ("9e17d002-b05e-4de0-8000-000000000002", 0.2)):
        # An hour old: the service does not attach it by itself (and write
        # it) before the lock is taken; the link attaches it under the lock.
        transcript = claude_session(sid, cwd)
        hour_ago = time.time() - 3600
        os.utime(transcript, (hour_ago, hour_ago))
        since = len(log_lines())
        proc = start(murla)
        check("the state lock was taken", wait_for(lambda: _take(lock)))
        letgo = None
        try:
            with kept_fresh(lock):
                ran = subprocess.run([murla, "tts://session/" + sid], capture_output=True, timeout=WAIT)
                check("the link ends well while the lock is held", ran.returncode == 0, ran.stderr)
                check("the session is narrated while the lock is held",
                      wait_for(lambda: tailer_started(sid, since)), logged("attach", since))
                if freed is not None:
                    letgo = threading.Timer(freed, lambda: os.unlink(lock))
                    letgo.start()
                status = stop(proc)
                if letgo:
                    letgo.join()
        finally:
            if os.path.exists(lock) and not letgo:
                os.unlink(lock)
        check("the service ended cleanly", status == 0, status)
        said = logged("state changes not written at exit", since)
        if freed is None:
            check("the quit says what it could not write",
                  bool(said) and "add entry" in said[0].get("result", {}).get("kinds", {}), said)
            check("nothing was written under the held lock", sid not in listed_ids())
        else:
            check("the quit wrote what waited once the lock was let go", sid in listed_ids() and not said, said)
        with open(STATE) as f:
            check("the other program's key is kept", json.load(f).get("peer") == "kept")
        check("the main queue never waited for the lock", not logged("state lock wait on the main thread", since))


def held_lock(murla):
    """Changes made from outside while another program holds the state lock
    for 25 s: each is in the file once the lock is free, and a restart then
    narrates nothing detached (see the scenario list above)."""
    tray_click = os.environ.get("TRAY_CLICK")
    check("the tray's clicker is named", bool(tray_click) and os.access(tray_click, os.X_OK), tray_click)
    hold = 25  # seconds, past the writes' queue's own 10 s wait
    os.makedirs(TTS, exist_ok=True)
    with open(STATE, "w") as f:
        json.dump({"volume": 100, "peer": "kept", "paused": False, "muted": False}, f)
    cwd = os.path.realpath(os.path.join(WORK, "held"))
    os.makedirs(cwd, exist_ok=True)
    sids = ["4e1d%04d-b05e-4de0-8000-000000000000" % (1000 + i) for i in range(3)]
    hour_ago = time.time() - 3600  # not fresh: nothing is attached on its own at the restart
    for sid in sids:
        transcript = claude_session(sid, cwd)
        os.utime(transcript, (hour_ago, hour_ago))

    # The panel's side of the tray is there before the service, as on a desktop.
    report = os.path.join(WORK, "tray-click.out")
    clicker = subprocess.Popen([tray_click, "--each", report], stdin=subprocess.PIPE, text=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM))
    started.append(clicker)  # ended with the services, whatever happens

    def reported():
        try:
            with open(report) as f:
                return f.read().splitlines()
        except OSError:
            return []
    check("the tray's clicker is watching", wait_for(lambda: "watching" in reported()), reported())
    since = len(log_lines())
    proc = start(murla)
    for sid in sids:
        ran = subprocess.run([murla, "tts://session/" + sid], capture_output=True, timeout=WAIT)
        check("the link to %s ends well" % sid[:8], ran.returncode == 0, ran.stderr)
    check("the three sessions are narrated", wait_for(lambda: all(tailer_started(s, since) for s in sids)),
          logged("attach", since))
    check("the three sessions are listed", wait_for(lambda: set(sids) <= listed_ids()), listed_ids())

    def click(submenu, row):
        clicks = sum(line.startswith("clicked ") for line in reported())
        clicker.stdin.write("%s\t%s\n" % (submenu, row))
        clicker.stdin.flush()
        ok = wait_for(lambda: sum(line.startswith("clicked ") for line in reported()) > clicks
                      or any(line.startswith("FAIL") for line in reported()))
        check("the tray's %r was clicked" % row, ok and not any(l.startswith("FAIL") for l in reported()),
              reported())

    def detached(sid):
        return logged("detach", since, lambda o: o.get("input", {}).get("sessionId") == sid[:8])

    lock = STATE + ".lock"
    check("the state lock was taken", wait_for(lambda: _take(lock)))
    taken = time.monotonic()
    # Read under the lock: a write of the service's may end just before it
    # is taken.
    with open(STATE) as f:
        before = f.read()
    try:
        with kept_fresh(lock):
            click("Narrating", sids[0][:8])
            check("the one session is detached", wait_for(lambda: detached(sids[0])), logged("detach", since))
            click("", "Mute")
            check("mute is toggled", wait_for(lambda: logged("mute toggled", since)))
            paused = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.murla",
                                     "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Pause"],
                                    capture_output=True, timeout=WAIT)
            check("the media player's Pause is taken", paused.returncode == 0, paused.stderr)
            click("Narrating", "Stop narrating all sessions")
            check("the other sessions are detached", wait_for(lambda: all(detached(s) for s in sids[1:])),
                  logged("detach", since))
            with open(STATE) as f:
                check("nothing is written under the held lock", f.read() == before)
            time.sleep(max(0.0, taken + hold - time.monotonic()))
            with open(STATE) as f:
                check("nothing is written while the lock stays held", f.read() == before)
    finally:
        os.unlink(lock)

    def settled():
        state = read_state()
        done = (state is not None and state.get("paused") is True and state.get("muted") is True
                and not (set(sids) & listed_ids(state)))
        return state if done else None
    state = wait_for(settled)
    check("every change is in the file once the lock is free", bool(state), open(STATE).read())
    check("the other program's key is kept", state.get("peer") == "kept", state)
    check("the main queue never waited for the lock", not logged("state lock wait on the main thread", since))
    check("no state write is said skipped", not logged("state-lock timeout; skipping write", since))
    check("the service ended cleanly", stop(proc) == 0)

    # The restart: none of the detached sessions is narrated. A link to a
    # fourth session, narrated, shows the start has been taken in.
    fourth = "4e1d2000-b05e-4de0-8000-000000000000"
    os.utime(claude_session(fourth, cwd), (hour_ago, hour_ago))
    since = len(log_lines())
    proc = start(murla)
    ran = subprocess.run([murla, "tts://session/" + fourth], capture_output=True, timeout=WAIT)
    check("a link after the restart ends well", ran.returncode == 0, ran.stderr)
    check("the session linked after the restart is narrated", wait_for(lambda: tailer_started(fourth, since)))
    narrated = [s[:8] for s in sids if tailer_started(s, since)]
    check("the restart narrates nothing detached", narrated == [], narrated)
    check("nothing is attached on its own", not logged("auto-attach sole session", since))
    check("the service ended cleanly after the restart", stop(proc) == 0)
    clicker.stdin.close()


def cpu_share(pid, seconds=3.0):
    """The share of one core the process used over the next `seconds`."""
    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    t0, c0 = time.monotonic(), ticks()
    time.sleep(seconds)
    return (ticks() - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)


def open_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def hold_clients(n, wait):
    """`n` clients connected to the control socket and kept open, and how
    many got in. A Unix socket refuses a connect at once (EAGAIN) while the
    listener's backlog is full: each is tried again until the service took
    it or `wait` seconds passed."""
    held, connected = [], 0
    for _ in range(n):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        end = time.monotonic() + wait
        while True:
            try:
                s.connect(SOCK)
                connected += 1
                break
            except (BlockingIOError, ConnectionRefusedError):
                if time.monotonic() > end:
                    break
                time.sleep(0.005)
        held.append(s)
    return held, connected


def played(n):
    """Whether answer `n` (its message a-<n>) began to play."""
    return logged("playback started", 0, lambda o: o.get("input", {}).get("messageId") == "a-%d" % n)


def descriptors(murla):
    need_espeak()
    prepare_session()
    env = {"TTS_STANDIN_REQUEST_LOG": REQUESTS}
    proc = start(murla, env, max_files=256)
    check("the session is attached", wait_for(attached))
    say(1, "The first answer warms the voice up.")
    check("the first answer is played", wait_for(lambda: played(1)))
    capped = "ipc clients at their cap; closing the idlest for each newcomer"
    paused = "ipc accept out of file descriptors; pausing and trying again"

    # 230 clients held open under a limit of 256.
    print("     CPU share before the clients (start-up work): %.1f %% of a core" % (100 * cpu_share(proc.pid)), flush=True)
    since = len(log_lines())
    base = open_count(proc.pid)
    held, connected = hold_clients(230, 10)
    check("230 clients connected", connected == 230, connected)
    share = cpu_share(proc.pid)
    print("     CPU share with 230 clients held: %.1f %% of a core (%d descriptors open, %d before)"
          % (100 * share, open_count(proc.pid), base), flush=True)
    check("no spin with 230 clients held (%.1f %% of a core)" % (100 * share), share < 0.25)
    check("the clients are capped", open_count(proc.pid) <= base + 64 + 8, open_count(proc.pid))
    check("the cap is said once", len(logged(capped, since)) == 1, logged(capped, since))
    text = "The second answer comes while the clients hold on."
    say(2, text)
    check("the socket answers with the clients held", served("held", since))
    for s in held:
        s.close()
    check("the answer appended with the clients held is played", wait_for(lambda: played(2)), requests())
    # Played out before the limit drops: the caption window's painting may
    # start a thread of Qt's, which needs a descriptor of its own.
    check("the answer played out", wait_for(lambda: len(logged("chunk finished")) >= 2), logged("chunk finished"))

    # The limit lowered to what the service has open, and clients to take
    # the rest: accepting and reading run out of descriptors.
    since = len(log_lines())
    soft, hard = resource.prlimit(proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (open_count(proc.pid) + 4, hard))
    held, _ = hold_clients(60, 0.2)
    check("accepting ran out of descriptors", wait_for(lambda: logged(paused, since)), log_lines()[since:])
    text = "The third answer comes while no descriptor is left."
    say(3, text)
    share = cpu_share(proc.pid)
    print("     CPU share out of descriptors: %.1f %% of a core" % (100 * share), flush=True)
    check("no spin out of descriptors (%.1f %% of a core)" % (100 * share), share < 0.25)
    check("running out is said once", len(logged(paused, since)) == 1, logged(paused, since))
    check("the state file is never taken for refused for want of descriptors",
          not logged("state file refused; left as it is and not written", since))
    check("the attached session is not taken for detached for want of descriptors",
          not logged("state-level detach observed; auto-attach stands down for this run", since))
    check("the service is alive out of descriptors", proc.poll() is None)
    for s in held:
        s.close()
    resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
    check("the answer appended out of descriptors is played once the clients left",
          wait_for(lambda: played(3)), requests())
    check("the socket answers again", served("after", since))
    check("the control socket was never lost", not logged("ipc socket lost; binding again"),
          logged("ipc socket lost; binding again"))
    check("the service ended cleanly on SIGTERM", stop(proc) == 0)


SCENARIOS = {"deep-json": deep_json, "profile": profile, "sigterm-temp": sigterm_temp, "umask": umask,
             "state-file": state_file, "descriptors": descriptors, "refused-attach": refused_attach,
             "busy-lock": busy_lock, "quit-pending": quit_pending, "held-lock": held_lock}


def main():
    scenario, murla = sys.argv[1:3]
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda signum, frame: check("the driver ran to its end", False, "signal %d" % signum))
    try:
        SCENARIOS[scenario](murla)
    except SystemExit:
        checks.clean_up()  # a skip, or a failed check that ended the run: nothing started is left
        raise
    except BaseException as e:  # a step that broke is a failure, and still ends what it started
        check("the scenario ran to its end", False, repr(e))
    checks.finish()


if __name__ == "__main__":
    main()
