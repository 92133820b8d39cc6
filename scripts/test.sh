#!/usr/bin/env bash
# Builds everything and runs every test headless, then fuzzes the receive
# side for a bounded time (LORNIT_FUZZ_SECONDS, default 60; 0 skips it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
LORNIT_WERROR=ON bash "$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen

log="$build/ctest.log"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") 2>&1 | tee "$log"
ctest_status=${PIPESTATUS[0]}
if [ "$ctest_status" -ne 0 ]; then
  exit "$ctest_status"
fi

# The .deb, installed and used as operators would (as root; skipped otherwise).
bash "$root/scripts/package_test.sh"

seconds="${LORNIT_FUZZ_SECONDS:-60}"
if [ "$seconds" -gt 0 ]; then
  echo "fuzzing the receive side for ${seconds} s"
  fuzz_log="$build/fuzz.log"
  set +e
  bash "$root/scripts/fuzz.sh" "$seconds" >"$fuzz_log" 2>&1
  fuzz_status=$?
  set -e
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|stat::new_units_added)' "$fuzz_log" || true
  if [ "$fuzz_status" -ne 0 ]; then
    tail -n 60 "$fuzz_log"
    echo "fuzzing failed (exit $fuzz_status)"
    exit "$fuzz_status"
  fi
fi

# Repeat the test count last, where CI reads it.
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$summary")
skipped=$(grep -c -E '\(Skipped\)$' "$log" || true)
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
