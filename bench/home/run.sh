#!/usr/bin/env bash
# Load test of the home page.
#
# Starts redis-server, lighttpd (mod_webdav, Digest login) over 20 page
# folders and build/site on free loopback ports, warms the cache, then
# measures GET /de/ with wrk (64 connections) against build/site and against
# nginx serving the same rendered bytes as a static file. The site and nginx
# run pinned to the same two cores (CORES); wrk and the stores run on other
# cores, in three rounds that run the two in turn (ROUNDS). Prints both
# medians, their ratio, and the cache-store commands one
# home request costs.
#
#   bench/home/run.sh                 # build/site, 10 s per run
#   DURATION=30s CORES=2,3 bench/home/run.sh
#   ROUNDS=5 bench/home/run.sh        # five runs of each server, in turn (3)
#   SITE=build-mine/site bench/home/run.sh
#   CALLGRIND=1 bench/home/run.sh     # instructions per warm request instead
#   HOLD=60 bench/home/run.sh         # keep the warm site up 60 s for probes
#
# CALLGRIND=1 runs the site under valgrind's callgrind, counts the
# instructions of CALLGRIND_REQUESTS (20) warm home requests made one at a
# time and prints them per request with the costliest functions; no wrk
# runs. Unlike req/s, the count does not depend on what else the machine
# is doing.
#
# Needs: redis-server, redis-cli, lighttpd (mod_webdav), nginx, wrk, curl,
# taskset, python3 (scripts/deps installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

SITE=${SITE:-build/site}
ncpu=$(nproc)
if [ "$ncpu" -ge 14 ]; then
  CORES=${CORES:-2,3}
  LOAD_CORES=${LOAD_CORES:-6-9}
  STORE_CORES=${STORE_CORES:-10-13}
elif [ "$ncpu" -ge 4 ]; then
  CORES=${CORES:-0,1}
  LOAD_CORES=${LOAD_CORES:-2-$((ncpu - 1))}
  STORE_CORES=${STORE_CORES:-2-$((ncpu - 1))}
else
  echo "bench/home: needs at least 4 cores" >&2
  exit 1
fi
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}  # runs of each server, in turn
CONNECTIONS=64
PAGES=20
KEEP=${KEEP:-0}  # 1: keep the work folder and logs
PERF=${PERF:-0}  # 1: record a perf profile of the site during its load run (implies KEEP)
if [ "$PERF" = 1 ]; then KEEP=1; fi
CALLGRIND=${CALLGRIND:-0}
CALLGRIND_REQUESTS=${CALLGRIND_REQUESTS:-20}

for tool in redis-server redis-cli lighttpd nginx wrk curl taskset python3; do
  command -v "$tool" >/dev/null || {
    echo "bench/home: $tool is missing (run scripts/deps)" >&2
    exit 1
  }
done
if [ ! -x "$SITE" ]; then
  echo "bench/home: $SITE is not built (cmake --build build)" >&2
  exit 1
fi
SITE=$(realpath "$SITE")

work=$(mktemp -d /tmp/site-bench-home.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "bench/home: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls `cmd...` until it succeeds, for at most 20 s (120 s under callgrind).
await() {
  local what=$1
  shift
  local tries=200
  if [ "$CALLGRIND" = 1 ]; then tries=1200; fi
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "bench/home: $what did not come up" >&2
  return 1
}

# --- cache store -----------------------------------------------------------
redis_port=$(free_port)
redis_pw="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
mkdir -p "$work/redis"
taskset -c "$STORE_CORES" redis-server --port "$redis_port" --bind 127.0.0.1 \
  --requirepass "$redis_pw" --save "" --appendonly no --dir "$work/redis" \
  >"$work/redis/out.log" 2>&1 &
pids+=($!)
rcli() { redis-cli -p "$redis_port" --no-auth-warning -a "$redis_pw" "$@"; }
await redis-server rcli ping

# --- content store ---------------------------------------------------------
dav_port=$(free_port)
dav_prefix=remote.php/dav/files/test/website
dav_root="$work/dav/docs/$dav_prefix"
mkdir -p "$work/dav/run" "$dav_root/.git" "$dav_root/_drafts"
dav_pw="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
echo "test:$dav_pw" >"$work/dav/run/users"
filler=$(printf 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. %.0s' $(seq 40))
for i in $(seq -w 1 "$PAGES"); do
  d="$dav_root/page$i"
  mkdir -p "$d"
  printf 'Intro line\n\n# Seite %s\n\n%s\n' "$i" "$filler" >"$d/index.de.md"
  printf '# Page %s\n\n%s\n' "$i" "$filler" >"$d/index.md"
  head -c 2048 /dev/urandom >"$d/cover.jpg"
done
cat >"$work/dav/run/lighttpd.conf" <<EOF
server.modules = ( "mod_auth", "mod_authn_file", "mod_webdav" )
server.document-root = "$work/dav/docs"
server.bind          = "127.0.0.1"
server.port          = $dav_port
server.errorlog      = "$work/dav/run/error.log"
server.upload-dirs   = ( "$work/dav/run" )
mimetype.assign = ( ".md" => "text/markdown; charset=utf-8", ".jpg" => "image/jpeg" )
auth.backend                 = "plain"
auth.backend.plain.userfile  = "$work/dav/run/users"
\$HTTP["url"] =~ "^/remote\.php/dav/files/test/website(/|\$)" {
  webdav.activate    = "enable"
  webdav.is-readonly = "enable"
  auth.require = ( "" => ( "method" => "digest", "realm" => "webdav", "require" => "user=test" ) )
}
EOF
taskset -c "$STORE_CORES" lighttpd -D -f "$work/dav/run/lighttpd.conf" >"$work/dav/run/out.log" 2>&1 &
pids+=($!)
await lighttpd curl -sf --digest -u "test:$dav_pw" -X PROPFIND -H 'Depth: 0' \
  "http://127.0.0.1:$dav_port/$dav_prefix/"

# --- the site --------------------------------------------------------------
site_port=$(free_port)
site_log=/dev/null
if [ "$KEEP" = 1 ]; then site_log="$work/site.log"; fi
wrap=()
if [ "$CALLGRIND" = 1 ]; then
  command -v valgrind >/dev/null || {
    echo "bench/home: valgrind is missing" >&2
    exit 1
  }
  wrap=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out")
fi
PORT=$site_port TEST_PW=$dav_pw VALKEY_ADDR=127.0.0.1:$redis_port VALKEY_PASSWORD=$redis_pw \
  WEBDAV_URL="http://127.0.0.1:$dav_port/$dav_prefix" WEBDAV_USER=test \
  taskset -c "$CORES" "${wrap[@]}" "$SITE" >"$site_log" 2>&1 &
site_pid=$!
pids+=($site_pid)
home="http://127.0.0.1:$site_port/de/"
await build/site curl -sf -o /dev/null "$home"

# Warm the cache and check what the home page shows.
for _ in 1 2 3; do curl -sf -o /dev/null "$home"; done
mkdir -p "$work/www/de"
curl -sf -H 'Accept-Encoding: identity' -o "$work/www/de/index.html" "$home"
tiles=$(grep -o 'preload="mouseover"' "$work/www/de/index.html" | wc -l)
if [ "$tiles" -ne "$PAGES" ]; then
  echo "bench/home: /de/ shows $tiles tiles, want $PAGES" >&2
  exit 1
fi
bytes=$(wc -c <"$work/www/de/index.html")
chmod -R a+rX "$work/www"

if [ "${HOLD:-0}" -gt 0 ]; then
  echo "bench/home: $home (pid $site_pid) is up for ${HOLD} s" >&2
  sleep "$HOLD"
fi

if [ "$CALLGRIND" = 1 ]; then
  callgrind_control -i on "$site_pid" >/dev/null
  for _ in $(seq "$CALLGRIND_REQUESTS"); do curl -sf -o /dev/null "$home"; done
  callgrind_control -i off "$site_pid" >/dev/null
  callgrind_control -d "$site_pid" >/dev/null
  out=$(ls "$work"/callgrind.out.* | head -1)
  callgrind_annotate --inclusive=no "$out" >"$work/callgrind.txt" 2>/dev/null || true
  ir=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}' "$work/callgrind.txt")
  cat <<EOF
GET /de/ with $PAGES pages ($bytes bytes) under callgrind, $CALLGRIND_REQUESTS warm requests one at a time
  instructions per request: $(awk -v t="$ir" -v n="$CALLGRIND_REQUESTS" 'BEGIN {printf "%.0f", t / n}')
  costliest functions (self):
EOF
  awk '/file:function/ {on=1; next} on && NF && !/^--/ {print "   ", $0}' "$work/callgrind.txt" | head -25
  exit 0
fi

# --- cache-store traffic of one home request -------------------------------
n_req=50
rcli config resetstat >/dev/null
for _ in $(seq "$n_req"); do curl -sf -o /dev/null "$home"; done
stats=$(rcli info commandstats | tr -d '\r' | grep '^cmdstat_' |
  grep -v -e '^cmdstat_config' -e '^cmdstat_info' -e '^cmdstat_auth' || true)
total=$(echo "$stats" | sed -n 's/^cmdstat_[^:]*:calls=\([0-9]*\),.*/\1/p' | awk '{s+=$1} END {print s+0}')
per_cmd=$(echo "$stats" | sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\),.*/\1 \2/p' |
  awk -v n="$n_req" '{printf "%s%s %.1f", sep, $1, $2 / n; sep = ", "}')

# redis-cli itself, not a subshell around it: a MONITOR client left
# running would make the store echo every command of the load below.
redis-cli -p "$redis_port" --no-auth-warning -a "$redis_pw" monitor >"$work/monitor.txt" 2>&1 &
mon=$!
pids+=($mon)
await "redis-cli monitor" grep -q OK "$work/monitor.txt"
curl -sf -o /dev/null "$home"
rcli ping >/dev/null  # a marker after the request's commands
await "the monitor marker" grep -q '"ping"' "$work/monitor.txt"
kill "$mon" 2>/dev/null || true
wait "$mon" 2>/dev/null || true
# Lines: 1700000000.123456 [0 127.0.0.1:50432] "get" "webdav:readdir:/"
grep '^[0-9]' "$work/monitor.txt" | grep -v -i -e '"ping"' -e '"auth"' >"$work/monitor.req" || true
mon_cmds=$(wc -l <"$work/monitor.req")
mon_conns=$(awk '{print $3}' "$work/monitor.req" | sort -u | wc -l)
mon_depth=$(awk '{print $3}' "$work/monitor.req" | sort | uniq -c | sort -rn | awk 'NR==1 {d=$1} END {print d+0}')
mon_span=$(awk 'NR==1 {a=$1} {b=$1} END {if (NR) printf "%.2f", (b - a) * 1000; else print 0}' \
  "$work/monitor.req")

# Latency of one request at a time.
lat=$(for _ in $(seq 20); do curl -sf -o /dev/null -w '%{time_total}\n' "$home"; done |
  awk '{s+=$1} END {printf "%.2f", s / NR * 1000}')

# --- nginx with the same bytes ---------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type text/html;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /de/ { try_files /de/index.html =404; }
  }
}
EOF
taskset -c "$CORES" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
static="http://127.0.0.1:$nginx_port/de/"
await nginx curl -sf -o /dev/null "$static"
cmp -s <(curl -sf "$static") "$work/www/de/index.html" || {
  echo "bench/home: nginx does not serve the same bytes" >&2
  exit 1
}

# --- load ------------------------------------------------------------------
run_wrk() {
  local url=$1 out=$2
  taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --latency "$url" >"$out"
  if grep -q 'Non-2xx' "$out"; then
    echo "bench/home: errors while loading $url:" >&2
    grep 'Non-2xx\|Socket errors' "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$out"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$site_pid/stat"; }
taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$home" >/dev/null    # warm-up
taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$static" >/dev/null  # warm-up
# Rounds of one run each, the two servers in turn (the site first in odd
# rounds, nginx first in even ones), so that a slower stretch of the
# machine weighs on both; the medians are compared.
site_ticks=0
site_requests=0
site_runs=()
nginx_runs=()
round_ratios=()
run_site() {
  local r=$1 before after n
  if [ "$PERF" = 1 ] && [ "$r" = 1 ]; then
    perf record --call-graph dwarf,16384 -F 499 -o "$work/perf.data" -p "$site_pid" -- sleep 5 >/dev/null 2>&1 &
    perf_pid=$!
  fi
  before=$(cpu_ticks)
  site_runs+=("$(run_wrk "$home" "$work/wrk-site-$r.txt")")
  after=$(cpu_ticks)
  n=$(awk '/requests in/ {print $1}' "$work/wrk-site-$r.txt")
  site_ticks=$((site_ticks + after - before))
  site_requests=$((site_requests + n))
  if [ "$PERF" = 1 ] && [ "$r" = 1 ]; then
    wait "$perf_pid" || true
    perf report -i "$work/perf.data" --no-children --percent-limit 1 --stdio >"$work/perf.txt" 2>/dev/null || true
  fi
}
run_nginx() {
  nginx_runs+=("$(run_wrk "$static" "$work/wrk-nginx-$1.txt")")
}
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then
    run_site "$r"
    run_nginx "$r"
  else
    run_nginx "$r"
    run_site "$r"
  fi
  round_ratios+=("$(awk -v a="${site_runs[-1]}" -v b="${nginx_runs[-1]}" 'BEGIN {printf "%.1f", a / b * 100}')")
done
ours=$(printf '%s\n' "${site_runs[@]}" | median)
theirs=$(printf '%s\n' "${nginx_runs[@]}" | median)
cpu_per_req=$(awk -v t="$site_ticks" -v n="$site_requests" -v hz="$(getconf CLK_TCK)" \
  'BEGIN {if (n > 0) printf "%.3f", t / hz * 1000 / n; else print "?"}')
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.1f", a / b * 100}')
p99_ours=$(for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-site-$r.txt"; done | paste -sd' ')
p99_theirs=$(for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-nginx-$r.txt"; done | paste -sd' ')

cat <<EOF
GET /de/ with $PAGES pages ($bytes bytes), wrk $CONNECTIONS connections, $ROUNDS rounds of $DURATION, server cores $CORES
  build/site  $ours req/s, median of ${site_runs[*]}   (p99 $p99_ours; $cpu_per_req ms CPU per request)
  nginx       $theirs req/s, median of ${nginx_runs[*]}   (p99 $p99_theirs)
  ratio       $ratio %  (rounds: ${round_ratios[*]}; goal: at least 25 %)
one request at a time: ${lat} ms on average
cache-store commands per home request: $(awk -v t="$total" -v n="$n_req" 'BEGIN {printf "%.1f", t / n}') ($per_cmd)
one request under MONITOR: $mon_cmds commands over $mon_conns connections, at most $mon_depth on one connection, ${mon_span} ms from first to last
EOF
