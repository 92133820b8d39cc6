#!/usr/bin/env bash
# Builds the window program, the device simulator and lornit-read (for a
# first read without the hardware, see the README), starts the simulator
# on a pseudo-terminal at the address and speed the window starts with,
# points COM1 of the window at the simulator's link and opens the window.
# Closing the window stops the simulator, and the link goes with it: a
# window started later finds no port rather than some other terminal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
bin="$build/bin"

bash "$root/scripts/build.sh" lornit lornit-sim lornit-read

for program in lornit lornit-sim lornit-read; do
  if [ ! -x "$bin/$program" ]; then
    echo "run: $bin/$program was not built" >&2
    exit 1
  fi
done

ini="$bin/settings.ini"
link="$build/lornit-sim.tty"

# The simulator reads BusAddr and Speed from settings.ini with the window's
# own reader and writes COM1=<link> into its [Ports] section before it
# prints the terminal's path.
sim_out="$(mktemp)"
"$bin/lornit-sim" --settings "$ini" --map COM1 --link "$link" >"$sim_out" &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  # The simulator removes its link on exit; one killed outright cannot, and
  # its terminal may be handed to someone else next.
  if [ -L "$link" ] && [ "$(readlink "$link")" = "$(head -n 1 "$sim_out" 2>/dev/null)" ]; then
    rm -f "$link"
  fi
  rm -f "$sim_out"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  [ -s "$sim_out" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "run: the simulator did not start" >&2; exit 1; }
  sleep 0.05
done
if [ ! -s "$sim_out" ]; then
  echo "run: the simulator did not start" >&2
  exit 1
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display here; the window runs under Xvfb and stays invisible" >&2
  xvfb-run -a -s "-screen 0 1024x768x24" "$bin/lornit"
else
  "$bin/lornit"
fi
