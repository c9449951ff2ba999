#!/usr/bin/env bash
# The bundled uv runs `run --script` through python3 (no real uv here),
# passing arguments and the exit status through, and refuses anything else.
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
exit 0
