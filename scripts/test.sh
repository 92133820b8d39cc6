#!/usr/bin/env bash
# Builds everything and runs every test headless, builds and tests again
# without Qt Widgets, checks that configuring without the simulator works,
# then fuzzes the receive side and the settings file for a bounded time
# (LORNIT_FUZZ_SECONDS, default 60; 0 skips it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
# Everything the tests use besides what the build needs: GoogleTest, clang
# for fuzzing, the broker, the package test's tools.
bash "$root/scripts/setup.sh" --test
LORNIT_WERROR=ON LORNIT_BUILD_TESTS=ON bash "$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen

log="$build/ctest.log"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") 2>&1 | tee "$log"
ctest_status=${PIPESTATUS[0]}
if [ "$ctest_status" -ne 0 ]; then
  exit "$ctest_status"
fi

# Without Qt Widgets and without publishing (a command-line-only machine
# without libmosquitto): the device link, the settings file, lornit-read
# and lornit-sim must still build and pass, and nothing may ask for the
# broker's library. The soak already ran above.
nowidgets="${build}-nowidgets"
nowidgets_log="$nowidgets/ctest.log"
echo "building and testing without Qt Widgets and without publishing in $nowidgets"
if ! { cmake -S "$root" -B "$nowidgets" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORNIT_WERROR=ON \
         -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Widgets=ON -DLORNIT_BUILD_BENCH=OFF -DLORNIT_PUBLISHING=OFF &&
       cmake --build "$nowidgets" -j"$(nproc)"; } >"${nowidgets}.log" 2>&1; then
  tail -n 40 "${nowidgets}.log"
  echo "the build without Qt Widgets failed"
  exit 1
fi
(cd "$nowidgets" && ctest --output-on-failure -j"$(nproc)" -LE soak "$@") >"$nowidgets_log" 2>&1 || {
  cat "$nowidgets_log"
  echo "the tests without Qt Widgets failed"
  exit 1
}
grep -E '^[0-9]+% tests passed' "$nowidgets_log"
# (The cache's comment lines name the option's library; its entries may not.)
if grep -v '^//' "$nowidgets/CMakeCache.txt" | grep -qi mosquitto ||
   ldd "$nowidgets"/bin/* 2>/dev/null | grep -q libmosquitto; then
  echo "the build without publishing still uses libmosquitto"
  exit 1
fi

# Without the simulator (as on Windows): configuring alone must succeed.
if ! cmake -S "$root" -B "${build}-nosim" -DLORNIT_BUILD_SIMULATOR=OFF >"${build}-nosim.log" 2>&1; then
  tail -n 40 "${build}-nosim.log"
  echo "configuring without the simulator failed"
  exit 1
fi

# The .deb, built in its own folder as scripts/package.sh builds it,
# installed and used as operators would (as root; skipped otherwise).
bash "$root/scripts/package_test.sh"

seconds="${LORNIT_FUZZ_SECONDS:-60}"
if [ "$seconds" -gt 0 ]; then
  echo "fuzzing the receive side and the settings file for ${seconds} s"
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

# Repeat the test count of both runs last, where CI reads it.
passed=0 failed=0 skipped=0
for run_log in "$log" "$nowidgets_log"; do
  summary=$(grep -E '^[0-9]+% tests passed' "$run_log" | tail -n 1)
  run_total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  run_failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  run_skipped=$(grep -c -E '\(Skipped\)$' "$run_log" || true)
  passed=$((passed + run_total - run_failed - run_skipped))
  failed=$((failed + run_failed))
  skipped=$((skipped + run_skipped))
done
echo "tests: $passed passed, $failed failed, $skipped skipped"
