#!/usr/bin/env bash
# HTTP server benchmark: QAV's net::Server beside nginx (JSON answers, at 16, 256 and 1000
# connections; and, without a target, the same bytes answered from a body kept ready as nginx
# answers them, which leaves out the writing of the JSON that QAV's routes do at each request)
# and beside a Node HTTP server (event streams, at 16 and 256), each loaded by wrk in
# the same run. Each case runs ROUNDS rounds alternating between QAV and its peer; it reports the
# medians of requests per second and of the slowest 1 % (p99) with their ranges (lowest-highest),
# and the ratios of the medians.
# Installs nginx-light and wrk when missing (benchmark-only tools). Every server it starts runs
# on a loopback port with its own temporary files and is ended by its pid.
#
#   bash bench/http_bench.sh [seconds per run, default 5] [threads per server, default 4] [rounds, default 5]
#
# Every server and wrk run on the same cores (CPUS, default 0-3, through taskset), so that the
# servers compete with the load tool alike. CASES=json, CASES=fixed or CASES=events runs one kind only.
# SERVE=path runs another build of bench_http_serve (an older one, to compare).
#
# Targets: JSON at least 1.0x nginx's requests per second with a p99 within 1.5x of nginx's;
# event streams at least as fast as Node.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-5}
THREADS=${2:-4}
ROUNDS=${3:-5}
CPUS=${CPUS:-0-3}
CASES=${CASES:-json fixed events}
PIN=(taskset -c "$CPUS")

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y "${need[@]}" >/dev/null
fi
command -v node >/dev/null || { echo "node is needed for the event-stream comparison" >&2; exit 2; }
SERVE=${SERVE:-build/bench/bench_http_serve}
[ -n "${SERVE#build/bench/bench_http_serve}" ] || ninja -C build bench_http_serve >/dev/null

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# QAV
mkfifo "$TMP/qav.in"
"${PIN[@]}" "$SERVE" "$THREADS" <"$TMP/qav.in" >"$TMP/qav.port" &
QAV_PID=$!
PIDS+=($!)
exec 9>"$TMP/qav.in"
for _ in $(seq 50); do [ -s "$TMP/qav.port" ] && break; sleep 0.1; done
QAV_PORT=$(head -1 "$TMP/qav.port")

# nginx, in the foreground of its own master process
NGINX_PORT=$(free_port)
mkdir -p "$TMP/nginx"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /json { default_type application/json; return 200 '{"items":[1,2,3],"ok":true,"service":"bench"}'; }
  }
}
CONF
"${PIN[@]}" /usr/sbin/nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
PIDS+=($!)

# Node: the same five events per answer
NODE_PORT=$(free_port)
cat >"$TMP/events.js" <<'JS'
const http = require('http');
http.createServer((req, res) => {
  res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
  for (let i = 0; i < 5; i++) res.write(`data: {"n":${i}}\n\n`);
  res.end();
}).listen(Number(process.argv[2]), '127.0.0.1');
JS
"${PIN[@]}" node "$TMP/events.js" "$NODE_PORT" &
PIDS+=($!)

for port in "$NGINX_PORT" "$NODE_PORT" "$QAV_PORT"; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/json" && break; sleep 0.1; done
done

# wrk: requests per second and the 99th percentile latency in ms.
load() {  # url connections
  local out rps p99
  out=$("${PIN[@]}" wrk -t "$THREADS" -c "$2" -d "${SECS}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

# The most threads QAV ran while loaded (its loops plus the watchdog and the main thread; a spare
# loop thread would show here). The sampler runs through every load, QAV's and its peer's alike,
# so that its own small cost on the shared cores falls on both sides (sampling only QAV's turns
# cost QAV several per cent in this comparison); it reads with shell built-ins, without a process a look.
echo 0 >"$TMP/qav.threads"
sampled_load() {  # url connections
  local done_flag="$TMP/loading" peak
  touch "$done_flag"
  (peak=$(<"$TMP/qav.threads"); while [ -e "$done_flag" ]; do
     while read -r key t _; do
       [ "$key" = Threads: ] && [ "$t" -gt "$peak" ] && peak=$t && echo "$peak" >"$TMP/qav.threads"
     done <"/proc/$QAV_PID/status"
     sleep 0.05
   done) &
  local sampler=$!
  load "$@"
  rm -f "$done_flag"
  wait "$sampler"
}

# The median and the range of numbers given one a line: "median lowest highest".
stats() { sort -g | awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'; }

status=0
printf '%-7s %6s %24s %22s %24s %22s %7s %7s\n' test conns qav_req/s qav_p99ms peer_req/s peer_p99ms rps_x p99_x
compare() {  # name qav_url peer_url connections min_rps_x max_p99_x (empty: no p99 target)
  local i q_r=() q_p=() n_r=() n_p=() r p
  for i in $(seq "$ROUNDS"); do
    read -r r p < <(sampled_load "$2" "$4"); q_r+=("$r"); q_p+=("$p")
    read -r r p < <(sampled_load "$3" "$4"); n_r+=("$r"); n_p+=("$p")
  done
  read -r qr qr_lo qr_hi < <(printf '%s\n' "${q_r[@]}" | stats)
  read -r qp qp_lo qp_hi < <(printf '%s\n' "${q_p[@]}" | stats)
  read -r nr nr_lo nr_hi < <(printf '%s\n' "${n_r[@]}" | stats)
  read -r np np_lo np_hi < <(printf '%s\n' "${n_p[@]}" | stats)
  rx=$(awk -v a="$qr" -v b="$nr" 'BEGIN {printf "%.2f", a/b}')
  px=$(awk -v a="$qp" -v b="$np" 'BEGIN {printf "%.2f", a/b}')
  printf '%-7s %6s %9.0f (%6.0f-%6.0f) %7.2f (%5.2f-%6.2f) %9.0f (%6.0f-%6.0f) %7.2f (%5.2f-%6.2f) %7s %7s\n' \
    "$1" "$4" "$qr" "$qr_lo" "$qr_hi" "$qp" "$qp_lo" "$qp_hi" "$nr" "$nr_lo" "$nr_hi" "$np" "$np_lo" "$np_hi" "$rx" "$px"
  awk -v r="$rx" -v p="$px" -v mr="$5" -v mp="$6" 'BEGIN {exit !(r >= mr && (mp == "" || p <= mp))}' || status=1
}
for c in 16 256 1000; do
  [[ " $CASES " == *" json "* ]] || break
  compare json "http://127.0.0.1:$QAV_PORT/json" "http://127.0.0.1:$NGINX_PORT/json" "$c" 1.0 1.5
done
for c in 16 256 1000; do
  [[ " $CASES " == *" fixed "* ]] || break
  compare fixed "http://127.0.0.1:$QAV_PORT/fixed" "http://127.0.0.1:$NGINX_PORT/json" "$c" 0 ""
done
for c in 16 256; do
  [[ " $CASES " == *" events "* ]] || break
  compare events "http://127.0.0.1:$QAV_PORT/events" "http://127.0.0.1:$NODE_PORT/" "$c" 1.0 ""
done
echo "medians of $ROUNDS alternating rounds of ${SECS}s (lowest-highest); QAV ran at most $(cat "$TMP/qav.threads") threads ($THREADS loops + watchdog + main + stream producers)"
echo "peers: nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), node $(node --version); $THREADS threads each (node: 1); all on cores $CPUS"
exit $status
