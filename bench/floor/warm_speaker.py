#!/usr/bin/env python3
"""The warm floor of first sound: a synthesiser already loaded, streaming
into a playback stream already open. libespeak-ng is loaded and set up once
(the voice and rate the speech worker gives espeak-ng), and one pacat stream
into the sink stays open for the whole run; each line read on standard input
is synthesised and its samples are written to the stream block by block as
they come, so nothing waits for the whole text. After each line it prints
"<seconds of audio>" once the last block is written.

  warm_speaker.py SINK

Nothing in it can be made faster by the program under test: the loaded
engine's first block and an open stream's start are what any speaker pays.
"""
import ctypes
import subprocess
import sys

AUDIO_OUTPUT_SYNCHRONOUS = 2
ESPEAK_RATE = 1
POS_CHARACTER = 1
CHARS_UTF8 = 1
BLOCK_MS = 10  # the engine hands over its samples in blocks this long


def main():
    sink = sys.argv[1]
    lib = ctypes.CDLL("libespeak-ng.so.1")
    rate = lib.espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, BLOCK_MS, None, 0)
    if rate <= 0:
        sys.exit("espeak-ng could not be initialised")
    if lib.espeak_SetVoiceByName(b"en-us+f3") != 0 or lib.espeak_SetParameter(ESPEAK_RATE, 175, 0) != 0:
        sys.exit("espeak-ng refused the voice or the rate")
    player = subprocess.Popen(["pacat", "--playback", "-d", sink, "--rate=%d" % rate, "--channels=1",
                               "--format=s16le", "--latency-msec=10"], stdin=subprocess.PIPE)
    out = player.stdin
    frames = [0]

    def block(samples, count, _events):
        if count > 0:
            out.write(ctypes.string_at(samples, 2 * count))
            out.flush()
            frames[0] += count
        return 0

    callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.c_void_p)(block)
    lib.espeak_SetSynthCallback(callback)
    print("ready", flush=True)
    for line in sys.stdin:
        text = line.strip().encode() + b"\0"
        frames[0] = 0
        lib.espeak_Synth(text, len(text), 0, POS_CHARACTER, 0, CHARS_UTF8, None, None)
        print("%.3f" % (frames[0] / rate), flush=True)
    out.close()
    player.wait()


if __name__ == "__main__":
    main()
