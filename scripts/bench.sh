#!/usr/bin/env bash
# Builds and runs the read-cycle benchmark: the real link over QSerialPort
# against the simulated device on a pseudo-terminal with real-line pacing,
# at 9600 and 19200 baud, event-driven receive against a fixed poll. Prints
# a table; takes about two minutes. Not part of the tests.
#
#   scripts/bench.sh --startup [--lock-tmpfs] [RUNS]
#                   instead: a single read end to end, the lornit-read
#                   process against a bare termios reader (startup_bench)
#   scripts/bench.sh [--lock-tmpfs] [cycle_bench options]
#     --cycles N      cycles per row (default 40)
#     --speed B       one line speed only
#     --bytes-only    only byte-by-byte delivery
#     --no-poll       without the fixed-poll comparison
#     --lock-tmpfs    (root only) run with a private tmpfs on /run/lock, as
#                     desktop systems have it: QSerialPort creates and
#                     removes a lock file there on every port open and close
#   scripts/bench.sh --metrics [--rounds N]
#     the metrics of 16 devices instead: one scrape's CPU, and round times
#     unscraped, scraped every second and scraped back to back (a minute)
#   scripts/bench.sh --modbus [--rounds N] [--requests N]
#     the Modbus TCP server of 16 devices instead: one request's CPU, and
#     round times without a client and with one reading every register of
#     every unit every 100 ms
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"

if [ "${1:-}" = "--metrics" ]; then
  shift
  bash "$root/scripts/setup.sh" --test
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORNIT_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target metrics_bench >/dev/null
  exec "$build/bin/metrics_bench" "$@"
fi

if [ "${1:-}" = "--modbus" ]; then
  shift
  bash "$root/scripts/setup.sh" --test
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORNIT_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target modbus_bench >/dev/null
  exec "$build/bin/modbus_bench" "$@"
fi

lock_tmpfs=0
target=cycle_bench
args=()
for a in "$@"; do
  case "$a" in
    --lock-tmpfs) lock_tmpfs=1 ;;
    --startup) target=startup_bench ;;
    *) args+=("$a") ;;
  esac
done

bash "$root/scripts/setup.sh" --test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORNIT_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "$target" >/dev/null

bench=("$build/bin/$target" "${args[@]}")
if [ "$lock_tmpfs" -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
    echo "bench: --lock-tmpfs needs root and unshare" >&2
    exit 1
  fi
  # The tmpfs lives in a mount namespace of its own and goes with it; the
  # machine's /run/lock is not touched. The real lock directory may be a
  # link to /run/lock, so the tmpfs goes on its resolved path.
  lockdir="$(readlink -f /var/lock)"
  exec unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777,size=1m lornit-bench "$0" && exec "$@"' "$lockdir" "${bench[@]}"
fi
exec "${bench[@]}"
