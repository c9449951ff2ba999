#!/usr/bin/env python3
"""Records a PulseAudio source (a sink's monitor) and notes when each block
of it arrived: the raw samples (24 kHz mono 16-bit) go to FILE, and one line
per block read to FILE.times: the wall-clock time of its arrival and the
bytes recorded so far. A sample then dates from the arrival of its block:
the moment the server had mixed it, to within one 5 ms fragment. It runs as
a process of its own, so no analysis can hold its reads up.

  sink_clock.py SOURCE FILE

Ends, with its parec, on SIGTERM.
"""
import os
import signal
import subprocess
import sys
import time


def main():
    source, path = sys.argv[1], sys.argv[2]
    parec = subprocess.Popen(["parec", "-d", source, "--latency-msec=5", "--rate=24000", "--channels=1",
                              "--format=s16le", "--raw"], stdout=subprocess.PIPE)

    def end(*_):
        parec.terminate()
        parec.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, end)
    fd = parec.stdout.fileno()
    total = 0
    with open(path, "wb", buffering=0) as out, open(path + ".times", "w", buffering=1) as times:
        while True:
            data = os.read(fd, 65536)
            if not data:
                break
            arrived = time.time()
            out.write(data)
            total += len(data)
            times.write("%.6f %d\n" % (arrived, total))
    parec.wait()


if __name__ == "__main__":
    main()
