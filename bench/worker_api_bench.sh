#!/usr/bin/env bash
# The desktop's API routes that go to the worker: GET /api/approvals on a desktop whose real
# worker is up and answers it (the host asks the worker at every request), beside GET /v1/models
# of the same program, loaded by wrk in the same run, alternating, `rounds` times, at 16 and 256
# connections; medians and ranges. The same route on a desktop without a worker (answered in the
# process) is shown beside them. Every server it starts runs on a loopback port with its own
# temporary data directory and is ended by its pid.
#
#   bash bench/worker_api_bench.sh [seconds per run, default 5] [threads per server, default 4] [rounds, default 5]
#
# Target: /api/approvals through the worker at least 0.5x the requests per second of /v1/models,
# at each number of connections.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-5}
THREADS=${2:-4}
ROUNDS=${3:-5}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 2; }
ninja -C build qav bench_api_serve >/dev/null

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  exec 8>&- 9>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

start() {  # name [program]
  mkdir -p "$TMP/$1"
  mkfifo "$TMP/$1.in"
  build/bench/bench_api_serve "$TMP/$1" "$THREADS" ${2:+"$2"} <"$TMP/$1.in" >"$TMP/$1.port" &
  PIDS+=($!)
}
start plain
exec 8>"$TMP/plain.in"
start worker "$PWD/build/qav"
exec 9>"$TMP/worker.in"
for f in plain worker; do
  for _ in $(seq 300); do [ -s "$TMP/$f.port" ] && break; sleep 0.1; done
done
PLAIN=$(head -1 "$TMP/plain.port")
WORKER=$(head -1 "$TMP/worker.port")
[ -n "$PLAIN" ] && [ -n "$WORKER" ] || { echo "a server did not start" >&2; exit 1; }

AUTH=(-H "Authorization: Bearer qav_benchkey" -H "x-access-password: pw")
for port in "$PLAIN" "$WORKER"; do
  [ "$(curl -s "${AUTH[@]}" "http://127.0.0.1:$port/api/approvals")" = '{"approvals":[]}' ] ||
    { echo "the approvals route does not answer on $port" >&2; exit 1; }
done
# The worker must be the one answering: its process serves requests while the route is loaded.
WORKER_PID=$(pgrep -P "${PIDS[1]}" -f -- --agent-worker | head -1)
[ -n "$WORKER_PID" ] || { echo "the desktop has no worker process" >&2; exit 1; }
worker_cpu() { awk '{print $14 + $15}' "/proc/$WORKER_PID/stat"; }

load() {  # port path connections [seconds]
  sync
  wrk -t "$THREADS" -c "$3" -d "${4:-$SECS}s" "${AUTH[@]}" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec:/ {print $2}'
}
stats() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {m=(NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.0f %.0f-%.0f\n", m, v[1], v[NR]}'; }

status=0
for c in 16 256; do
  for path in /api/approvals /v1/models; do load "$WORKER" "$path" "$c" 1 >/dev/null; done
  load "$PLAIN" /api/approvals "$c" 1 >/dev/null
  ar=() mr=() pr=()
  before=$(worker_cpu)
  for _ in $(seq "$ROUNDS"); do
    ar+=("$(load "$WORKER" /api/approvals "$c")")
    mr+=("$(load "$WORKER" /v1/models "$c")")
    pr+=("$(load "$PLAIN" /api/approvals "$c")")
  done
  [ "$(worker_cpu)" -gt "$before" ] || { echo "the worker answered nothing" >&2; exit 1; }
  read -r am arange < <(stats <<<"${ar[*]}")
  read -r mm mrange < <(stats <<<"${mr[*]}")
  read -r pm prange < <(stats <<<"${pr[*]}")
  r=$(awk -v a="$am" -v b="$mm" 'BEGIN {printf "%.2f", a/b}')
  echo "$c connections: /api/approvals through the worker $am req/s ($arange), /v1/models $mm req/s ($mrange): ${r}x (target >= 0.5x); in-process /api/approvals $pm req/s ($prange)"
  awk -v r="$r" 'BEGIN {exit !(r >= 0.5)}' || status=1
done
echo "threads of the desktop with the worker at the end: $(ls /proc/"${PIDS[1]}"/task 2>/dev/null | wc -l)"
exit $status
