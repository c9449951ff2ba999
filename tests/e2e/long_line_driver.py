#!/usr/bin/env python3
"""Drives long-line.sh: a two-megabyte reply line without a sentence end in
one session, a short answer in another.

long_line_driver.py MURLA WORK

The texts the voice was asked for come from the speech stand-in's request
log (TTS_STANDIN_REQUEST_LOG); what played, from the service log's
"playback started" lines (session, message, length in characters).
"""
import json
import os
import random
import sys

from service_probe import (Checks, ScratchService, append_record, chunks_begun, chunks_heard, claude_answer,
                           log_entries, requested_texts, wait_for)

svc = ScratchService(*sys.argv[1:3])
check = Checks(cleanup=svc.end)
LONG = "10a90000-aaaa-4bbb-8ccc-000000000071"
OTHER = "10a90000-aaaa-4bbb-8ccc-000000000072"
LONG_TRANSCRIPT = svc.fresh_claude_session(LONG, captions=False)
OTHER_CWD = "/work/other"
OTHER_TRANSCRIPT = os.path.join(svc.home, ".claude/projects/-work-other", OTHER + ".jsonl")
REQUESTS = os.environ["TTS_STANDIN_REQUEST_LOG"]
LIMIT = 500

WORDS = ("build parser record reader chunk voice queue module header branch commit change file folder line "
         "test engine player caption session service socket window tray menu label path state lock value "
         "order number letter word text view model cache ring page index cursor").split()


def block(rng, length):
    """Words joined by single blanks, `length` characters (at most LIMIT, at
    least LIMIT - 10), led by a word long enough that, with a blank after
    the block, the block is what the first LIMIT + 1 characters hold up to
    their last blank."""
    out = [LEAD]
    while len(" ".join(out)) < length - 14:
        out.append(rng.choice(WORDS))
    room = length - len(" ".join(out)) - 1
    out.append("abcdefghijklm"[:room])
    text = " ".join(out)
    assert len(text) == length and room >= 1
    return text


LEAD = "configuration"
# Symbols the voice says as words, one character each: a stretch of sound
# far longer than words of the same length make. Ends with a blank (two
# characters shorter than LIMIT): the next block's long lead word keeps that
# blank the last within the limit.
SYMBOLS = " ".join("\u00a9\u00ae\u2122\u00a7\u00b6"[i % 5] for i in range(249))
assert len(SYMBOLS) == 497

rng = random.Random(71)
HEAD = "Big reply starts here."
# Lengths of their own for the chunks the checks name (a played chunk is
# known by its length); one exactly at the limit, ahead of the symbols.
blocks = [block(rng, 499), block(rng, LIMIT), SYMBOLS, block(rng, 498), block(rng, 496)]
while sum(len(b) + 1 for b in blocks) < 2 * 1024 * 1024:
    blocks.append(block(rng, LIMIT))
LINE = HEAD + " " + " ".join(blocks)
FAILED = 3  # the symbols' chunk: after the head and two blocks of words
SHORT = "The other session answers briefly, and is heard."


def long_asked():
    return [t for t in requested_texts(REQUESTS) if t != SHORT]


def dropped_lines():
    return [e for e in log_entries(svc.log) if e.get("msg") == "chunk synth produced no audio; dropping"]


service = svc.start()
check("the service attaches the fresh session by itself",
      wait_for(lambda: svc.logged("native tailer started (forward-only)"), 120))
os.makedirs(os.path.dirname(OTHER_TRANSCRIPT), exist_ok=True)
append_record(OTHER_TRANSCRIPT, {"type": "user", "uuid": "u-0", "cwd": OTHER_CWD,
                                 "message": {"role": "user", "content": "Anything else?"}})
svc.send({"cmd": "attach", "id": OTHER, "transcript": OTHER_TRANSCRIPT, "source": "claude-code",
          "cwd": OTHER_CWD})
check("the other session is attached too",
      wait_for(lambda: sum(1 for e in log_entries(svc.log) if e.get("msg") == "native tailer started (forward-only)")
               >= 2, 60))

append_record(LONG_TRANSCRIPT, claude_answer("big", [LINE]))
check("the long reply starts playing after its first sentence",
      wait_for(lambda: ("big", len(blocks[0])) in chunks_begun(svc.log, LONG), 180) is not None,
      repr(chunks_begun(svc.log, LONG)))
append_record(OTHER_TRANSCRIPT, claude_answer("short", [SHORT]))

check("the other session's answer is heard",
      wait_for(lambda: ("short", len(SHORT)) in chunks_heard(svc.log, OTHER), 240) is not None,
      repr(chunks_begun(svc.log, OTHER)))


def long_started_after_other():
    """Whether a chunk of the long reply began after the other answer did."""
    seen_other = False
    for e in log_entries(svc.log):
        if e.get("msg") != "playback started":
            continue
        sid = (e.get("input") or {}).get("sessionId")
        seen_other = seen_other or sid == OTHER
        if seen_other and sid == LONG:
            return True
    return False


check("and the long reply goes on after it", wait_for(long_started_after_other, 240))
after_failed = [("big", len(b)) for b in blocks[FAILED:FAILED + 2]]
check("the chunks after the one the voice failed on are spoken",
      wait_for(lambda: all(c in chunks_begun(svc.log, LONG) for c in after_failed), 240) is not None,
      repr(chunks_begun(svc.log, LONG)))

asked = long_asked()
check("the voice is never asked for more than 500 characters at once",
      asked and max(len(t) for t in asked) <= LIMIT, repr(sorted({len(t) for t in asked})[-3:]))
# The failed chunk is asked of the worker and then of the one-shot voice.
once_each = [t for i, t in enumerate(asked) if i == 0 or t != asked[i - 1]]
expected = [HEAD] + blocks[:FAILED + 2]
check("the line is cut after its sentence, then at the last blank before the limit, in order",
      once_each[:len(expected)] == expected, repr([t[:24] for t in once_each[:len(expected) + 1]]))
check("nothing is cut inside a word: the chunks rejoin to the line",
      LINE.startswith(" ".join(once_each)), repr([t[:24] for t in once_each]))
dropped = dropped_lines()
check("the chunk the voice failed on is logged once",
      len(dropped) == 1 and (dropped[0].get("input") or {}).get("chunkIndex") == FAILED, json.dumps(dropped)[:600])
check("nothing of it was played", ("big", len(SYMBOLS)) not in chunks_begun(svc.log, LONG),
      repr(chunks_begun(svc.log, LONG)))
status = svc.stop(service)
check("SIGTERM ends the service with status 0", status == 0, "status %s" % status)
check.finish()
