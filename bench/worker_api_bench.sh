#!/usr/bin/env bash
# The desktop's API routes that go to the worker: GET /api/approvals on a desktop whose real
# worker answers it (the host's call into the worker on every request), beside the same route
# on a desktop without a worker (answered in the process), loaded by wrk in the same run,
# alternating, `rounds` times; medians and ranges. Every server it starts runs on a loopback
# port with its own temporary data directory and is ended by its pid.
#
#   bash bench/worker_api_bench.sh [seconds per run, default 5] [threads per server, default 4] [rounds, default 5]
#
# Target: with the worker, at least 0.5x the requests per second without it (16 connections).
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

load() {  # port connections [seconds]
  sync
  wrk -t "$THREADS" -c "$2" -d "${3:-$SECS}s" "${AUTH[@]}" "http://127.0.0.1:$1/api/approvals" |
    awk '/^Requests\/sec:/ {print $2}'
}
stats() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {m=(NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.0f %.0f-%.0f\n", m, v[1], v[NR]}'; }

status=0
for c in 16; do
  load "$PLAIN" "$c" 1 >/dev/null
  load "$WORKER" "$c" 1 >/dev/null
  pr=() wr=()
  for _ in $(seq "$ROUNDS"); do
    pr+=("$(load "$PLAIN" "$c")")
    wr+=("$(load "$WORKER" "$c")")
  done
  read -r pm prange < <(stats <<<"${pr[*]}")
  read -r wm wrange < <(stats <<<"${wr[*]}")
  r=$(awk -v a="$wm" -v b="$pm" 'BEGIN {printf "%.2f", a/b}')
  echo "/api/approvals, $c connections: with the worker $wm req/s ($wrange), without $pm req/s ($prange): ${r}x (target >= 0.5x)"
  awk -v r="$r" 'BEGIN {exit !(r >= 0.5)}' || status=1
done
echo "threads of the desktop with the worker at the end: $(ls /proc/"${PIDS[1]}"/task 2>/dev/null | wc -l)"
exit $status
