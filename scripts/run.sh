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

ini="$bin/settings.ini"

# A [Global] value of settings.ini, as the window reads it at start-up:
# decimal, or hexadecimal with 0x or $; empty when missing or unreadable.
global_value() {
  local raw
  raw="$(awk -v key="$1" '
    /^[ \t]*\[/ { inglobal = (tolower($0) ~ /^[ \t]*\[global\][ \t]*$/); next }
    inglobal {
      eq = index($0, "="); if (!eq) next
      k = substr($0, 1, eq - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
      if (tolower(k) != tolower(key)) next
      v = substr($0, eq + 1); gsub(/^[ \t]+|[ \t\r]+$/, "", v); print v; exit
    }' "$ini" 2>/dev/null || true)"
  if [[ "$raw" =~ ^([+-]?)([0-9]{1,9})$ ]]; then
    echo "${BASH_REMATCH[1]#+}$((10#${BASH_REMATCH[2]}))"
  elif [[ "$raw" =~ ^(0[xX]|\$)([0-9a-fA-F]{1,7})$ ]]; then
    echo $((16#${BASH_REMATCH[2]}))
  fi
}

# The simulated device answers at the bus address the window starts with and
# paces its replies at the window's speed (defaults: address 0, 9600 baud).
address="$(global_value BusAddr)"
address="$((${address:-0}))"
if [ "$address" -lt 0 ]; then address=0; elif [ "$address" -gt 128 ]; then address=128; fi
baud=9600
[ "$(global_value Speed)" = "1" ] && baud=19200

sim_out="$(mktemp)"
"$bin/lornit-sim" --link "$build/lornit-sim.tty" --address "$address" --baud "$baud" >"$sim_out" &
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
echo "run: simulated device at bus address $address, $baud baud, on $device (also $build/lornit-sim.tty)"

# Map COM1 to the simulator in [Ports] of settings.ini, keeping everything
# else in the file as it is.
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
