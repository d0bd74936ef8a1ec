#!/usr/bin/env bash
# HTTP server benchmark: QAV's net::Server beside nginx (JSON answers) and beside a Node HTTP
# server (event streams), each loaded by wrk in the same run, at 16 and 256 connections.
# Installs nginx-light and wrk when missing (benchmark-only tools). Every server it starts runs
# on a loopback port with its own temporary files and is ended by its pid.
#
#   bash bench/http_bench.sh [seconds per run, default 5] [threads per server, default 4]
#
# Targets: JSON at least 0.9x nginx's requests per second with a slowest 1 % within 2x of
# nginx's; event streams at least as fast as Node.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-5}
THREADS=${2:-4}

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y "${need[@]}" >/dev/null
fi
command -v node >/dev/null || { echo "node is needed for the event-stream comparison" >&2; exit 2; }
ninja -C build bench_http_serve >/dev/null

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
build/bench/bench_http_serve "$THREADS" <"$TMP/qav.in" >"$TMP/qav.port" &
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
/usr/sbin/nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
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
node "$TMP/events.js" "$NODE_PORT" &
PIDS+=($!)

for port in "$NGINX_PORT" "$NODE_PORT" "$QAV_PORT"; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/json" && break; sleep 0.1; done
done

# wrk: requests per second and the 99th percentile latency in ms.
load() {  # url connections
  local out rps p99
  out=$(wrk -t "$THREADS" -c "$2" -d "${SECS}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

status=0
printf '%-8s %6s %12s %10s %12s %10s %8s %8s\n' test conns qav_req/s qav_p99ms peer_req/s peer_p99ms rps_x p99_x
for c in 16 256; do
  read -r q_rps q_p99 < <(load "http://127.0.0.1:$QAV_PORT/json" "$c")
  read -r n_rps n_p99 < <(load "http://127.0.0.1:$NGINX_PORT/json" "$c")
  rx=$(awk -v a="$q_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a/b}')
  px=$(awk -v a="$q_p99" -v b="$n_p99" 'BEGIN {printf "%.2f", a/b}')
  printf '%-8s %6s %12s %10s %12s %10s %8s %8s\n' json "$c" "$q_rps" "$q_p99" "$n_rps" "$n_p99" "$rx" "$px"
  awk -v r="$rx" -v p="$px" 'BEGIN {exit !(r >= 0.9 && p <= 2.0)}' || status=1
done
for c in 16 256; do
  read -r q_rps q_p99 < <(load "http://127.0.0.1:$QAV_PORT/events" "$c")
  read -r n_rps n_p99 < <(load "http://127.0.0.1:$NODE_PORT/" "$c")
  rx=$(awk -v a="$q_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a/b}')
  px=$(awk -v a="$q_p99" -v b="$n_p99" 'BEGIN {printf "%.2f", a/b}')
  printf '%-8s %6s %12s %10s %12s %10s %8s %8s\n' events "$c" "$q_rps" "$q_p99" "$n_rps" "$n_p99" "$rx" "$px"
  awk -v r="$rx" 'BEGIN {exit !(r >= 1.0)}' || status=1
done
echo "peers: nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), node $(node --version); $THREADS threads each (node: 1)"
exit $status
