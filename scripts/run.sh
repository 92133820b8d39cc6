#!/usr/bin/env bash
# Builds everything, starts the device simulator on a pseudo-terminal, points
# COM1 of the window program at it and opens the window. Closing the window
# stops the simulator.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
bin="$build/bin"

bash "$root/scripts/build.sh"

if [ ! -x "$bin/lornit-sim" ]; then
  echo "run: the simulator was not built ($bin/lornit-sim)" >&2
  exit 1
fi
if [ ! -x "$bin/lornit" ]; then
  echo "run: the window program is not built yet; built what exists in $bin" >&2
  exit 1
fi

sim_out="$(mktemp)"
"$bin/lornit-sim" --link "$build/lornit-sim.tty" >"$sim_out" &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -f "$sim_out"
}
trap cleanup EXIT

# The simulator prints its device path once it is serving.
for _ in $(seq 1 100); do
  [ -s "$sim_out" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "run: the simulator did not start" >&2; exit 1; }
  sleep 0.05
done
device="$(head -n 1 "$sim_out")"
echo "run: simulated device on $device (also $build/lornit-sim.tty)"

# Map COM1 to the simulator in [Ports] of settings.ini, keeping everything
# else in the file as it is.
ini="$bin/settings.ini"
touch "$ini"
awk -v dev="$device" '
  BEGIN { inports = 0; done = 0 }
  /^[ \t]*\[/ {
    if (inports && !done) { print "COM1=" dev; done = 1 }
    inports = (tolower($0) ~ /^[ \t]*\[ports\][ \t]*$/)
    print; next
  }
  inports && tolower($0) ~ /^[ \t]*com1[ \t]*=/ { if (!done) { print "COM1=" dev; done = 1 }; next }
  { print }
  END {
    if (inports && !done) { print "COM1=" dev; done = 1 }
    if (!done) { print ""; print "[Ports]"; print "COM1=" dev }
  }
' "$ini" >"$ini.tmp" && mv "$ini.tmp" "$ini"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display here; the window runs under Xvfb and stays invisible" >&2
  xvfb-run -a -s "-screen 0 1024x768x24" "$bin/lornit"
else
  "$bin/lornit"
fi
