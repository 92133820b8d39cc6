#!/usr/bin/env bash
# Runs scripts/test.sh RUNS times (default 1) while stress-ng keeps every
# core busy (one CPU worker per core; LORNIT_BUSY_WORKERS sets another
# number), as on a machine where other work runs beside the tests. Every
# run must pass: the end-to-end tests may not count on the scheduler.
# Further arguments go to scripts/test.sh (and so to CTest), e.g.
#   LORNIT_FUZZ_SECONDS=0 scripts/test_busy.sh 3 -L programs
# stress-ng is stopped when the script ends, however it ends (Ctrl+C too).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-1}"
[ $# -gt 0 ] && shift
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/test_busy.sh [RUNS] [scripts/test.sh arguments...]" >&2
  exit 2
fi
workers="${LORNIT_BUSY_WORKERS:-$(nproc)}"

bash "$root/scripts/setup.sh" --test

stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_stress EXIT
trap 'stop_stress; exit 130' INT
trap 'stop_stress; exit 143' TERM

stress-ng --cpu "$workers" --quiet &
stress_pid=$!
echo "test_busy: stress-ng keeps $workers CPU workers busy (pid $stress_pid)"

results=()
failures=0
for run in $(seq 1 "$runs"); do
  echo "test_busy: run $run of $runs"
  out="$(mktemp)"
  set +e
  bash "$root/scripts/test.sh" "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  line="$(grep -E '^tests: ' "$out" | tail -n 1 || true)"
  rm -f "$out"
  results+=("run $run: exit $status${line:+; $line}")
  [ "$status" -eq 0 ] || failures=$((failures + 1))
done
stop_stress

for r in "${results[@]}"; do
  echo "test_busy: $r"
done
echo "test_busy: $((runs - failures)) of $runs runs passed under load"
[ "$failures" -eq 0 ]
