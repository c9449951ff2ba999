#!/usr/bin/env python3
"""Finds the tones in a recording of the null sink's monitor.

Usage: analyze_recording.py [--join-gaps] <recording.wav> <expected-seconds>,<expected-hz> ...

Sound is split into bursts at silences of 3 ms or more, and each burst into
tones where the frequency (zero crossings per 10 ms window) changes. The
silence at each seam between two tones is then measured to the sample, so a
gap shorter than 3 ms shows with its real length (a seamless join reads as
a sample or so: the new tone starts at a zero crossing). Prints one JSON
object: the tones found (start, length, frequency), the silence at each seam
(gapsMs) and the longest (maxGapMs), and whether the tones match the
expected ones in order with nothing cut (each within 30 ms of its expected
length, the first one 60 ms short at most, and within 5 % of its frequency).
Exit status 0 when they match, 1 otherwise.

--join-gaps: a tone that a silence splits is one tone, as long as its sound
without the silence. A starved sound client (a loaded machine) delays
samples but loses none, so this still tells a tone cut short from a whole
one; how long the silences are is then a figure, not a failure.
"""
import array
import json
import sys
import wave

LEVEL = 0.02          # of full scale: anything above is sound
MERGE_SECONDS = 0.003  # silences shorter than this are zero crossings, not gaps


def main():
    args = sys.argv[1:]
    join_gaps = bool(args) and args[0] == "--join-gaps"
    if join_gaps:
        args = args[1:]
    path = args[0]
    expected = [tuple(float(x) for x in arg.split(",")) for arg in args[1:]]
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        if w.getsampwidth() != 2:
            raise SystemExit("expected 16-bit samples")
        data = array.array("h", w.readframes(w.getnframes()))
    if channels > 1:
        data = array.array("h", data[::channels])
    threshold = int(LEVEL * 32767)
    merge = int(MERGE_SECONDS * rate)

    bursts = []  # [start, end) in samples
    start = None
    last_loud = None
    for i, v in enumerate(data):
        if abs(v) > threshold:
            if start is None:
                start = i
            elif i - last_loud > merge:
                bursts.append([start, last_loud + 1])
                start = i
            last_loud = i
    if start is not None:
        bursts.append([start, last_loud + 1])

    hzs = [hz for _, hz in expected]
    window = max(1, rate // 100)
    found = []
    spans = []  # [start, end) in samples of each tone found
    for b0, b1 in bursts:
        # Label each window with the nearest expected frequency, then join runs.
        runs = []  # [label, start, end]
        for w0 in range(b0, b1, window):
            w1 = min(w0 + window, b1)
            crossings = sum(1 for i in range(w0 + 1, w1) if (data[i - 1] < 0) != (data[i] < 0))
            hz = crossings / 2 / ((w1 - w0) / rate)
            label = min(hzs, key=lambda h: abs(h - hz)) if hzs else hz
            if runs and runs[-1][0] == label:
                runs[-1][2] = w1
            else:
                runs.append([label, w0, w1])
        # A window straddling a change can read as a third frequency: give it
        # to its neighbour.
        runs = [r for r in runs if r[2] - r[1] > window] or runs
        for label, r0, r1 in runs:
            seconds = (r1 - r0) / rate
            crossings = sum(1 for i in range(r0 + 1, r1) if (data[i - 1] < 0) != (data[i] < 0))
            hz = crossings / 2 / seconds if seconds > 0 else 0
            if join_gaps and found and found[-1]["label"] == label:
                # The same tone on the far side of a silence: one tone.
                prev = found[-1]
                total = prev["seconds"] + seconds
                prev["hz"] = (prev["hz"] * prev["seconds"] + hz * seconds) / total if total > 0 else 0
                prev["seconds"] = total
                spans[-1] = (spans[-1][0], r1)
                continue
            found.append({"start": r0 / rate, "seconds": seconds, "hz": hz, "label": label})
            spans.append((r0, r1))
    for f in found:
        f["start"], f["seconds"], f["hz"] = round(f["start"], 4), round(f["seconds"], 4), round(f["hz"], 1)
        del f["label"]

    def longest_quiet(a, b):
        longest = run = 0
        for v in data[max(a, 0):min(b, len(data))]:
            run = run + 1 if abs(v) <= threshold else 0
            longest = max(longest, run)
        return longest

    # A seam found inside a burst is only known to a window: look a window
    # either side of it.
    gaps_ms = [round(longest_quiet(a[1] - window, b[0] + window) / rate * 1000, 3)
               for a, b in zip(spans, spans[1:])]

    ok = len(found) == len(expected)
    problems = []
    if not ok:
        problems.append("expected %d tones, found %d" % (len(expected), len(found)))
    for n, (f, (secs, hz)) in enumerate(zip(found, expected)):
        # The monitor of a sink that was idle delivers its first few tens of
        # milliseconds late, so the first tone may start short; every end,
        # and every later tone, is held to 30 ms.
        short_ok = 0.06 if n == 0 else 0.03
        if f["seconds"] - secs > 0.03 or secs - f["seconds"] > short_ok:
            ok = False
            problems.append("tone at %.3f s lasts %.3f s, expected %.3f s" % (f["start"], f["seconds"], secs))
        if abs(f["hz"] - hz) > 0.05 * hz:
            ok = False
            problems.append("tone at %.3f s is %.1f Hz, expected %.1f Hz" % (f["start"], f["hz"], hz))
    print(json.dumps({"ok": ok, "tones": found, "gapsMs": gaps_ms,
                      "maxGapMs": max(gaps_ms) if gaps_ms else 0, "problems": problems}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
