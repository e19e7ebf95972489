#!/usr/bin/env bash
# Load test of the home page.
#
# Starts redis-server, lighttpd (mod_webdav, Digest login) over PAGES page
# folders and build/site on free loopback ports, warms the cache, then
# measures GET /de/ with wrk (64 connections) against build/site and against
# nginx serving the same rendered bytes as a static file. The site and nginx
# are started under taskset on the same two cores (CORES), and each writes
# its log to a file, as a deployment does; wrk and the stores run on other
# cores. Three rounds (ROUNDS) run the servers in turn, alternating the
# order. Prints the medians, their ratio, the site's CPU time per request
# and per page folder, and the cache-store commands one home request costs.
#
#   bench/home/run.sh                 # build/site, 20 pages, 10 s per run
#   PAGES="20 500 2000" bench/home/run.sh   # one run per size, then a table
#   DURATION=30s CORES=2,3 bench/home/run.sh
#   ROUNDS=5 bench/home/run.sh        # five runs of each server, in turn (3)
#   SITE=build-mine/site bench/home/run.sh
#   SITE_BASE=build-old/site bench/home/run.sh  # a second build beside it
#   NGINX_LOG=0 bench/home/run.sh     # nginx without its access log
#   CALLGRIND=1 bench/home/run.sh     # instructions per warm request instead
#   HOLD=60 bench/home/run.sh         # keep the warm site up 60 s for probes
#
# SITE_BASE starts a second site (another build, the same stores) that
# takes its turn in every round, so that two builds are compared in one
# run; its figures are printed beside the first's.
#
# With several PAGES sizes the script runs once per size and ends with a
# table: req/s of the site (and SITE_BASE) and of nginx, the ratio, CPU per
# request, CPU per page folder, and the marginal CPU of one more folder
# between neighbouring sizes (flat when a folder costs the same whatever
# the size of the root).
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
BENCH=bench/home
. bench/lib.sh

# Several sizes: one run of this script per size, then the table.
if [ "$(echo "${PAGES:-20}" | wc -w)" -gt 1 ]; then
  summaries=$(mktemp /tmp/site-bench-home-sizes.XXXXXX)
  trap 'rm -f "$summaries"' EXIT
  for n in $PAGES; do
    PAGES=$n SUMMARY=$summaries "$0"
    echo
  done
  # Lines: pages bytes site base nginx cpu base_cpu ("-": no SITE_BASE);
  # CPU in ms per request.
  awk '
    { n[NR] = $1; b[NR] = $2; s[NR] = $3; o[NR] = $4; x[NR] = $5; c[NR] = $6; oc[NR] = $7 }
    function col(v) { return base ? sprintf(" %10s", v) : "" }
    function marginal(cpu, i) {
      return i > 1 ? sprintf("%.1f", (cpu[i] - cpu[i - 1]) / (n[i] - n[i - 1]) * 1000) : "-"
    }
    END {
      base = o[1] != "-"
      printf "%6s %9s %10s%s %10s %7s %10s%s %10s%s %10s%s\n", "pages", "bytes", "site req/s", col("base req/s"),
        "nginx", "ratio", "site ms", col("base ms"), "us/folder", col("base"), "marginal", col("base")
      for (i = 1; i <= NR; i++) {
        printf "%6d %9d %10.1f%s %10.1f %6.1f%% %10.3f%s %10.1f%s %10s%s\n", n[i], b[i], s[i], col(o[i]), x[i],
          s[i] / x[i] * 100, c[i], col(oc[i]), c[i] / n[i] * 1000, col(base ? sprintf("%.1f", oc[i] / n[i] * 1000) : ""),
          marginal(c, i), col(base ? marginal(oc, i) : "")
      }
      print "(ms: site CPU per request; us/folder: that per page folder; marginal: us of CPU per folder added since the size above)"
    }' "$summaries"
  exit 0
fi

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
PAGES=${PAGES:-20}
KEEP=${KEEP:-0}  # 1: keep the work folder and logs
PERF=${PERF:-0}  # 1: record a perf profile of the site during its load run (implies KEEP)
if [ "$PERF" = 1 ]; then KEEP=1; fi
CALLGRIND=${CALLGRIND:-0}
# valgrind starts the site slowly.
if [ "$CALLGRIND" = 1 ]; then AWAIT_TRIES=1200; fi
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
SITE_BASE=${SITE_BASE:-}
if [ -n "$SITE_BASE" ]; then
  if [ ! -x "$SITE_BASE" ]; then
    echo "bench/home: $SITE_BASE is not built" >&2
    exit 1
  fi
  SITE_BASE=$(realpath "$SITE_BASE")
fi
NGINX_LOG=${NGINX_LOG:-1} # 0: nginx without an access log

work=$(mktemp -d /tmp/site-bench-home.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "bench/home: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT


# Polls `cmd...` until it succeeds, for at most 20 s (120 s under callgrind).

# --- cache store -----------------------------------------------------------
start_redis

# --- content store ---------------------------------------------------------
prepare_dav
mkdir -p "$dav_root/.git" "$dav_root/_drafts"
filler=$(printf 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. %.0s' $(seq 40))
for i in $(seq -w 1 "$PAGES"); do
  d="$dav_root/page$i"
  mkdir -p "$d"
  printf 'Intro line\n\n# Seite %s\n\n%s\n' "$i" "$filler" >"$d/index.de.md"
  printf '# Page %s\n\n%s\n' "$i" "$filler" >"$d/index.md"
  head -c 2048 /dev/urandom >"$d/cover.jpg"
done
start_lighttpd

# --- the site --------------------------------------------------------------
wrap=()
if [ "$CALLGRIND" = 1 ]; then
  command -v valgrind >/dev/null || {
    echo "bench/home: valgrind is missing" >&2
    exit 1
  }
  wrap=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out")
fi
# Starts the site binary $1 on a free port, its output (the log) appended
# to the file $2, and warms the cache; sets started_pid and started_url.
# (Appended, so that the file can be emptied between runs: at Debug level a
# home request of 2,000 pages writes about half a megabyte of records.)
start_site() {
  local bin=$1 log=$2 port
  port=$(free_port)
  PORT=$port TEST_PW=$dav_pw VALKEY_ADDR=127.0.0.1:$redis_port VALKEY_PASSWORD=$redis_pw \
    WEBDAV_URL="http://127.0.0.1:$dav_port/$dav_prefix" WEBDAV_USER=test \
    taskset -c "$CORES" "${wrap[@]}" "$bin" >>"$log" 2>&1 &
  started_pid=$!
  pids+=($started_pid)
  started_url="http://127.0.0.1:$port/de/"
  await "$bin" curl -sf -o /dev/null "$started_url"
  for _ in 1 2 3; do curl -sf -o /dev/null "$started_url"; done
}
site_log="$work/site.log"
start_site "$SITE" "$site_log"
site_pid=$started_pid
home=$started_url

# Check what the home page shows.
mkdir -p "$work/www/de"
curl -sf -H 'Accept-Encoding: identity' -o "$work/www/de/index.html" "$home"
tiles=$(grep -o 'preload="mouseover"' "$work/www/de/index.html" | wc -l)
if [ "$tiles" -ne "$PAGES" ]; then
  echo "bench/home: /de/ shows $tiles tiles, want $PAGES" >&2
  exit 1
fi
bytes=$(wc -c <"$work/www/de/index.html")
chmod -R a+rX "$work/www"

site_base_log="$work/site-base.log"
base_pid=
if [ -n "$SITE_BASE" ] && [ "$CALLGRIND" != 1 ]; then
  start_site "$SITE_BASE" "$site_base_log"
  base_pid=$started_pid
  base_home=$started_url
  cmp -s <(curl -sf -H 'Accept-Encoding: identity' "$base_home") "$work/www/de/index.html" || {
    echo "bench/home: $SITE_BASE does not answer the same bytes" >&2
    exit 1
  }
fi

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
  $(if [ "$NGINX_LOG" = 1 ]; then echo "access_log $work/nginx/access.log;"; else echo "access_log off;"; fi)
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
taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$home" >/dev/null   # warm-up
taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$static" >/dev/null # warm-up
if [ -n "$base_pid" ]; then
  taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$base_home" >/dev/null # warm-up
fi
# The warm-up wrote hundreds of MB of log: emptied now, and the files
# settled, so that freeing them does not fall into the first run.
: >"$site_log"
if [ -n "$base_pid" ]; then : >"$site_base_log"; fi
sync
sleep 1
# Rounds of one run each, the servers in turn (the site first in odd
# rounds, last in even ones), so that a slower stretch of the machine
# weighs on all of them; the medians are compared.
site_ticks=0
site_switches=0
site_store_ticks=0
site_requests=0
base_ticks=0
base_requests=0
site_log_bytes=0
base_log_bytes=0
site_runs=()
base_runs=()
nginx_runs=()
round_ratios=()
# Loads the site with pid $2 at $3 in round $1, its log in $5; adds the
# run to the arrays and counters named by $4 (site or base) and empties
# the log file.
run_one_site() {
  local r=$1 pid=$2 url=$3 which=$4 log=$5 before after n rate written store_before store_after sw_before sw_after
  : >"$log"
  sw_before=$(ctx_switches "$pid")
  before=$(cpu_ticks "$pid")
  store_before=$(cpu_ticks "$redis_pid")
  rate=$(run_wrk "$url" "$work/wrk-$which-$r.txt")
  after=$(cpu_ticks "$pid")
  sw_after=$(ctx_switches "$pid")
  store_after=$(cpu_ticks "$redis_pid")
  n=$(awk '/requests in/ {print $1}' "$work/wrk-$which-$r.txt")
  written=$(stat -c %s "$log")
  # Emptied (unless kept) and settled before the next run, so that freeing
  # a GB of log does not fall into another server's run or the next one.
  if [ "$KEEP" != 1 ]; then : >"$log"; fi
  sync
  sleep 1
  if [ "$which" = site ]; then
    site_runs+=("$rate")
    site_ticks=$((site_ticks + after - before))
    site_switches=$((site_switches + sw_after - sw_before))
    site_requests=$((site_requests + n))
    site_log_bytes=$((site_log_bytes + written))
    site_store_ticks=$((site_store_ticks + store_after - store_before))
  else
    base_runs+=("$rate")
    base_ticks=$((base_ticks + after - before))
    base_requests=$((base_requests + n))
    base_log_bytes=$((base_log_bytes + written))
  fi
}
run_site() {
  local r=$1
  if [ "$PERF" = 1 ] && [ "$r" = 1 ]; then
    perf record --call-graph dwarf,16384 -F 499 -o "$work/perf.data" -p "$site_pid" -- sleep 5 >/dev/null 2>&1 &
    perf_pid=$!
  fi
  run_one_site "$r" "$site_pid" "$home" site "$site_log"
  if [ "$PERF" = 1 ] && [ "$r" = 1 ]; then
    wait "$perf_pid" || true
    perf report -i "$work/perf.data" --no-children --percent-limit 1 --stdio >"$work/perf.txt" 2>/dev/null || true
  fi
}
run_base() {
  if [ -n "$base_pid" ]; then run_one_site "$1" "$base_pid" "$base_home" base "$site_base_log"; fi
}
run_nginx() {
  nginx_runs+=("$(run_wrk "$static" "$work/wrk-nginx-$1.txt")")
}
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then
    run_site "$r"
    run_base "$r"
    run_nginx "$r"
  else
    run_nginx "$r"
    run_base "$r"
    run_site "$r"
  fi
  round_ratios+=("$(awk -v a="${site_runs[-1]}" -v b="${nginx_runs[-1]}" 'BEGIN {printf "%.1f", a / b * 100}')")
done
ms_per_req() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {if (n > 0) printf "%.3f", t / hz * 1000 / n; else print "?"}'
}
p99s() { for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-$1-$r.txt"; done | paste -sd' '; }
ours=$(printf '%s\n' "${site_runs[@]}" | median)
theirs=$(printf '%s\n' "${nginx_runs[@]}" | median)
cpu_per_req=$(ms_per_req "$site_ticks" "$site_requests")
cpu_per_folder=$(awk -v c="$cpu_per_req" -v n="$PAGES" 'BEGIN {printf "%.1f", c * 1000 / n}')
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.1f", a / b * 100}')

cat <<EOF
GET /de/ with $PAGES pages ($bytes bytes), wrk $CONNECTIONS connections, $ROUNDS rounds of $DURATION, server cores $CORES
  build/site  $ours req/s, median of ${site_runs[*]}   (p99 $(p99s site); $cpu_per_req ms CPU per request, $cpu_per_folder us per page folder; cache store $(ms_per_req "$site_store_ticks" "$site_requests") ms; $(awk -v s="$site_switches" -v n="$site_requests" 'BEGIN {if (n > 0) printf "%.2f", s / n; else print "?"}') context switches per request)
EOF
base_ours=-
base_cpu=-
if [ -n "$base_pid" ]; then
  base_ours=$(printf '%s\n' "${base_runs[@]}" | median)
  base_cpu=$(ms_per_req "$base_ticks" "$base_requests")
  echo "  base site   $base_ours req/s, median of ${base_runs[*]}   (p99 $(p99s base); $base_cpu ms CPU per request; $SITE_BASE)"
fi
cat <<EOF
  nginx       $theirs req/s, median of ${nginx_runs[*]}   (p99 $(p99s nginx); access log $([ "$NGINX_LOG" = 1 ] && echo "to a file" || echo off))
  ratio       $ratio %  (rounds: ${round_ratios[*]}; goal: at least 25 %)
site log: $(awk -v b="$site_log_bytes" -v n="$site_requests" 'BEGIN {if (n > 0) printf "%.0f", b / n; else print "?"}') bytes written to a file per request
one request at a time: ${lat} ms on average
cache-store commands per home request: $(awk -v t="$total" -v n="$n_req" 'BEGIN {printf "%.1f", t / n}') ($per_cmd)
one request under MONITOR: $mon_cmds commands over $mon_conns connections, at most $mon_depth on one connection, ${mon_span} ms from first to last
EOF
if [ -n "${SUMMARY:-}" ]; then
  echo "$PAGES $bytes $ours $base_ours $theirs $cpu_per_req $base_cpu" >>"$SUMMARY"
fi
