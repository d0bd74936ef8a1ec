#!/usr/bin/env bash
# Local HTTP API benchmark: the API's router with its gate and an audit record per request,
# beside nginx serving a small JSON file, loaded in the same run by wrk (HTTP/1.1, 16 and 256
# connections) and h2load (HTTP/2 without TLS). Installs nginx-light, wrk and nghttp2-client when
# missing (benchmark-only tools). Every server it starts runs on a loopback port with its own
# temporary files and is ended by its pid.
#
#   bash bench/api_bench.sh [seconds per run, default 5] [threads per server, default 4] [rounds, default 3]
#
# nginx serves the file twice, on two ports of one instance: as configured by Debian, writing an
# access log line per request (the peer of the API's audit record, one journal line per request),
# and with its log off. The targets are held against the first; the second is shown beside it.
#
# Each server is warmed up for a second, then the three are loaded in turn, `rounds` times; the
# medians are compared, so that a slow moment of a shared machine does not decide the outcome.
#
# Targets: at least 0.9x nginx's requests per second, and a slowest 1 % (wrk) within 2x of
# nginx's.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-5}
THREADS=${2:-4}
ROUNDS=${3:-3}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y "${need[@]}" >/dev/null
fi
ninja -C build bench_api_serve >/dev/null

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$TMP/data"
mkfifo "$TMP/qav.in"
build/bench/bench_api_serve "$TMP/data" "$THREADS" <"$TMP/qav.in" >"$TMP/qav.port" &
PIDS+=($!)
exec 9>"$TMP/qav.in"
for _ in $(seq 50); do [ -s "$TMP/qav.port" ] && break; sleep 0.1; done
QAV_PORT=$(head -1 "$TMP/qav.port")

NGINX_PORT=$(free_port)
NGINX_H2=$(free_port)
BARE_PORT=$(free_port)
BARE_H2=$(free_port)
mkdir -p "$TMP/nginx/www"
printf '%s' '{"items":[1,2,3],"ok":true,"service":"bench"}' >"$TMP/nginx/www/bench.json"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $TMP/nginx/access.log;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_requests 1000000;
  http2_max_requests 1000000;
  types { application/json json; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    listen 127.0.0.1:$NGINX_H2 http2;
    root $TMP/nginx/www;
    location = /api/bench { try_files /bench.json =404; default_type application/json; }
  }
  server {
    listen 127.0.0.1:$BARE_PORT;
    listen 127.0.0.1:$BARE_H2 http2;
    access_log off;
    root $TMP/nginx/www;
    location = /api/bench { try_files /bench.json =404; default_type application/json; }
  }
}
CONF
/usr/sbin/nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
PIDS+=($!)

AUTH=(-H "Authorization: Bearer qav_benchkey" -H "x-access-password: pw")
for url in "http://127.0.0.1:$NGINX_PORT/api/bench" "http://127.0.0.1:$BARE_PORT/api/bench" "http://127.0.0.1:$QAV_PORT/api/bench"; do
  for _ in $(seq 50); do curl -s -o /dev/null "${AUTH[@]}" "$url" && break; sleep 0.1; done
done
[ "$(curl -s "${AUTH[@]}" "http://127.0.0.1:$QAV_PORT/api/bench")" = '{"items":[1,2,3],"ok":true,"service":"bench"}' ] ||
  { echo "the API does not answer the benchmark route" >&2; exit 1; }

# wrk: requests per second and the 99th percentile latency in ms. Each run starts with the disk's
# write-back done, so that the log lines of one server's run are not written out during the next.
load() {  # url connections [seconds]
  local out rps p99
  sync
  out=$(wrk -t "$THREADS" -c "$2" -d "${3:-$SECS}s" --latency -H "Authorization: Bearer qav_benchkey" -H "x-access-password: pw" "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# h2load: requests per second over HTTP/2 (prior knowledge), 16 connections of 16 streams.
load_h2() {  # url
  sync
  h2load -D "$SECS" -c 16 -m 16 -t "$THREADS" -H "Authorization: Bearer qav_benchkey" -H "x-access-password: pw" "$1" |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) {v=$(i-1); print v}}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
status=0
printf '%-8s %6s %12s %10s   %-22s %-22s\n' test conns qav_req/s qav_p99ms "nginx+log: x req/s p99" "nginx, no log: x req/s p99"
for c in 16 256; do
  for port in "$QAV_PORT" "$NGINX_PORT" "$BARE_PORT"; do load "http://127.0.0.1:$port/api/bench" "$c" 1 >/dev/null; done
  qr=() qp=() nr=() np=() br=() bp=()
  for _ in $(seq "$ROUNDS"); do
    read -r a b < <(load "http://127.0.0.1:$QAV_PORT/api/bench" "$c")
    qr+=("$a") qp+=("$b")
    read -r a b < <(load "http://127.0.0.1:$NGINX_PORT/api/bench" "$c")
    nr+=("$a") np+=("$b")
    read -r a b < <(load "http://127.0.0.1:$BARE_PORT/api/bench" "$c")
    br+=("$a") bp+=("$b")
  done
  q_rps=$(median <<<"${qr[*]}") q_p99=$(median <<<"${qp[*]}")
  n_rps=$(median <<<"${nr[*]}") n_p99=$(median <<<"${np[*]}")
  b_rps=$(median <<<"${br[*]}") b_p99=$(median <<<"${bp[*]}")
  rx=$(ratio "$q_rps" "$n_rps") px=$(ratio "$q_p99" "$n_p99")
  printf '%-8s %6s %12s %10s   %-22s %-22s\n' http1 "$c" "$q_rps" "$q_p99" "${rx}x ${px}x" "$(ratio "$q_rps" "$b_rps")x $(ratio "$q_p99" "$b_p99")x"
  echo "         rounds: qav ${qr[*]} req/s, p99 ${qp[*]} ms"
  echo "                 nginx+log ${nr[*]} req/s, p99 ${np[*]} ms"
  echo "                 nginx, no log ${br[*]} req/s, p99 ${bp[*]} ms"
  awk -v r="$rx" -v p="$px" 'BEGIN {exit !(r >= 0.9 && p <= 2.0)}' || status=1
done
q_h2=$(load_h2 "http://127.0.0.1:$QAV_PORT/api/bench")
n_h2=$(load_h2 "http://127.0.0.1:$NGINX_H2/api/bench")
b_h2=$(load_h2 "http://127.0.0.1:$BARE_H2/api/bench")
rx=$(ratio "${q_h2%.*}" "${n_h2%.*}")
printf '%-8s %6s %12s %10s   %-22s %-22s\n' h2c 16x16 "$q_h2" - "${rx}x ($n_h2)" "$(ratio "${q_h2%.*}" "${b_h2%.*}")x ($b_h2)"
awk -v r="$rx" 'BEGIN {exit !(r >= 0.9)}' || status=1
echo "audit records written: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$TMP/data/audit.json" 2>/dev/null || echo '?') (the log keeps the last 2000); nginx access log lines: $(wc -l <"$TMP/nginx/access.log")"
echo "peer: nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'); $THREADS threads each"
exit $status
