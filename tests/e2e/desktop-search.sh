#!/usr/bin/env bash
# The desktop-search provider on a private session bus, called as GNOME Shell
# and KRunner call it: the sessions of the search fixture folder come back in
# the searcher's order, their metas name project and id, and activating one
# reaches the (recording) coordinator as an attach request.
#
#   desktop-search.sh <murla-desktop-search-host> <fixture folder>
# Run inside dbus-run-session.
set -u
host=$1
fixtures=$2
command -v gdbus >/dev/null || { echo "SKIP: gdbus is not installed"; exit 77; }
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "SKIP: no session bus"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/desktop-search.XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cp -r "$fixtures" "$work/projects"
# Distinct times: ties of score are broken by recency.
touch -d '-1 hour' "$work/projects/proj-tts/abc12345-1111-1111-1111-111111111111.jsonl"
touch -d '-2 hours' "$work/projects/proj-tts/def67890-2222-2222-2222-222222222222.jsonl"
touch -d '-3 days' "$work/projects/proj-relay/0123abcd-3333-3333-3333-333333333333.jsonl"

failures=0
passes=0
check() {  # check <name> <condition...>
  local name=$1; shift
  if "$@"; then echo "PASS $name"; passes=$((passes + 1)); else echo "FAIL $name"; failures=$((failures + 1)); fi
}
contains() { case $1 in *"$2"*) return 0 ;; *) return 1 ;; esac; }

"$host" "$work/projects" "$work/cache" "$work/attach.log" & pid=$!
name=org.murla.Murla.SearchProvider
path=/org/murla/Murla/SearchProvider
for _ in $(seq 600); do  # up to a minute on a loaded machine
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$name" 2>/dev/null | grep -q true && break
  sleep 0.1
done
gnome() { gdbus call --session --dest "$name" --object-path "$path" --method "org.gnome.Shell.SearchProvider2.$1" "${@:2}"; }
krunner() { gdbus call --session --dest "$name" --object-path "$path" --method "org.kde.krunner1.$1" "${@:2}"; }
# gdbus prints a string list as (['a', 'b'],): the ids in order, blank-separated.
ids() { grep -o "tts://session/[^']*" | sed 's|tts://session/||' | tr '\n' ' ' | sed 's/ $//'; }

abc=abc12345-1111-1111-1111-111111111111
relay=0123abcd-3333-3333-3333-333333333333

# The searcher's own ranking of the same folder, for comparison.
mapfile -t expected < <("$host" --rank "$work/projects" "$work/rank-cache" tts s "warm up" relay)
# Both tts sessions match on the project name alike; the newer comes first.
check "searcher ranks tts as abc, then def" [ "$(echo "${expected[0]}" | cut -d' ' -f1-2)" = "$abc def67890-2222-2222-2222-222222222222" ]
got=$(gnome GetInitialResultSet "['tts']" | ids)
check "GetInitialResultSet tts in the searcher's order" [ "$got" = "${expected[0]}" ]
got=$(gnome GetInitialResultSet "['s']" | ids)
check "GetInitialResultSet s in the searcher's order" [ "$got" = "${expected[1]}" ]
check "s finds all three sessions" [ "$(echo "$got" | wc -w)" = 3 ]
got=$(gnome GetSubsearchResultSet "['tts://session/$abc']" "['warm', 'up']" | ids)
check "GetSubsearchResultSet with two terms in the searcher's order" [ "$got" = "${expected[2]}" ]
check "GetInitialResultSet of nothing matching is empty" [ "$(gnome GetInitialResultSet "['zzzq']")" = "(@as [],)" ]

metas=$(gnome GetResultMetas "['tts://session/$abc', 'tts://session/unknown']")
check "GetResultMetas titles the session" contains "$metas" "'name': <'tts  ·  abc12345'>"
check "GetResultMetas describes it with the newest assistant text" contains "$metas" "'description': <'The model loads on the first request."
check "GetResultMetas leaves out an unknown id" [ "$(echo "$metas" | grep -o "'id'" | wc -l)" = 1 ]

gnome ActivateResult "tts://session/$abc" "['tts']" 0 >/dev/null
for _ in $(seq 600); do grep -q "$abc" "$work/attach.log" 2>/dev/null && break; sleep 0.1; done
check "ActivateResult attaches the session with its folder and agent" grep -qxF "$abc	/Users/test/src/tts	claude-code" "$work/attach.log"

matches=$(krunner Match "relay")
check "KRunner Match returns the relay session" [ "$(echo "$matches" | ids)" = "${expected[3]}" ]
check "KRunner Match titles it" contains "$matches" "'relay  ·  0123abcd'"
check "KRunner Match carries the text as subtext" contains "$matches" "'subtext': <'Routing changes shipped"
krunner Run "tts://session/$relay" "" >/dev/null
for _ in $(seq 600); do grep -q "$relay" "$work/attach.log" 2>/dev/null && break; sleep 0.1; done
check "KRunner Run attaches the session" grep -qxF "$relay	/Users/test/src/relay	claude-code" "$work/attach.log"

gnome ActivateResult "https://example.com/x" "[]" 0 >/dev/null
gnome ActivateResult "tts://session/not-indexed" "[]" 0 >/dev/null
for _ in $(seq 600); do grep -q "not-indexed" "$work/attach.log" 2>/dev/null && break; sleep 0.1; done
check "an id found nowhere is reported as not found" grep -qxF "not found	not-indexed" "$work/attach.log"
check "a foreign address attaches nothing" [ "$(wc -l < "$work/attach.log")" = 3 ]

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
