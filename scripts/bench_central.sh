#!/usr/bin/env bash
# The central copy under a plant's load: LINES lines of DEVICES simulated
# devices at 19200 baud, each polled by a lornit-read with a store, MQTT
# (a local mosquitto), a metrics textfile and --central into a local
# PostgreSQL; and one bare lornit-read (no store, no outputs) on a line of
# its own as the yardstick. After RUN seconds it prints each process's CPU
# share and RSS, the round time against the bare reader's, the centre's
# rows and bytes per line and day, then stops PostgreSQL for OUTAGE
# seconds and times the catch-up (until every line's waiting rows are 0).
# Not part of the tests; needs root (the server runs as the user postgres).
#
#   scripts/bench_central.sh [LINES] [DEVICES] [RUN] [OUTAGE]   (defaults 8 32 300 600)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LORNIT_BUILD_DIR:-$root/build}"
lines=${1:-8}
devices=${2:-32}
run=${3:-300}
outage=${4:-600}
pgbin=/usr/lib/postgresql/15/bin

cmake --build "$build" -j"$(nproc)" --target lornit-read lornit-read-full lornit-sim >/dev/null
work=$(mktemp -d /tmp/lornit-bench-central-XXXXXX)
pids=()
pgpid=
cleanup() {
  for p in "${pids[@]}" $pgpid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chown postgres "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

pgport=$(free_port)
echo bench-secret >"$work/pw"
chown postgres "$work/pw"
runuser -u postgres -- "$pgbin/initdb" -D "$work/pg" -U lornit --auth=scram-sha-256 --pwfile "$work/pw" \
  --locale=C -E UTF8 --no-sync >/dev/null
start_pg() {
  runuser -u postgres -- "$pgbin/postgres" -D "$work/pg" -p "$pgport" -k "$work" -c listen_addresses=127.0.0.1 \
    >>"$work/pg.log" 2>&1 &
  pgpid=$!
  until PGPASSWORD=bench-secret psql -X -q -h 127.0.0.1 -p "$pgport" -U lornit -d postgres -c 'SELECT 1' >/dev/null 2>&1; do
    sleep 0.2
  done
}
start_pg
PGPASSWORD=bench-secret psql -X -q -h 127.0.0.1 -p "$pgport" -U lornit -d postgres -c 'CREATE DATABASE plant'
sql() { PGPASSWORD=bench-secret psql -X -q -At -h 127.0.0.1 -p "$pgport" -U lornit -d plant -c "$1"; }
printf 'username=lornit\npassword=bench-secret\n' >"$work/credentials"
chmod 600 "$work/credentials"

mqport=$(free_port)
mosquitto -p "$mqport" >/dev/null 2>&1 &
pids+=($!)

sim() {  # the pseudo-terminal of a new simulated line
  "$build/bin/lornit-sim" --address "1-$devices" --baud 19200 >"$work/sim-$1.out" 2>/dev/null &
  pids+=($!)
  until [ -s "$work/sim-$1.out" ]; do sleep 0.1; done
  head -1 "$work/sim-$1.out"
}
mkdir -p "$work/metrics"
readers=()
for i in $(seq 1 "$lines"); do
  port=$(sim "$i")
  "$build/bin/lornit-read" --port "$port" --speed 19200 --address "1-$devices" --interval 1000 --line "line-$i" \
    --store "$work/line-$i.db" --mqtt "mqtt://127.0.0.1:$mqport" --metrics-textfile "$work/metrics" \
    --central "postgresql://lornit@127.0.0.1:$pgport/plant" --central-credentials "$work/credentials" \
    >/dev/null 2>>"$work/line-$i.err" &
  pids+=($!)
  readers+=($!)
done
port=$(sim bare)
"$build/bin/lornit-read" --port "$port" --speed 19200 --address "1-$devices" --interval 1000 --line bare \
  --metrics-textfile "$work/metrics" >/dev/null 2>"$work/bare.err" &
pids+=($!)
bare=$!

written() { sql "SELECT n_tup_ins + n_tup_upd FROM pg_stat_user_tables WHERE relname = 'lornit_quarter'"; }
written0=$(written)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A cpu0
for p in "${readers[@]}" "$bare"; do cpu0[$p]=$(ticks "$p"); done
sleep "$run"
hz=$(getconf CLK_TCK)
metric() { awk -v n="$2" '$1 ~ "^"n"[{ ]" || $1 == n {print $2}' "$work/metrics/lornit_$1.prom" | head -1; }
round() {  # mean round time in ms
  local s c
  s=$(metric "$1" lornit_round_duration_seconds_sum)
  c=$(metric "$1" lornit_round_duration_seconds_count)
  awk -v s="$s" -v c="$c" 'BEGIN { printf "%.1f", 1000 * s / c }'
}
bareround=$(round bare)
printf '%-8s %8s %8s %10s %8s\n' line cpu_% rss_MB round_ms ÷bare
for i in $(seq 1 "$lines"); do
  p=${readers[$((i - 1))]}
  c=$(( $(ticks "$p") - cpu0[$p] ))
  rss=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$p/status")
  r=$(round "line-$i")
  printf '%-8s %8.2f %8s %10s %8.2f\n' "line-$i" "$(awk -v c="$c" -v h="$hz" -v t="$run" 'BEGIN{print 100*c/h/t}')" \
    "$rss" "$r" "$(awk -v a="$r" -v b="$bareround" 'BEGIN{print a/b}')"
done
c=$(( $(ticks "$bare") - cpu0[$bare] ))
printf '%-8s %8.2f %8s %10s\n' bare "$(awk -v c="$c" -v h="$hz" -v t="$run" 'BEGIN{print 100*c/h/t}')" \
  "$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$bare/status")" "$bareround"
# A day keeps 96 quarters per device; each pass writes the open ones again.
sleep 2  # the statistics collector's delay
writes=$(( $(written) - written0 ))
rowbytes=$(sql "SELECT round(avg(pg_column_size(q.*))) FROM lornit_quarter q")
echo "centre: per line and day $((96 * devices)) rows kept, about $((96 * devices * (rowbytes + 40) / 1024)) KiB" \
  "with the key's index; $((writes * 86400 / run / lines)) row writes (upserts) a day per line"

kill "$pgpid"
wait "$pgpid" 2>/dev/null || true
pgpid=
echo "centre stopped for $outage s"
sleep "$outage"
start_pg
t0=$(date +%s.%N)
waiting() {
  local sum=0 v
  for i in $(seq 1 "$lines"); do
    v=$(metric "line-$i" lornit_central_waiting_rows)
    c=$(metric "line-$i" lornit_central_connected)
    [ "${c:-0}" = 1 ] || v=1
    sum=$((sum + ${v:-1}))
  done
  echo "$sum"
}
sleep 1
until [ "$(waiting)" = 0 ]; do sleep 0.2; done
echo "caught up in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b - a}') s after the centre was back"
grep -h "caught up" "$work"/line-*.err | head -3
