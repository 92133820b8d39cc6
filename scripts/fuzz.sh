#!/usr/bin/env bash
# Fuzzes the receive side and the settings file's read-modify-write for a
# bounded time in all (seconds, default 60, split between the two) with
# AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go to work
# corpora inside the build folder; the seeds in the repository stay as they are.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
bash "$root/scripts/setup.sh" --test
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DLORNIT_FUZZ=ON -DLORNIT_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target receive_fuzz settings_fuzz
half=$(( seconds / 2 > 0 ? seconds / 2 : 1 ))
mkdir -p "$build/corpus" "$build/settings_corpus"
echo "receive_fuzz for ${half} s"
"$build/bin/receive_fuzz" -max_total_time="$half" -timeout=5 -print_final_stats=1 \
  "$build/corpus" "$root/tests/fuzz/corpus"
echo "settings_fuzz for $(( seconds - half > 0 ? seconds - half : 1 )) s"
"$build/bin/settings_fuzz" -max_total_time="$(( seconds - half > 0 ? seconds - half : 1 ))" -timeout=5 \
  -print_final_stats=1 "$build/settings_corpus" "$root/tests/fuzz/settings_corpus"
