#!/usr/bin/env bash
# Load test of the markdown page view.
#
# Starts redis-server, lighttpd (mod_webdav, Digest login) over one page
# folder (a 20 KB markdown text in English and German with five pictures
# beside it, JPEGs of 1600x1000 made by ImageMagick) and the site with
# PAGE_CONTENT=markdown on free loopback ports, warms the cache (the
# pictures' sizes included), then measures GET /de/harbour with wrk (64
# connections) against the site and against nginx serving the same rendered
# bytes as a static file. The site and nginx run on the same two cores
# (CORES; the site is started under taskset and sizes itself from it), wrk
# and the stores on others, in ROUNDS rounds (default 4) that alternate the
# order of the two. The site's log goes to a file, as does nginx's access
# log. Prints both medians and their ratio.
#
#   bench/page/run.sh                 # build/site, 10 s per run
#   CORES=4,5 DURATION=20s ROUNDS=6 bench/page/run.sh
#   SITE=build-mine/site bench/page/run.sh
#   KEEP=1 bench/page/run.sh          # keep the work folder and logs
#   VALKEY_CLIENT_CACHE=64 bench/page/run.sh   # the site keeps local copies
#                                     # of cache-store values (any setting
#                                     # of the site's environment passes)
#
# Needs: redis-server, redis-cli, lighttpd (mod_webdav), nginx, wrk, curl,
# convert, taskset, python3 (scripts/deps installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."
BENCH=bench/page
. bench/lib.sh

SITE=${SITE:-build/site}
ncpu=$(nproc)
if [ "$ncpu" -ge 14 ]; then
  CORES=${CORES:-0,1}
  LOAD_CORES=${LOAD_CORES:-6-9}
  STORE_CORES=${STORE_CORES:-10-13}
elif [ "$ncpu" -ge 4 ]; then
  CORES=${CORES:-0,1}
  LOAD_CORES=${LOAD_CORES:-2-$((ncpu - 1))}
  STORE_CORES=${STORE_CORES:-2-$((ncpu - 1))}
else
  echo "bench/page: needs at least 4 cores" >&2
  exit 1
fi
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-4}
CONNECTIONS=64
KEEP=${KEEP:-0}

for tool in redis-server redis-cli lighttpd nginx wrk curl convert taskset python3; do
  command -v "$tool" >/dev/null || {
    echo "bench/page: $tool is missing (run scripts/deps)" >&2
    exit 1
  }
done
if [ ! -x "$SITE" ]; then
  echo "bench/page: $SITE is not built (cmake --build build)" >&2
  exit 1
fi
SITE=$(realpath "$SITE")

work=$(mktemp -d /tmp/site-bench-page.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "bench/page: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT



# --- cache store -----------------------------------------------------------
start_redis

# --- content store: one page of 20 KB markdown with five pictures ----------
prepare_dav
page="$dav_root/harbour"
mkdir -p "$page"
makers=()
for i in 1 2 3 4 5; do
  convert -seed "$i" -size 160x100 plasma:fractal -resize '1600x1000!' -quality 80 -strip "$page/p$i.jpg" &
  makers+=($!)
done
for m in "${makers[@]}"; do wait "$m"; done
python3 - "$page" <<'PY'
import sys
page = sys.argv[1]
para = ("The harbour wakes before the town: *nets* are hauled, **engines** cough, "
        "and gulls argue over the ~~first~~ catch. A [chart of the bay](https://example.org/bay) "
        "hangs in the office, beside a list of tides and a `logbook` that nobody reads. ")
def text(title, lang):
    out = [f"# {title}\n"]
    n = 0
    while len("".join(out)) < 20000:
        n += 1
        out.append(f"\n## Section {n}\n\n" + para * 3 + "\n")
        if n % 3 == 0 and n // 3 <= 5:
            out.append(f"\n![Picture {n // 3} of the harbour ({lang})](p{n // 3}.jpg)\n")
        if n % 4 == 0:
            out.append("\n- ropes\n- buoys\n- a *bell*\n\n| boat | crew |\n|:--|--:|\n| Gull | 3 |\n| Tern | 5 |\n")
    return "".join(out)
for name, title, lang in (("index.md", "The Harbour", "en"), ("index.de.md", "Der Hafen", "de")):
    t = text(title, lang)
    assert t.count("](p") == 5, t.count("](p")
    open(f"{page}/{name}", "w").write(t)
PY
md_bytes=$(wc -c <"$page/index.de.md")
start_lighttpd

# --- the site --------------------------------------------------------------
site_port=$(free_port)
site_log="$work/site.log"
PORT=$site_port TEST_PW=$dav_pw VALKEY_ADDR=127.0.0.1:$redis_port VALKEY_PASSWORD=$redis_pw \
  WEBDAV_URL="http://127.0.0.1:$dav_port/$dav_prefix" WEBDAV_USER=test PAGE_CONTENT=markdown \
  taskset -c "$CORES" "$SITE" >"$site_log" 2>&1 &
site_pid=$!
pids+=($site_pid)
url="http://127.0.0.1:$site_port/de/harbour"
await build/site curl -sf -o /dev/null "$url"

for _ in 1 2 3; do curl -sf -o /dev/null "$url"; done
mkdir -p "$work/www/de"
curl -sf -H 'Accept-Encoding: identity' -o "$work/www/de/harbour.html" "$url"
pictures=$(grep -o '<img src="/images/[^"]*" srcset="[^"]*" alt="[^"]*" width="1600" height="1000"' \
  "$work/www/de/harbour.html" | wc -l)
if [ "$pictures" -ne 5 ]; then
  echo "bench/page: /de/harbour shows $pictures sized pictures in its text, want 5" >&2
  exit 1
fi
bytes=$(wc -c <"$work/www/de/harbour.html")
chmod -R a+rX "$work/www"

# --- nginx with the same bytes ---------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type text/html;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /de/harbour { try_files /de/harbour.html =404; }
  }
}
CONF
taskset -c "$CORES" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
static="http://127.0.0.1:$nginx_port/de/harbour"
await nginx curl -sf -o /dev/null "$static"
cmp -s <(curl -sf "$static") "$work/www/de/harbour.html" || {
  echo "bench/page: nginx does not serve the same bytes" >&2
  exit 1
}

# --- load ------------------------------------------------------------------
taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$url" >/dev/null     # warm-up
taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$static" >/dev/null  # warm-up
site_runs=()
nginx_runs=()
round_ratios=()
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then
    site_runs+=("$(run_wrk "$url" "$work/wrk-site-$r.txt")")
    nginx_runs+=("$(run_wrk "$static" "$work/wrk-nginx-$r.txt")")
  else
    nginx_runs+=("$(run_wrk "$static" "$work/wrk-nginx-$r.txt")")
    site_runs+=("$(run_wrk "$url" "$work/wrk-site-$r.txt")")
  fi
  round_ratios+=("$(awk -v a="${site_runs[-1]}" -v b="${nginx_runs[-1]}" 'BEGIN {printf "%.1f", a / b * 100}')")
done
ours=$(printf '%s\n' "${site_runs[@]}" | median)
theirs=$(printf '%s\n' "${nginx_runs[@]}" | median)
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.1f", a / b * 100}')
p99_ours=$(for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-site-$r.txt"; done | paste -sd' ')
p99_theirs=$(for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-nginx-$r.txt"; done | paste -sd' ')
lat=$(for _ in $(seq 20); do curl -sf -o /dev/null -w '%{time_total}\n' "$url"; done |
  awk '{s+=$1} END {printf "%.2f", s / NR * 1000}')
log_lines=$(wc -l <"$site_log")

cat <<REPORT
GET /de/harbour: $md_bytes bytes of markdown, 5 pictures, $bytes bytes of markup; wrk $CONNECTIONS connections, $ROUNDS rounds of $DURATION, server cores $CORES, load cores $LOAD_CORES
  site   $ours req/s, median of ${site_runs[*]}   (p99 $p99_ours)
  nginx  $theirs req/s, median of ${nginx_runs[*]}   (p99 $p99_theirs)
  ratio  $ratio %  (rounds: ${round_ratios[*]}; goal: at least 50 %)
one request at a time: ${lat} ms on average; site log: $log_lines lines
REPORT
