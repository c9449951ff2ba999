#!/usr/bin/env python3
"""Drives late-sound-server.sh: the real service and a private PulseAudio
server that the service has to find by itself.

late_sound_driver.py MURLA WORK late
    The service starts with no sound server, narrates a reply into the
    silent output and is stopped in the middle of it. Started again, still
    without a server, it resumes the reply from the state file; the server
    starts then, in the runtime folder where its clients look. What plays
    from a few seconds after it answers is heard (the output asks again at
    most every few seconds, when a chunk starts), and so is a later answer.
late_sound_driver.py MURLA WORK default-way
    The service runs without XDG_RUNTIME_DIR; the server listens on a socket
    in WORK that `default-server` in the scratch home's
    ~/.config/pulse/client.conf names, as a user's own configuration would.
    Every answer is heard.

HOME, XDG_RUNTIME_DIR, XDG_STATE_HOME and TMPDIR name the
scratch folders. The pids of the server and the recorder are written to
WORK/helpers.pid, so the calling script ends them whatever happens here.
"""
import json
import os
import subprocess
import sys
import threading
import time

from service_probe import (Checks, ScratchService, append_record, chunks_begun, claude_answer, log_entries,
                           read_json, session_entry, voiced_seconds, wait_for)

murla, work, scenario = sys.argv[1:4]
svc = ScratchService(murla, work)
check = Checks(cleanup=svc.end)
SID = "50dd0000-aaaa-4bbb-8ccc-000000000a7e"
RECORDING = os.path.join(work, "recording.raw")
helpers = []


def keep_helper(proc):
    helpers.append(proc)
    with open(os.path.join(work, "helpers.pid"), "w") as f:
        f.write("".join("%d\n" % p.pid for p in helpers))


def end_helpers():
    for proc in reversed(helpers):
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_server(runtime, socket=None):
    """A PulseAudio server with a null sink as its default output, recorded
    from its monitor into RECORDING; the wall time it first answered."""
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    protocol = "module-native-protocol-unix" + (" socket=" + socket if socket else "")
    keep_helper(subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=no",
         "--load=" + protocol, "--load=module-null-sink sink_name=nullsink",
         "--log-target=file:" + os.path.join(work, "pulse.log")],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    answers = lambda: subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0
    if not wait_for(answers, 60):
        print("SKIP: the private PulseAudio server did not start", file=sys.stderr)
        end_helpers()
        sys.exit(77)
    up = time.time()
    subprocess.run(["pactl", "set-default-sink", "nullsink"], env=env, check=True)
    rec = open(RECORDING, "wb")
    keep_helper(subprocess.Popen(["parec", "-d", "nullsink.monitor", "--latency-msec=20", "--rate=24000",
                                  "--channels=1", "--format=s16le", "--raw"], env=env, stdout=rec))
    return up


class NowPlaying:
    """Samples now-playing.json: when each chunk played."""

    def __init__(self):
        self.samples = []  # (wall time, state, messageId, chunkIndex)
        self.stop = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop.is_set():
            doc = read_json(svc.now_playing)
            if isinstance(doc, dict):
                cursor = doc.get("cursor") if isinstance(doc.get("cursor"), dict) else {}
                self.samples.append((time.time(), doc.get("state"), doc.get("messageId"), cursor.get("chunkIndex")))
            time.sleep(0.02)

    def windows(self):
        """Each stretch of playing one chunk: [messageId, chunkIndex, start, end]."""
        out = []
        for when, state, mid, chunk in self.samples:
            if state != "playing" or not mid:
                continue
            if out and out[-1][0] == mid and out[-1][1] == chunk and when - out[-1][3] < 1.0:
                out[-1][3] = when
            else:
                out.append([mid, chunk, when, when])
        return out


def answer(transcript, mid, lines):
    append_record(transcript, claude_answer(mid, lines))


def played():
    return chunks_begun(svc.log, SID)


def idle():
    return (read_json(svc.now_playing) or {}).get("state") in ("idle", "stopped")


def logged(msg, level=None):
    return [e for e in log_entries(svc.log) if e.get("msg") == msg and (level is None or e.get("level") == level)]


def attached_and_followed(what):
    check("%s attaches the fresh session by itself" % what,
          wait_for(lambda: session_entry(svc.state, SID) is not None, 120) is not None)
    check("its tailer follows the transcript", wait_for(lambda: svc.logged("native tailer started (forward-only)"), 60))


def spoken(transcript, mid, lines, what, timeout=120):
    """Writes an answer of `lines` and waits until each line has been begun
    and the player is idle again."""
    answer(transcript, mid, lines)
    check(what, wait_for(lambda: {(mid, len(line)) for line in lines} <= set(played()) and idle(), timeout)
          is not None, repr(played()))


def heard_each(windows, what):
    for mid, chunk, begin, end in windows:
        heard = voiced_seconds(RECORDING, begin - 0.1, end + 0.3)
        check("%s: %s chunk %s is heard (%.1f s of sound in %.1f s)" % (what, mid, chunk, heard, end - begin),
              heard >= 0.3)


def late():
    transcript = svc.fresh_claude_session(SID, captions=False)
    # Each line is one chunk of a few seconds; every line has a length of
    # its own.
    reply = ["Line %d of the long reply, spoken while the sound server %s." % (k, "is not there yet" + " still" * k)
             for k in range(14)]

    service = svc.start()
    attached_and_followed("the first run")
    answer(transcript, "a-1", reply)
    check("the reply plays into the silent output", wait_for(lambda: len(played()) >= 2, 180) is not None,
          repr(played()))
    warned = logged("audio output is silent", 40)
    check("the silent output is logged once as a warning with its cause",
          len(warned) == 1 and "no sound server" in warned[0].get("cause", ""), json.dumps(warned))
    check("the first run stops with status 0", svc.stop(service) == 0)
    first_run = len(played())
    point = (session_entry(svc.state, SID) or {}).get("resume") or {}
    check("the state file keeps the reply still to be heard", point.get("next") == "a-1", json.dumps(point))

    playing = NowPlaying()
    service = svc.start()
    check("the second run resumes the session", wait_for(lambda: svc.logged("native tailer resumed"), 120))
    check("and goes on with the reply, still silent",
          wait_for(lambda: len(played()) > first_run, 120) is not None, repr(played()))
    up = start_server(os.environ["XDG_RUNTIME_DIR"])
    check("the rest of the reply is spoken",
          wait_for(lambda: len(set(played())) >= len(reply) and idle(), 300) is not None, repr(played()))
    spoken(transcript, "l-1", ["A later answer, once the sound server is there.", "Its second line is heard as well."],
           "a later answer is spoken")
    time.sleep(0.5)
    playing.stop.set()
    status = svc.stop(service)
    # A chunk that starts plays through the server once it has answered; the
    # question is put again when a chunk starts, at most every 3 s.
    settled = up + 10.0
    after = [w for w in playing.windows() if w[2] >= settled]
    check("several chunks played once the server had been there for a while", len(after) >= 3,
          json.dumps(playing.windows()))
    heard_each(after, "after the server came")
    check("the log says the sound server is used now",
          any(e.get("result", {}).get("backend") == "pulse" for e in logged("audio output")),
          json.dumps(logged("audio output")))
    check("the second run ends with status 0", status == 0, "status %s" % status)


def default_way():
    socket = os.path.join(work, "pulse.sock")
    conf = os.path.join(os.environ["HOME"], ".config", "pulse", "client.conf")  # where libpulse reads it
    os.makedirs(os.path.dirname(conf), exist_ok=True)
    with open(conf, "w") as f:
        f.write("default-server = unix:%s\nautospawn = no\n" % socket)
    start_server(os.path.join(work, "pulse-run"), socket)
    del os.environ["XDG_RUNTIME_DIR"]  # for the service, and for what it starts
    transcript = svc.fresh_claude_session(SID, captions=False)
    playing = NowPlaying()
    service = svc.start()
    attached_and_followed("the service")
    lines = ["An answer heard through the server that client.conf names.", "And its second line."]
    spoken(transcript, "a-1", lines, "the answer is spoken", 180)
    time.sleep(0.5)
    playing.stop.set()
    status = svc.stop(service)
    windows = playing.windows()
    check("each line played as a chunk", len(windows) >= len(lines), json.dumps(windows))
    heard_each(windows, "without XDG_RUNTIME_DIR")
    used = logged("audio output")
    check("the log names the server it plays through",
          any(socket in e.get("result", {}).get("server", "") for e in used), json.dumps(used))
    check("and has no silent output to report", not logged("audio output is silent"))
    check("the service ends with status 0", status == 0, "status %s" % status)


try:
    {"late": late, "default-way": default_way}[scenario]()
finally:
    end_helpers()
check.finish()
