#!/usr/bin/env bash
# Builds everything and runs every test headless, builds again without Qt
# Widgets and without publishing and runs the tests of the programs there,
# checks that configuring without the simulator works, proves the package
# (as root), then fuzzes the receive side and the settings file for a
# bounded time (LORNIT_FUZZ_SECONDS, default 60; 0 skips it).
# Before each step it says what it does and about how long that takes (a
# rough figure for two cores, and the time the step took here last, kept in
# the build folder); at the end one line per step with its time, and last
# the count of tests, which CI reads.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
nowidgets="${build}-nowidgets"
cores="$(nproc)"

# --- Steps and their times -------------------------------------------------

step_names=()
step_seconds=()
step_started=0
step_name=""
times_file="$build/test-times.txt"  # "<step> <seconds>" of the last run here

duration() {  # 75 -> "1 min 15 s"
  local s=$1
  if [ "$s" -ge 60 ]; then
    echo "$((s / 60)) min $((s % 60)) s"
  else
    echo "$s s"
  fi
}

# step NAME "WHAT IT DOES" "ROUGH TIME OF A FIRST RUN ON TWO CORES"
step() {
  step_done
  step_name="$1"
  local last=""
  if [ -f "$times_file" ]; then
    last="$(awk -v n="$1" '$1 == n { print $2 }' "$times_file")"
  fi
  echo "==> $1: $2 ($3${last:+; last time here $(duration "$last")})"
  step_started=$SECONDS
}

step_done() {
  if [ -n "$step_name" ]; then
    step_names+=("$step_name")
    step_seconds+=($((SECONDS - step_started)))
    step_name=""
  fi
}

summary() {
  step_done
  [ ${#step_names[@]} -gt 0 ] || return 0
  echo "==> steps:"
  local i
  for i in "${!step_names[@]}"; do
    printf '    %-16s %s\n' "${step_names[$i]}" "$(duration "${step_seconds[$i]}")"
  done
  printf '    %-16s %s\n' "all" "$(duration "$SECONDS")"
}

remember_times() {
  [ -d "$build" ] || return 0
  local i
  for i in "${!step_names[@]}"; do
    echo "${step_names[$i]} ${step_seconds[$i]}"
  done >"$times_file.new"
  mv "$times_file.new" "$times_file"
}

finished=0
on_exit() {
  local status=$?
  if [ "$finished" -eq 0 ]; then
    [ -n "$step_name" ] && echo "==> $step_name failed (exit $status)"
    summary
  fi
}
trap on_exit EXIT

# --- The steps ---------------------------------------------------------------

# Everything the tests use besides what the build needs: GoogleTest, clang
# for fuzzing, the broker, the package test's tools.
step setup "installing what building and testing need (scripts/setup.sh --test)" \
  "seconds when all is there, some minutes on a fresh machine"
bash "$root/scripts/setup.sh" --test

step build "building everything in ${build#"$root"/}/ on $cores cores" \
  "about 6 min on two cores the first time, seconds when nothing changed"
LORNIT_WERROR=ON LORNIT_BUILD_TESTS=ON bash "$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen

log="$build/ctest.log"
test_count="$( (cd "$build" && ctest -N "$@") 2>/dev/null | sed -n -E 's/^Total Tests: ([0-9]+)$/\1/p')"
step tests "running the ${test_count:-} tests of ${build#"$root"/}/, $cores at a time" \
  "about 4 min on two cores; the longest, the soak, starts first"
(cd "$build" && ctest --output-on-failure -j"$cores" "$@") 2>&1 | tee "$log"
ctest_status=${PIPESTATUS[0]}
if [ "$ctest_status" -ne 0 ]; then
  exit "$ctest_status"
fi

# Without Qt Widgets and without publishing (a command-line-only machine
# without libmosquitto): the device link, the settings file, lornit-read,
# lornit-sim and their tests must still build, nothing may ask for the
# broker's library, and the programs must work: their tests (labels
# `programs` and `metrics`) run again. The floors' own tests would repeat
# the first run.
nowidgets_log="$nowidgets/ctest.log"
step nowidgets "building without Qt Widgets and without publishing in ${nowidgets#"$root"/}/" \
  "about 4 min on two cores the first time, seconds when nothing changed"
if ! { cmake -S "$root" -B "$nowidgets" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORNIT_WERROR=ON \
         -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Widgets=ON -DLORNIT_BUILD_BENCH=OFF -DLORNIT_PUBLISHING=OFF &&
       cmake --build "$nowidgets" -j"$cores"; } >"${nowidgets}.log" 2>&1; then
  tail -n 40 "${nowidgets}.log"
  echo "the build without Qt Widgets failed"
  exit 1
fi
# (The cache's comment lines name the option's library; its entries may not.)
if grep -v '^//' "$nowidgets/CMakeCache.txt" | grep -qi mosquitto ||
   ldd "$nowidgets"/bin/* 2>/dev/null | grep -q libmosquitto; then
  echo "the build without publishing still uses libmosquitto"
  exit 1
fi

nowidgets_count="$( (cd "$nowidgets" && ctest -N -L 'programs|metrics' "$@") 2>/dev/null |
                    sed -n -E 's/^Total Tests: ([0-9]+)$/\1/p')"
step nowidgets-tests "running the ${nowidgets_count:-} tests of the programs built without Qt Widgets" \
  "about 1.5 min on two cores"
(cd "$nowidgets" && ctest --output-on-failure --no-tests=ignore -j"$cores" -L 'programs|metrics' "$@") >"$nowidgets_log" 2>&1 || {
  cat "$nowidgets_log"
  echo "the tests without Qt Widgets failed"
  exit 1
}
grep -E '^[0-9]+% tests passed' "$nowidgets_log" || echo "no test of the programs matches $*"

# Without the simulator (as on Windows): configuring alone must succeed.
step nosim "configuring without the simulator (as on Windows)" "some seconds"
if ! cmake -S "$root" -B "${build}-nosim" -DLORNIT_BUILD_SIMULATOR=OFF >"${build}-nosim.log" 2>&1; then
  tail -n 40 "${build}-nosim.log"
  echo "configuring without the simulator failed"
  exit 1
fi

# The .deb, built in its own folder as scripts/package.sh builds it,
# installed and used as operators would (as root; skipped otherwise).
step package "building the package in build-package/, installing it and using it as operators would" \
  "a few minutes on two cores the first time, then about 35 s; skipped unless root"
bash "$root/scripts/package_test.sh"

seconds="${LORNIT_FUZZ_SECONDS:-60}"
if [ "$seconds" -gt 0 ]; then
  step fuzz "building the fuzz targets with clang in build-fuzz/ and fuzzing for ${seconds} s in all" \
    "about 2 min on two cores the first time, then ${seconds} s"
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

summary
remember_times
finished=1

# Repeat the test count of both runs last, where CI reads it.
passed=0 failed=0 skipped=0
for run_log in "$log" "$nowidgets_log"; do
  run_summary=$(grep -E '^[0-9]+% tests passed' "$run_log" | tail -n 1) || continue
  run_total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$run_summary")
  run_failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$run_summary")
  run_skipped=$(grep -c -E '\(Skipped\)$' "$run_log" || true)
  passed=$((passed + run_total - run_failed - run_skipped))
  failed=$((failed + run_failed))
  skipped=$((skipped + run_skipped))
done
echo "tests: $passed passed, $failed failed, $skipped skipped"
