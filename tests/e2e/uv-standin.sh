#!/usr/bin/env bash
# The bundled uv runs `run --script` through python3 when no real uv is on the
# PATH, passing arguments and the exit status through, and refuses anything
# else; with a uv on the PATH it hands everything over to it. `--version`
# says truthfully which of the two it does.
set -u
uv="$1"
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
exit 0
