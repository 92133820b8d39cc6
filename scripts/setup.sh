#!/usr/bin/env bash
# Installs, from Debian's packages, what the machine does not have yet of:
#   scripts/setup.sh            building the programs and running the demo
#                               (scripts/build.sh, scripts/run.sh)
#   scripts/setup.sh --package  that, and building the .deb (scripts/package.sh)
#   scripts/setup.sh --test     all of that, and what the tests use: GoogleTest,
#                               clang with the sanitizer runtimes for fuzzing,
#                               the MQTT broker, the tools of the package test
#                               (scripts/test.sh)
# Safe to run again: it installs nothing when everything is present.
set -euo pipefail

usage() { echo "usage: scripts/setup.sh [--package | --test]" >&2; exit 2; }
level=build
case "${1:-}" in
  "") ;;
  --package) level=package ;;
  --test) level=test ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-serialport-dev libsimpleini-dev
  libmosquitto-dev libssl-dev libsqlite3-dev libmodbus-dev libpq-dev
  # The demo without a display: the window under Xvfb, with a font to draw.
  xvfb xauth fonts-dejavu-core
)
if [ "$level" != build ]; then
  # dpkg-buildflags and dpkg-shlibdeps; CPack's .deb needs `file` too.
  packages+=(dpkg-dev file)
fi
if [ "$level" = test ]; then
  packages+=(
    libgtest-dev
    clang libclang-rt-dev
    mosquitto mosquitto-clients openssl
    # The copy to a central database: a real PostgreSQL server and psql.
    postgresql
    # The store's retention under a wall clock far ahead.
    faketime
    # The CSV outputs, read back by Python's csv module.
    python3
    # The metrics: promtool checks the text, a real Prometheus scrapes it.
    prometheus
    # Modbus TCP read by real clients (pymodbus's TCP client imports its
    # serial one, which needs serial-asyncio).
    mbpoll python3-pymodbus python3-serial-asyncio
    # The package test: the window driven under Xvfb, the desktop entry,
    # lintian, hardening-check (devscripts), man -w, systemd-analyze.
    xdotool desktop-file-utils lintian devscripts man-db systemd
    # The live page in a real browser (headless, over its DevTools pipe)
    # and the Chart.js it serves.
    chromium libjs-chart.js
    # Numbers under ru_RU.UTF-8 (a decimal comma), made by the tests with
    # localedef from this package's sources.
    locales
    # The tests under a load of every core (scripts/test_busy.sh).
    stress-ng
  )
fi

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
