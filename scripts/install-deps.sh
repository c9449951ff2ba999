#!/usr/bin/env bash
# Installs the Debian packages Murla builds, runs and tests with.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git lld
  # libraries
  qt6-base-dev qt6-svg-dev qt6-multimedia-dev qt6-pdf-dev
  libsndfile1-dev nlohmann-json3-dev libicu-dev libkissfft-dev
  libsecret-1-dev libx11-dev libxtst-dev libxi-dev libatspi2.0-dev libdbus-1-dev libpulse-dev
  libtesseract-dev tesseract-ocr-eng
  libgtest-dev libgmock-dev libbenchmark-dev
  # outside programs and test services
  espeak-ng sox python3 nodejs
  xvfb xauth xdotool trayer dbus dbus-x11 gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils at-spi2-core fonts-dejavu-core
  # registering the desktop entry as the tts:// handler (xdg-mime,
  # update-desktop-database) and checking it (desktop-file-validate)
  xdg-utils desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  # nodejs may come from outside Debian; any working node will do.
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
