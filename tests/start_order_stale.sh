#!/bin/sh
# start_order_stale.sh CHECKER PROGRAM ORDER_FILE
# The start order's staleness bound can fail: the list with one name in
# twenty renamed (as a compiler's renumbered clone would be) is refused as
# stale (exit 3).
set -u
checker=$1 program=$2 list=$3
drifted=$(mktemp) || exit 1
trap 'rm -f "$drifted"' EXIT
awk 'NR % 20 == 0 { print $0 ".gone.1"; next } 1' "$list" >"$drifted"
python3 "$checker" "$program" "$drifted"
status=$?
[ "$status" -eq 77 ] && exit 77
if [ "$status" -ne 3 ]; then
  echo "FAIL: a list with one name in twenty stale was not refused as stale (exit $status)"
  exit 1
fi
echo "ok   a list with one name in twenty stale is refused"
