#!/usr/bin/env python3
"""The Kokoro script's bound on what one synthesis may write.

  tts_kokoro_bound.py SCRIPT

A text whose speech would pass TTS_MAX_WAV_BYTES fails, as a one-shot run
and as a worker request, with the reason as its last line (or its result's
error), and leaves nothing in the output folder; the worker goes on to
serve a text within the bound. Exit 77 without espeak-ng.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

script = sys.argv[1]
if not shutil.which("espeak-ng") and not shutil.which("espeak"):
    print("SKIP: espeak-ng is not installed")
    sys.exit(77)

LIMIT = 200_000  # about four seconds of speech
LONG = "A sentence that goes on for a while, read aloud. " * 40  # about a minute
SHORT = "Short."


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def env():
    e = dict(os.environ, TTS_MAX_WAV_BYTES=str(LIMIT), TTS_VOICE="af_heart", TTS_SPEED="1.0", TTS_PLAYER="none")
    e.pop("TTS_STANDIN_REQUEST_LOG", None)
    return e


with tempfile.TemporaryDirectory() as work:
    out_dir = os.path.join(work, "out")
    os.mkdir(out_dir)
    text_file = os.path.join(work, "text")
    with open(text_file, "w") as f:
        f.write(LONG)
    wav = os.path.join(out_dir, "long.wav")
    run = subprocess.run([sys.executable, script, text_file, wav], env=env(), capture_output=True, text=True,
                         timeout=120)
    last = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()][-1:]
    if run.returncode == 0:
        fail("a one-shot run past the bound succeeded")
    if not last or "would pass %d bytes" % LIMIT not in last[0]:
        fail("the run's last line does not name the bound: %r" % last)
    if os.listdir(out_dir):
        fail("the run left %s" % os.listdir(out_dir))

    worker = subprocess.Popen([sys.executable, script, "--worker"], env=env(), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        if json.loads(worker.stdout.readline()).get("type") != "ready":
            fail("the worker did not say it was ready")

        def ask(n, text):
            request = {"type": "synth_file", "id": n, "text": text, "voice": "af_heart", "speed": "1.0",
                       "outWav": os.path.join(out_dir, "w%d.wav" % n)}
            worker.stdin.write(json.dumps(request) + "\n")
            worker.stdin.flush()
            return json.loads(worker.stdout.readline())

        long_result = ask(1, LONG)
        if long_result.get("ok") is not False or "would pass" not in long_result.get("error", ""):
            fail("the worker's answer past the bound: %r" % long_result)
        if os.listdir(out_dir):
            fail("the worker left %s" % os.listdir(out_dir))
        short_result = ask(2, SHORT)
        if short_result.get("ok") is not True or os.listdir(out_dir) != ["w2.wav"]:
            fail("the worker did not go on: %r, %s" % (short_result, os.listdir(out_dir)))
        worker.stdin.write('{"type":"quit"}\n')
        worker.stdin.flush()
        if worker.wait(30) != 0:
            fail("the worker ended with %s" % worker.returncode)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()

print("the Kokoro script stops a synthesis past its bound and leaves nothing of it")
