#!/usr/bin/env python3
# /// script
# requires-python = ">=3.10"
# dependencies = [
#   "kokoro>=0.9",
#   "soundfile",
# ]
# ///
"""Murla's Kokoro script: speaks a text file into a WAV file.

Run through the `uv` runner:
    uv run --script tts_kokoro.py TEXT_FILE OUT_WAV [--play]
    TTS_WARMUP=1 uv run --script tts_kokoro.py
    uv run --script tts_kokoro.py --worker

Environment: TTS_VOICE (a Kokoro voice id such as "af_heart"), TTS_SPEED
(rate multiplier), TTS_PLAYER ("none", "nowplaying" or a local player), and
for --play also TTS_VOLUME, TTS_NARRATION_TEXT, TTS_CAPTIONS and
TTS_SERVICE_SOCK.

The Kokoro voices are used when the `kokoro` package imports (a real `uv`
installs it from the metadata above); otherwise espeak-ng speaks, with the
accent and gender the voice id names (first letter a/b: American/British,
second f/m: female/male) and the speed as its rate. Exit status 0 on
success; otherwise 1 and the reason as the last line of output.

--worker keeps running and takes requests as JSON lines on standard input,
one at a time, in order:
    {"type":"synth_file","id":N,"text":T,"voice":V,"speed":"1.0","outWav":P}
        answered by {"type":"result","id":N,"ok":true,"wav":P}, or "ok": false
        with an "error"; a bad request is answered, never fatal
    {"type":"quit"}   ends the worker (so does the end of its input)
It prints {"type":"ready","pid":PID} once before the first request is read,
never plays audio, and writes diagnostics to standard error only.

No WAV larger than 256 MiB is written (TTS_MAX_WAV_BYTES sets another
bound): a synthesis that would pass it stops and fails, and nothing of it
stays on disk.

For tests: with TTS_STANDIN_REQUEST_LOG set to a file path, every text asked
for (worker request or one-shot run) is appended to that file as one JSON
line {"text": T, "voice": V, "outWav": P}.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading


def announce_start():
    """Tells the bundled `uv` runner that the script runs: from here on a
    failure is the script's own, and the runner does not run it again."""
    fd = os.environ.pop("MURLA_SCRIPT_STARTED_FD", "")
    if not fd.isdigit() or int(fd) <= 2:
        return
    try:
        os.write(int(fd), b"1")
        os.close(int(fd))
    except OSError:
        pass


if __name__ == "__main__":
    announce_start()


KOKORO_RATE = 24000
ESPEAK_BASE_WPM = 175
MAX_WAV_BYTES = 256 << 20


class Failure(Exception):
    """A reason to stop, printed as the last line."""


def voice_id():
    return os.environ.get("TTS_VOICE") or "af_heart"


def speed():
    raw = os.environ.get("TTS_SPEED") or "1.0"
    try:
        value = float(raw)
    except ValueError:
        raise Failure(f"TTS_SPEED is not a number: {raw!r}")
    if not 0.1 <= value <= 4.0:
        raise Failure(f"TTS_SPEED out of range (0.1 to 4): {raw}")
    return value


def espeak_voice(voice):
    """en-us/en-gb with a female or male variant, from the voice id."""
    accent = "en-gb" if voice[:1] == "b" else "en-us"
    variant = "+m3" if voice[1:2] == "m" else "+f3"
    return accent + variant


def espeak_rate(value):
    return max(80, min(450, round(ESPEAK_BASE_WPM * value)))


def max_wav_bytes():
    raw = os.environ.get("TTS_MAX_WAV_BYTES")
    try:
        return int(raw) if raw else MAX_WAV_BYTES
    except ValueError:
        raise Failure(f"TTS_MAX_WAV_BYTES is not a number: {raw!r}")


def too_long(limit):
    return Failure(f"the speech would pass {limit} bytes of audio; it was stopped")


def espeak_program():
    return shutil.which("espeak-ng") or shutil.which("espeak")


def import_kokoro():
    try:
        import kokoro  # noqa: F401
        return kokoro
    except Exception:
        return None


def speak_kokoro(pipeline, text, voice, rate, out_tmp):
    import numpy as np
    import soundfile as sf

    limit = max_wav_bytes()
    pieces, size = [], 44
    for _, _, audio in pipeline(text, voice=voice, speed=rate):
        size += 2 * len(audio)
        if size > limit:
            raise too_long(limit)
        pieces.append(audio)
    if not pieces:
        raise Failure("kokoro produced no audio")
    samples = np.concatenate([np.asarray(p, dtype=np.float32) for p in pieces])
    sf.write(out_tmp, samples, KOKORO_RATE, subtype="PCM_16", format="WAV")


def speak_espeak(text, voice, rate, out_fd):
    """Writes into the open file out_fd. espeak-ng is handed the file itself
    (it opens its output only once the first samples are made), never its
    name: a voice program that outlives a stop cannot make the file anew
    after this process has removed it."""
    program = espeak_program()
    if not program:
        raise Failure("espeak-ng not found (install the espeak-ng package)")
    limit = max_wav_bytes()
    # The text goes in on stdin, so that no word of it is ever read as an option.
    # A stop waits until the child is in hand, so that the stop's way out
    # ends it.
    hold_stops()
    try:
        child = subprocess.Popen(
            [program, "-v", espeak_voice(voice), "-s", str(espeak_rate(rate)), "-w", f"/dev/fd/{out_fd}", "--stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, pass_fds=(out_fd,))
    except BaseException:
        release_stops()
        raise
    try:
        release_stops()
        said = []
        talk = threading.Thread(target=lambda: said.append(child.communicate(text)[0]), daemon=True)
        talk.start()
        # The file is looked at while it grows, and espeak-ng stopped past the
        # bound (a resource limit would also keep it from setting up audio).
        stopped = False
        while talk.is_alive():
            talk.join(0.05)
            if talk.is_alive() and os.fstat(out_fd).st_size > limit:
                child.kill()
                talk.join()
                stopped = True
        if stopped or os.fstat(out_fd).st_size > limit:
            raise too_long(limit)
    finally:
        # A stop ends the voice program before this process ends.
        if child.poll() is None:
            child.kill()
            child.wait()
    done = subprocess.CompletedProcess(child.args, child.returncode, said[0] if said else "")
    if done.returncode != 0:
        last = [line for line in done.stdout.splitlines() if line.strip()]
        raise Failure(f"espeak-ng failed ({done.returncode})" + (f": {last[-1]}" if last else ""))


class Voices:
    """The Kokoro pipelines, one per language, made on first use and kept."""

    def __init__(self):
        self.kokoro = import_kokoro()
        self.pipelines = {}

    def speak(self, text, voice, rate, out_wav):
        """Writes `text` as one WAV at out_wav, replacing it only when done.

        The file being written is named after out_wav (".tts-<its name>-…"),
        so that whoever asked for out_wav can tell the unfinished file as its
        own should this process be killed before it removes it."""
        out_dir = os.path.dirname(os.path.abspath(out_wav))
        stem = os.path.basename(out_wav)
        if stem.lower().endswith(".wav"):
            stem = stem[:-4]
        out_fd, out_tmp = make_unfinished(out_dir, ".tts-" + stem + "-")
        try:
            spoken = False
            if self.kokoro is not None:
                try:
                    lang = voice[:1] or "a"
                    if lang not in self.pipelines:
                        self.pipelines[lang] = self.kokoro.KPipeline(lang_code=lang)
                    speak_kokoro(self.pipelines[lang], text, voice, rate, out_tmp)
                    spoken = True
                except Exception as e:  # no model weights, unknown voice: speak anyway
                    print(f"kokoro unavailable ({e}); speaking with espeak-ng", file=sys.stderr, flush=True)
            if not spoken:
                speak_espeak(text, voice, rate, out_fd)
            if os.fstat(out_fd).st_size <= 44:
                raise Failure("no audio was produced")
            os.replace(out_tmp, out_wav)
        finally:
            os.close(out_fd)
            remove_unfinished(out_tmp)


def synthesize(text_file, out_wav):
    try:
        with open(text_file, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise Failure(f"cannot read the text file: {e}")
    if not text.strip():
        raise Failure("the text file holds nothing to speak")
    log_request(text, voice_id(), out_wav)
    Voices().speak(text, voice_id(), speed(), out_wav)
    return text


def play(out_wav, text):
    player = os.environ.get("TTS_PLAYER") or "none"
    if player == "none":
        return
    if player == "nowplaying":
        path = os.environ.get("TTS_SERVICE_SOCK")
        if not path:
            raise Failure("TTS_PLAYER is nowplaying but TTS_SERVICE_SOCK is not set")
        command = {"proto": 1, "cmd": "play", "wav": os.path.abspath(out_wav), "text": text}
        snippet = os.environ.get("TTS_NARRATION_TEXT")
        if snippet:
            command["snippet"] = snippet
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(path)
                s.sendall((json.dumps(command) + "\n").encode("utf-8"))
        except OSError as e:
            raise Failure(f"cannot reach the service at {path}: {e}")
        return
    try:
        volume = max(0, min(100, int(os.environ.get("TTS_VOLUME") or "100")))
    except ValueError:
        volume = 100
    for program, args in (("paplay", [f"--volume={volume * 65536 // 100}"]), ("pw-play", [f"--volume={volume / 100}"]),
                          ("aplay", ["-q"])):
        found = shutil.which(program)
        if found:
            done = subprocess.run([found, *args, out_wav], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                print(f"{program} could not play the audio", file=sys.stderr)
            return
    print("no audio player found (paplay, pw-play, aplay); the WAV is written", file=sys.stderr)


def parse_speed(raw):
    """The request's "speed": decimal text (a bare number is taken too)."""
    try:
        value = float(raw)
    except (TypeError, ValueError):
        raise Failure(f"speed is not a number: {raw!r}")
    if not 0.1 <= value <= 4.0:
        raise Failure(f"speed out of range (0.1 to 4): {raw}")
    return value


def answer(request, voices):
    """The result line's fields for one synth_file request."""
    text = request.get("text")
    out_wav = request.get("outWav")
    voice = request.get("voice") or "af_heart"
    if not isinstance(text, str) or not text.strip():
        raise Failure("the request holds no text to speak")
    if not isinstance(out_wav, str) or not os.path.isabs(out_wav):
        raise Failure("outWav must be an absolute path")
    if not isinstance(voice, str):
        raise Failure("voice must be a string")
    log_request(text, voice, out_wav)
    voices.speak(text, voice, parse_speed(request.get("speed", "1.0")), out_wav)
    return {"ok": True, "wav": out_wav}


def log_request(text, voice, out_wav):
    path = os.environ.get("TTS_STANDIN_REQUEST_LOG")
    if not path:
        return
    line = json.dumps({"text": text, "voice": voice, "outWav": out_wav}) + "\n"
    with open(path, "a", encoding="utf-8") as f:
        f.write(line)


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def worker():
    voices = Voices()
    if voices.kokoro is None and not espeak_program():
        raise Failure("neither kokoro nor espeak-ng is available")
    emit({"type": "ready", "pid": os.getpid()})
    stdin = sys.stdin.buffer
    while True:
        raw = stdin.readline()
        if not raw:
            return 0
        try:
            request = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            print("worker: ignoring a line that is not JSON", file=sys.stderr, flush=True)
            continue
        if not isinstance(request, dict):
            continue
        kind = request.get("type")
        if kind == "quit":
            return 0
        if kind != "synth_file":
            continue
        reply = {"type": "result", "id": request.get("id")}
        try:
            reply.update(answer(request, voices))
        except Failure as e:
            reply.update({"ok": False, "error": str(e)})
        except Exception as e:  # one bad request never ends the worker
            reply.update({"ok": False, "error": f"{type(e).__name__}: {e}"})
        emit(reply)


def warm_up():
    if import_kokoro() is None and not espeak_program():
        print("neither kokoro nor espeak-ng is available", file=sys.stderr)


def main(argv):
    args = argv[1:]
    if not args and os.environ.get("TTS_WARMUP") == "1":
        warm_up()
        return 0
    if args == ["--worker"]:
        try:
            return worker()
        except BrokenPipeError:  # the service went away
            return 0
    want_play = bool(args) and args[-1] == "--play"
    if want_play:
        args = args[:-1]
    if len(args) != 2:
        raise Failure("usage: tts_kokoro.py TEXT_FILE OUT_WAV [--play]")
    text = synthesize(args[0], args[1])
    if want_play:
        play(args[1], text)
    return 0


# Set once the script is on its way out, by the first stop signal or by
# main's end; from then on, stop signals are let go.
stopping = False

# The unfinished files this process has made and not yet moved into place
# or removed. Main thread only (so is the signal handler).
unfinished = set()
# Set while a file or a child is made and noted: a stop signal that comes
# then waits in held_stop until it is.
holding = False
held_stop = None


def hold_stops():
    global holding
    holding = True


def release_stops():
    """Lets a stop that came while held unwind, from here."""
    global holding
    holding = False
    if held_stop is not None:
        end_on_signal(held_stop, None)


def make_unfinished(out_dir, prefix):
    """Makes an empty .wav in out_dir, its name starting with prefix, and
    notes it in `unfinished` before any stop can unwind: the open file and
    its path."""
    hold_stops()
    try:
        fd, path = tempfile.mkstemp(prefix=prefix, suffix=".wav", dir=out_dir)
        unfinished.add(path)
    finally:
        release_stops()
    return fd, path


def remove_unfinished(path):
    try:
        os.unlink(path)
    except FileNotFoundError:  # moved into place, or removed by a stop
        pass
    unfinished.discard(path)


def end_on_signal(signum, _frame):
    """A stop asked for by signal removes the files being written, then
    unwinds like any exit (which ends a voice program running under us).
    The files are removed here rather than only on the way out, since the
    signal may land between a file's making and the code that would remove
    it.

    Only the first stop raises: the service sends SIGTERM twice (at once
    and again from its reaper), and a second SystemExit raised while the
    interpreter shuts down its threading module is printed as a traceback.
    The handler stays installed for good: swapping it for SIG_DFL at the
    end leaves a window where a signal caught under the old handler is
    reported as "ignored due to race condition"."""
    global stopping, held_stop
    if stopping:
        return
    if holding:
        held_stop = signum
        return
    stopping = True
    for path in list(unfinished):
        try:
            os.unlink(path)
        except OSError:
            pass
    sys.exit(128 + signum)


if __name__ == "__main__":
    for stop in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(stop, end_on_signal)
    try:
        status = main(sys.argv)
    except Failure as failure:
        print(failure, file=sys.stderr, flush=True)
        status = 1
    finally:
        # Nothing is being written any more: a stop that comes while the
        # interpreter winds down has nothing left to end.
        stopping = True
    sys.exit(status)
