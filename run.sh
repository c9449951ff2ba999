#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Murla and starts the service.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh"
exec "$root/build/murla" "$@"
