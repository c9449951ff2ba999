#!/usr/bin/env bash
# Installs the Debian packages Murla builds and runs with; with --tests also
# those its tests and benchmarks need (./run.sh asks for the first, ./test.sh
# for both). --list prints the packages instead of installing them.
# Idempotent: does nothing when every package is already installed. While
# another program holds the package system's lock (an automatic update, a
# software centre), it says so and waits for it instead of failing.
set -euo pipefail

want_tests=0
list_only=0
for arg in "$@"; do
  case "$arg" in
    --tests) want_tests=1 ;;
    --list) list_only=1 ;;
    *) echo "usage: install-deps.sh [--tests] [--list]" >&2; exit 2 ;;
  esac
done

# What building, installing and running the program takes.
program_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git lld
  # libraries
  qt6-base-dev qt6-svg-dev qt6-multimedia-dev qt6-pdf-dev
  libsndfile1-dev nlohmann-json3-dev libicu-dev libkissfft-dev
  libsecret-1-dev libx11-dev libxtst-dev libxi-dev libatspi2.0-dev libdbus-1-dev libpulse-dev
  libtesseract-dev tesseract-ocr-eng
  # programs it runs: the voice, the companion scripts, local playback
  # (paplay), the session bus, the caret follower's accessibility bus
  espeak-ng python3 nodejs pulseaudio-utils dbus at-spi2-core
  # the fixed-width font of its windows
  fonts-dejavu-core
  # registering the desktop entry as the tts:// handler (xdg-mime,
  # update-desktop-database)
  xdg-utils desktop-file-utils
)

# What only the tests and benchmarks take: their libraries, and the private
# X server, window manager, tray, sound server and keyring they run in.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  sox
  xvfb xauth xdotool x11-utils trayer openbox dbus-x11 gnome-keyring libsecret-tools
  pulseaudio
)

packages=("${program_packages[@]}")
[ "$want_tests" = 1 ] && packages+=("${test_packages[@]}")
if [ "$list_only" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

retry_seconds=${INSTALL_DEPS_RETRY_SECONDS:-5}
max_tries=$((1800 / (retry_seconds > 0 ? retry_seconds : 1)))

# Sorts the packages into `missing` (not installed) and `unpacked` (put in
# place by a package run that has not set them up yet). One query for all
# of them (one each cost a second run of ./run.sh seconds).
sort_packages() {
  local status p line
  status=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
  missing=()
  unpacked=()
  for p in "${packages[@]}"; do
    # nodejs may come from outside Debian; any working node will do.
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
    line=$(grep -m1 "^$p " <<<"$status" || true)
    case "${line#"$p "}" in
      # Set up; triggers still to run leave it usable.
      "install ok installed" | "install ok triggers-awaited" | "install ok triggers-pending") ;;
      "install ok unpacked" | "install ok half-configured") unpacked+=("$p") ;;
      *) missing+=("$p") ;;
    esac
  done
}

# "apt-get, process 4242" for a package run under way, if any.
package_run() {
  local comm f
  for f in /proc/[0-9]*/comm; do
    read -r comm <"$f" 2>/dev/null || continue
    case "$comm" in
      dpkg | apt | apt-get | aptitude | unattended-upgr | synaptic)
        f=${f#/proc/}
        echo "$comm, process ${f%/comm}"
        return 0 ;;
    esac
  done
  return 1
}

sort_packages
# A package that another run unpacked is set up by that run: wait for it
# rather than install it again.
tries=0
while [ ${#unpacked[@]} -gt 0 ] && run=$(package_run); do
  if [ "$tries" = 0 ]; then
    echo "install-deps: ${unpacked[*]} is unpacked but not yet set up; another package run ($run) is under way." >&2
    echo "install-deps: waiting for it to finish..." >&2
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt "$max_tries" ]; then
    echo "install-deps: the other package run ($run) was still going after half an hour; run this again later" >&2
    exit 1
  fi
  sleep "$retry_seconds"
  sort_packages
done
# The run may have ended since the last look.
[ "$tries" = 0 ] || sort_packages

[ ${#missing[@]} -eq 0 ] && [ ${#unpacked[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# Runs apt-get with ARGS; while the lock is held elsewhere, says so at once,
# waits (up to half an hour) and tries again. apt-get's output shows only on
# failure.
apt_get() {
  local waited=0 out holder
  while :; do
    if out=$("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=0 "$@" 2>&1); then
      return 0
    fi
    if ! printf '%s\n' "$out" | grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock'; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    if [ "$waited" = 0 ]; then
      # apt names the holder: "... It is held by process 4242 (unattended-upgr)".
      holder=$(printf '%s\n' "$out" | sed -n 's/.*held by process \([0-9]*\) (\(.*\)).*/\2, process \1/p' | head -n 1)
      echo "install-deps: another program${holder:+ ($holder)} is installing packages (an automatic update or a software centre);" >&2
      echo "install-deps: waiting for it to finish..." >&2
    fi
    waited=$((waited + 1))
    if [ "$waited" -gt "$max_tries" ]; then
      echo "install-deps: the package system was still busy after half an hour; run ./run.sh again later" >&2
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep "$retry_seconds"
  done
}

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  echo "install-deps: reading the package lists (apt-get update)..." >&2
  apt_get update -qq
fi
# Left unpacked by a run that ended without setting them up.
[ ${#unpacked[@]} -eq 0 ] || echo "install-deps: setting up ${unpacked[*]}, left unpacked by an earlier package run" >&2
apt_get install -y -qq --no-install-recommends "${missing[@]}" "${unpacked[@]}"
