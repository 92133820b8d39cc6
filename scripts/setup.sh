#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the demo
# need and the machine does not have yet. Safe to run again: it installs
# nothing when everything is present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-serialport-dev libsimpleini-dev
  libgtest-dev
  clang libclang-rt-dev
  libmosquitto-dev mosquitto mosquitto-clients openssl
  libsqlite3-dev
  xvfb xauth fonts-dejavu-core
  dpkg-dev xdotool desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "setup: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
# Progress shows: a first install takes minutes.
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
