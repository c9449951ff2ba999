#!/usr/bin/env bash
# The bundled uv runs `run --script` through python3 when no real uv is on the
# PATH, passing arguments and the exit status through, and refuses anything
# else; with a uv on the PATH it hands everything over to it. `--version`
# says truthfully which of the two it does. A uv that fails before the
# script starts (offline) leaves the script to python3; a script that
# started and failed is not run again.
set -u
uv="$1"
kokoro="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/s.py" <<'PY'
import sys
print("|".join(sys.argv[1:]))
sys.exit(int(sys.argv[-1]))
PY
out=$(PATH=/usr/bin:/bin "$uv" run --script "$dir/s.py" "a b" 3)
[ $? -eq 3 ] || { echo "exit status not passed through" >&2; exit 1; }
[ "$out" = "a b|3" ] || { echo "arguments not passed through: $out" >&2; exit 1; }
PATH=/usr/bin:/bin "$uv" pip install x 2>/dev/null
[ $? -eq 2 ] || { echo "other subcommands must fail with 2" >&2; exit 1; }

version=$(PATH=/usr/bin:/bin "$uv" --version)
[ $? -eq 0 ] || { echo "--version failed" >&2; exit 1; }
case "$version" in
  "uv hand-over runner"*"no uv on PATH, runs scripts with Python 3"*) ;;
  *) echo "--version without a real uv: $version" >&2; exit 1 ;;
esac

# A "real" uv on the PATH: it gets every call, and --version names it.
mkdir "$dir/bin"
cat >"$dir/bin/uv" <<'SH'
#!/bin/sh
[ "$1" = --version ] && { echo "uv 9.9.9 (fake)"; exit 0; }
echo "real uv got: $*"
SH
chmod +x "$dir/bin/uv"
version=$(PATH="$dir/bin:/usr/bin:/bin" "$uv" --version)
[ "$version" = "uv hand-over runner (Murla); hands over to $dir/bin/uv: uv 9.9.9 (fake)" ] ||
  { echo "--version with a real uv: $version" >&2; exit 1; }
out=$(PATH="$dir/bin:/usr/bin:/bin" "$uv" run --script x.py a)
[ "$out" = "real uv got: run --script x.py a" ] || { echo "not handed over: $out" >&2; exit 1; }

# uv offline: it cannot fetch the script's dependencies and exits 2 before
# the script runs. python3 runs it; stdout is the script's alone, stderr
# has uv's error and one line saying why python3 took over.
mkdir "$dir/offline"
cat >"$dir/offline/uv" <<'SH'
#!/bin/sh
echo 'error: Failed to fetch: `https://pypi.org/simple/kokoro/`' >&2
echo '  Caused by: dns error: failed to lookup address information: Temporary failure in name resolution' >&2
exit 2
SH
chmod +x "$dir/offline/uv"
PATH="$dir/offline:/usr/bin:/bin" "$uv" run --script "$dir/s.py" "a b" 3 >"$dir/out" 2>"$dir/err"
status=$?
[ $status -eq 3 ] || { echo "offline uv: the script's status is not passed through: $status" >&2; cat "$dir/err" >&2; exit 1; }
[ "$(od -An -c "$dir/out")" = "$(printf 'a b|3\n' | od -An -c)" ] ||
  { echo "offline uv: stdout is not the script's alone: $(od -An -c "$dir/out")" >&2; exit 1; }
[ "$(grep -c 'running it with python3' "$dir/err")" = 1 ] ||
  { echo "offline uv: no single line says why python3 runs the script:" >&2; cat "$dir/err" >&2; exit 1; }
# The speech script itself, as the service runs it: it speaks with espeak-ng.
echo "Hello from python3." >"$dir/hello.txt"
PATH="$dir/offline:/usr/bin:/bin" TTS_PLAYER=none "$uv" run --script "$kokoro" "$dir/hello.txt" "$dir/hello.wav" \
  2>"$dir/err" || { echo "offline uv: the speech script failed:" >&2; cat "$dir/err" >&2; exit 1; }
[ "$(head -c 4 "$dir/hello.wav")" = RIFF ] || { echo "offline uv: no WAV written" >&2; exit 1; }

# A uv that runs the script, as a real one does (environment and descriptors
# inherited), and the script fails: that failure stands, and the script ran
# once.
mkdir "$dir/runs"
cat >"$dir/runs/uv" <<SH
#!/bin/sh
echo run >>"$dir/runs/count"
shift 2
python3 "\$@"
SH
chmod +x "$dir/runs/uv"
PATH="$dir/runs:/usr/bin:/bin" "$uv" run --script "$kokoro" "$dir/no-such-text" "$dir/x.wav" >"$dir/out" 2>&1
status=$?
[ $status -eq 1 ] || { echo "a failed script: status $status, not its own 1" >&2; cat "$dir/out" >&2; exit 1; }
[ "$(wc -l <"$dir/runs/count")" -eq 1 ] || { echo "a failed script: uv ran more than once" >&2; exit 1; }
if grep -q 'running it with python3' "$dir/out" || [ "$(grep -c . "$dir/out")" -ne 1 ]; then
  echo "a failed script was run again with python3:" >&2
  cat "$dir/out" >&2
  exit 1
fi
exit 0
