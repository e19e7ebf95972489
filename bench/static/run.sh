#!/usr/bin/env bash
# Static file throughput: build/site against nginx serving the same files,
# both pinned to the same two cores, wrk with 64 keep-alive connections on
# other cores. Prints requests/s and latency percentiles for each.
#
#   bench/static/run.sh [seconds]      (default 10 s per run)
#   ROUNDS=3 bench/static/run.sh       (default 6 rounds: every order once)
#
# Each round measures the three servers in turn, so that a slow spell of a
# shared machine falls on all of them, in an order that changes each round,
# after a sync that puts the last run's log lines on disk; the last lines
# give each server's median over the rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
command -v wrk >/dev/null && command -v nginx >/dev/null || {
  echo "needs wrk and nginx (scripts/deps installs them)" >&2
  exit 1
}
site_bin=${SITE_BIN:-build/site}
[ -x "$site_bin" ] || { echo "$site_bin missing: build first" >&2; exit 1; }

cores=$(nproc)
server_cpus="0,1"
client_cpus="2-$((cores - 1))"
[ "$cores" -ge 4 ] || client_cpus="0-$((cores - 1))"

work=$(mktemp -d)
cleanup() {
  [ -n "${site_pid:-}" ] && kill "$site_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
site_port=$(free_port)
nginx_port=$(free_port)

# The same bytes for nginx: the files as the site serves them.
mkdir -p "$work/root/css"
PORT=$site_port VALKEY_ADDR=127.0.0.1:1 WEBDAV_URL=http://127.0.0.1:1/dav \
  taskset -c "$server_cpus" "$site_bin" >"$work/site.out" 2>"$work/site.err" &
site_pid=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$site_port/robots.txt" -o "$work/root/robots.txt" 2>/dev/null && break
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$site_port/css/output.css" -o "$work/root/css/output.css"

# Two nginx servers on the same cores: one with its access log off, and one
# that writes an access log line per request to a file (nginx's default
# behaviour), as the site writes a log record per request.
nginx_log_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
worker_cpu_affinity 01 10;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/plain txt; text/css css; }
  sendfile on; tcp_nopush on; keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    add_header Cache-Control "public, max-age=86400";
    add_header Vary "HX-Request,Accept-Language,Accept-Encoding";
  }
  server {
    listen 127.0.0.1:$nginx_log_port;
    access_log $work/nginx-access.log;
    root $work/root;
    add_header Cache-Control "public, max-age=86400";
    add_header Vary "HX-Request,Accept-Language,Accept-Encoding";
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work"

rounds=${ROUNDS:-6}
results="$work/results"
: >"$results"

run() {
  local name=$1 url=$2
  local out
  # The last run's log lines (the site's, nginx+log's) go to disk now, not
  # during this run.
  sync
  sleep 1
  out=$(taskset -c "$client_cpus" wrk -t4 -c64 -d"${secs}s" --latency "$url")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-9s %-15s %12s req/s   p50 %8s   p99 %8s\n' "$name" "${url##*[0-9]/}" "$rps" "$p50" "$p99"
  printf '%s %s %s %s\n' "$name" "${url##*[0-9]/}" "$rps" "$(to_ms "$p99")" >>"$results"
}

# wrk prints latencies as 812.00us, 1.23ms or 1.01s.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /s$/ && v !~ /ms$/) n *= 1000
    printf "%.3f", n }'
}

# The order of the three servers changes each round (all six orders in six
# rounds), so that none always runs right after the same other one.
orders=("site nginx nginx+log" "nginx nginx+log site" "nginx+log site nginx"
  "site nginx+log nginx" "nginx+log nginx site" "nginx site nginx+log")
declare -A ports=([site]=$site_port [nginx]=$nginx_port [nginx+log]=$nginx_log_port)
for round in $(seq "$rounds"); do
  echo "round $round"
  for path in robots.txt css/output.css; do
    for name in ${orders[$(((round - 1) % 6))]}; do
      run "$name" "http://127.0.0.1:${ports[$name]}/$path"
    done
  done
done

echo "median of $rounds rounds"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for path in robots.txt css/output.css; do
  for name in site nginx nginx+log; do
    rps=$(awk -v n="$name" -v p="$path" '$1 == n && $2 == p {print $3}' "$results" | median)
    p99=$(awk -v n="$name" -v p="$path" '$1 == n && $2 == p {print $4}' "$results" | median)
    printf '%-9s %-15s %12s req/s   p99 %8sms\n' "$name" "$path" "$rps" "$p99"
  done
done
