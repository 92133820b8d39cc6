#!/usr/bin/env bash
# Configures and builds into build/ (or $LORNIT_BUILD_DIR): everything, or
# only the targets named, e.g. `scripts/build.sh lornit lornit-sim`.
# Warnings stop the build only with LORNIT_WERROR=ON (scripts/test.sh sets
# it), so a newer compiler's new warning does not keep a user from building.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORNIT_WERROR="${LORNIT_WERROR:-OFF}" >/dev/null
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
