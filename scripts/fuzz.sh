#!/usr/bin/env bash
# Fuzzes the receive side for a bounded time (seconds, default 60) with
# AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go to a work
# corpus inside the build folder; the seeds in the repository stay as they are.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
bash "$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DLORNIT_FUZZ=ON -DLORNIT_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target receive_fuzz
mkdir -p "$build/corpus"
"$build/bin/receive_fuzz" -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
  "$build/corpus" "$root/tests/fuzz/corpus"
