#!/usr/bin/env python3
"""A tts:// link handed to the running service, beside a bare hand-off, with
2,000 sessions of every agent in the index.

  handoff.py MURLA [rounds=15] [sessions=2000]

Writes the sessions where and as each agent writes them (mostly Claude Code,
with Codex, Gemini, OpenCode, Cline and Pi sessions among them) in the
scratch home, starts the service and waits until its index cache lists them
all. Then, in interleaved rounds, times from launch to exit: a bare `murla`
(handed over as "search"), `murla tts://session/<id>` for an indexed Claude
Code, Codex and Pi session (each handed over as "open"; Pi's folder is the
last one a lookup by names reaches).
Prints the medians and the ratio of each link to the bare hand-off. Goal: a
link within 1.3 times the bare hand-off. Exit status 1 when it is missed.

Run inside tests/scratch-env (it writes into $HOME).
"""
import json
import os
import statistics
import subprocess
import sys
import time

from road_tools import accepting

murla = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
total = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
home = os.environ["HOME"]
data = os.environ.get("XDG_DATA_HOME") or os.path.join(home, ".local/share")
config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(home, ".cache")
sock = os.path.join(home, ".claude/tts/service.sock")
GOAL = 1.3


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def line(obj):
    return json.dumps(obj, separators=(",", ":")) + "\n"


def uuid(kind, n):
    return "%08x-%04x-4%03x-8000-%012x" % (0xbe0c0000 + n, kind, n % 0xfff, n)


def sessions(count):
    """Writes `count` sessions; returns one Claude Code and one Codex id."""
    shares = {"codex": count // 10, "gemini": count // 20, "opencode": count // 40, "cline": count // 40,
              "pi": count // 20}
    claude = count - sum(shares.values())
    ids = {}
    for n in range(claude):
        sid = uuid(1, n)
        cwd = "/work/project-%02d" % (n % 60)
        write(os.path.join(home, ".claude/projects", cwd.replace("/", "-"), sid + ".jsonl"),
              line({"type": "user", "cwd": cwd, "uuid": "u%d" % n,
                    "message": {"role": "user", "content": "Please look at module %d." % n}}) +
              line({"type": "assistant", "uuid": "a%d" % n,
                    "message": {"id": "m%d" % n, "role": "assistant",
                                "content": [{"type": "text", "text": "Module %d reads its input twice." % n}]}}))
        ids.setdefault("claude-code", sid)
    for n in range(shares["codex"]):
        sid = uuid(2, n)
        write(os.path.join(home, ".codex/sessions/2026/05/%02d" % (1 + n % 28),
                           "rollout-2026-05-%02dT09-00-00-%s.jsonl" % (1 + n % 28, sid)),
              line({"type": "session_meta", "payload": {"id": sid, "cwd": "/work/c%d" % n}}) +
              line({"type": "response_item", "payload": {"type": "message", "role": "user",
                                                         "content": [{"type": "input_text", "text": "why %d?" % n}]}}) +
              line({"type": "response_item", "payload": {"type": "message", "role": "assistant",
                                                         "content": [{"type": "output_text", "text": "Because %d." % n}]}}))
        ids.setdefault("codex", sid)
    for n in range(shares["gemini"]):
        write(os.path.join(home, ".gemini/tmp/%040x/chats/session-2026-05-03T08-%02d-%08x.json" % (n, n % 60, n)),
              json.dumps({"sessionId": "%08x" % n, "messages": [
                  {"id": "u", "type": "user", "content": "which module %d?" % n},
                  {"id": "g", "type": "gemini", "content": "Module %d." % n}]}))
    for n in range(shares["opencode"]):
        storage = os.path.join(data, "opencode/storage")
        sid = "ses_bench%06d" % n
        write(os.path.join(storage, "message", sid, "msg_%06da.json" % n),
              json.dumps({"id": "msg_%06da" % n, "role": "user", "sessionID": sid, "content": "go %d" % n}))
        write(os.path.join(storage, "message", sid, "msg_%06db.json" % n),
              json.dumps({"id": "msg_%06db" % n, "role": "assistant", "sessionID": sid, "content": "Done %d." % n,
                          "path": {"cwd": "/work/o%d" % n}}))
    for n in range(shares["cline"]):
        write(os.path.join(config, "Code/User/globalStorage/saoudrizwan.claude-dev/tasks", str(1780000000000 + n),
                           "api_conversation_history.json"),
              json.dumps([{"role": "user", "content": [{"type": "text", "text": "<task>\ntask %d\n</task>" % n}]},
                          {"role": "assistant", "content": [{"type": "text", "text": "On it %d." % n}]}]))
    for n in range(shares["pi"]):
        sid = uuid(6, n)
        write(os.path.join(home, ".pi/agent/sessions/--work-p%d--" % (n % 20), "2026-06-04T07-10-00-000Z_%s.jsonl" % sid),
              line({"type": "session", "version": 3, "id": sid, "cwd": "/work/p%d" % (n % 20)}) +
              line({"type": "message", "id": "b%d" % n, "message": {"role": "user", "content": "hi %d" % n}}) +
              line({"type": "message", "id": "c%d" % n,
                    "message": {"role": "assistant", "content": [{"type": "text", "text": "Hello %d." % n}]}}))
        ids.setdefault("pi", sid)
    return ids


def indexed_count():
    try:
        with open(os.path.join(cache, "Murla/sessions.json"), encoding="utf-8") as f:
            return len(json.load(f).get("sessions", []))
    except (OSError, ValueError):
        return 0


def timed(args):
    start = time.perf_counter()
    done = subprocess.run([murla] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("murla %s exited %d: %s" % (" ".join(args), done.returncode, done.stderr.decode().strip()))
    return took


def main():
    ids = sessions(total)
    env = dict(os.environ, TTS_DISABLE_CTL="1")
    service = subprocess.Popen([murla, "--service", "--socket", sock], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 300
        while time.time() < deadline and not (accepting(sock) and indexed_count() >= total):
            time.sleep(0.2)
        if indexed_count() < total:
            sys.exit("the index lists %d of %d sessions after five minutes" % (indexed_count(), total))
        links = ("claude-code", "codex", "pi")
        runs = {"bare": []}
        runs.update({agent + " link": [] for agent in links})
        for _ in range(rounds):
            runs["bare"].append(timed([]))
            for agent in links:
                runs[agent + " link"].append(timed(["tts://session/" + ids[agent]]))
    finally:
        service.terminate()
        service.wait(30)
    bare = statistics.median(runs["bare"])
    print("hand-off with %d indexed sessions, %d rounds (%s load)" %
          (total, rounds, " ".join(open("/proc/loadavg").read().split()[:3])))
    print("  bare hand-off (murla)       median %6.0f ms" % (bare * 1000))
    missed = False
    for name in (agent + " link" for agent in links):
        m = statistics.median(runs[name])
        ratio = m / bare
        missed = missed or ratio > GOAL
        print("  %-27s median %6.0f ms  %.2fx the bare hand-off (goal <= %.1fx)%s" %
              (name, m * 1000, ratio, GOAL, "" if ratio <= GOAL else "  MISSED"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
