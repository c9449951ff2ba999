#!/usr/bin/env bash
# End to end, a sound server the service has to find by itself
# (late_sound_driver.py says what each scenario does):
#   late          the server starts after the service, and after a restart
#                 that resumes the reply from the state file: what plays
#                 once it answers is heard
#   default-way   no XDG_RUNTIME_DIR; the server is where the scratch home's
#                 ~/.config/pulse/client.conf says: every answer is heard
#
#   late-sound-server.sh <murla> <scenario>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no PulseAudio, espeak-ng or python3).
set -u
murla=${1:?usage: late-sound-server.sh <murla> <scenario>}
scenario=${2:?usage: late-sound-server.sh <murla> <scenario>}
here=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng python3 pulseaudio pactl parec; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed" >&2; exit 77; }
done
source "$here/driven-service.sh"
unset PULSE_SERVER

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-late-sound.XXXXXX")
end_all() {
  end_service_of "$work"
  # The server and the recorder, when the driver could not end them.
  while read -r pid; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done <"$work/helpers.pid" 2>/dev/null
  rm -rf "$work"
}
trap end_all EXIT

python3 "$here/late_sound_driver.py" "$murla" "$work" "$scenario"
status=$?
[ $status -eq 1 ] && { show_service_log "$work"; tail -n 20 "$work/pulse.log" >&2 2>/dev/null; }
exit $status
