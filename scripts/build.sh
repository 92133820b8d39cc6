#!/usr/bin/env bash
# Configures and builds into build/ (or $LORNIT_BUILD_DIR): everything, or
# only the targets named, e.g. `scripts/build.sh lornit lornit-sim`.
# It installs what building and running need (scripts/setup.sh). The test
# suites are built with LORNIT_BUILD_TESTS=ON (scripts/test.sh sets it and
# installs what they need); a new build folder leaves them out, and one that
# has them keeps them.
# Warnings stop the build only with LORNIT_WERROR=ON (scripts/test.sh sets
# it), so a newer compiler's new warning does not keep a user from building;
# a new build folder has it off, and one that has it on keeps it.
# A folder keeps its choices because changing one rebuilds every object:
# scripts/run.sh after scripts/test.sh starts at once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
for option in LORNIT_WERROR LORNIT_BUILD_TESTS; do
  if [ -n "${!option:-}" ]; then
    options+=(-D"$option=${!option}")
  elif [ ! -f "$build/CMakeCache.txt" ]; then
    options+=(-D"$option=OFF")
  fi
done
cmake -S "$root" -B "$build" "${options[@]}" >/dev/null
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
