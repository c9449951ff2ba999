#!/usr/bin/env bash
# End to end, restarts while replies the service has read are still to be
# heard: the real service in a scratch home, stopped with SIGTERM and started
# again (narrate_restarts_driver.py says what each scenario does and checks).
#
#   narrate-restarts.sh <murla> <scenario>      (in scratch-env)
# Exit status: 0 pass, 1 fail, 77 skipped (no espeak-ng or python3).
set -u
murla=${1:?usage: narrate-restarts.sh <murla> <scenario>}
scenario=${2:?usage: narrate-restarts.sh <murla> <scenario>}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/driven-service.sh"
run_voiced_driver "$here/narrate_restarts_driver.py" "$murla" "$scenario"
