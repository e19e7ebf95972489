#!/usr/bin/env bash
# Load test of the image endpoint.
#
# Starts redis-server, lighttpd (mod_webdav, Digest login) over a few
# pictures and page folders, and build/site on free loopback ports, then:
#  1. warm hits: GET /de/images/<uid>?w=800 of a 4000 x 3000 photo of about
#     4 MB and of a 6 KB cover, with wrk (64 connections), against nginx
#     serving the same rendition bytes as a file; ROUNDS rounds that run
#     the two in turn; medians, ratios, site CPU and cache-store commands
#     per hit;
#  2. a cold burst: 64 concurrent distinct renditions (?w=800+i) of a
#     6000 x 4000 JPEG after one single cold rendition; answers by status,
#     the first rendition's time against the single one's, peak RSS and how
#     long until RSS is back under 40 MB;
#  3. enlargements: 48 concurrent ?w=-1&h=7000+i of a 4000 x 3000 picture
#     while a normal visitor asks for /de/ every 100 ms; peak RSS and the
#     visitor's p99.
# The site and nginx run under taskset on the same two cores (CORES), the
# site's log goes to a file; wrk, the stores and the burst driver run on
# other cores.
#
#   bench/images/run.sh                  # build/site, 10 s per run
#   DURATION=30s ROUNDS=5 bench/images/run.sh
#   SITE=build-mine/site bench/images/run.sh
#   KEEP=1 bench/images/run.sh           # keep the work folder and logs
#   PHASES=burst bench/images/run.sh     # some of warm, burst, enlarge
#   SITE_MALLOC_CONF=background_thread:false bench/images/run.sh
#                                        # the site's jemalloc options over
#                                        # its built-in ones (MALLOC_CONF)
#
# Needs: redis-server, redis-cli, lighttpd (mod_webdav), nginx, wrk, curl,
# vips (libvips-tools), taskset, python3 (scripts/deps installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."
BENCH=bench/images
. bench/lib.sh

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
  echo "bench/images: needs at least 4 cores" >&2
  exit 1
fi
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=64
KEEP=${KEEP:-0}
PHASES=${PHASES:-warm,burst,enlarge}

for tool in redis-server redis-cli lighttpd nginx wrk curl vips taskset python3; do
  command -v "$tool" >/dev/null || {
    echo "bench/images: $tool is missing (run scripts/deps)" >&2
    exit 1
  }
done
if [ ! -x "$SITE" ]; then
  echo "bench/images: $SITE is not built (cmake --build build)" >&2
  exit 1
fi
SITE=$(realpath "$SITE")
here=$(realpath bench/images)

work=$(mktemp -d /tmp/site-bench-images.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "bench/images: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The image identifier of a content-store path: raw DEFLATE, URL-safe
# base64 without padding.
uid() {
  python3 -c 'import base64, sys, zlib
c = zlib.compressobj(9, zlib.DEFLATED, -15)
d = c.compress(sys.argv[1].encode()) + c.flush()
print(base64.urlsafe_b64encode(d).decode().rstrip("="))' "$1"
}

# --- pictures --------------------------------------------------------------
# Noise in three bands: every block costs the decoder its full work.
picture() {  # width height quality out
  local v="$work/pic"
  mkdir -p "$v"
  vips gaussnoise "$v/r.v" "$1" "$2" --sigma 18 --mean 120
  vips gaussnoise "$v/g.v" "$1" "$2" --sigma 18 --mean 100
  vips gaussnoise "$v/b.v" "$1" "$2" --sigma 18 --mean 90
  vips bandjoin "$v/r.v $v/g.v $v/b.v" "$v/rgb.v"
  vips cast "$v/rgb.v" "$v/rgb8.v" uchar
  vips copy "$v/rgb8.v" "$v/srgb.v" --interpretation srgb
  vips jpegsave "$v/srgb.v" "$4" --Q "$3" --strip
  rm -f "$v"/*.v
}

# --- cache store -----------------------------------------------------------
start_redis

# --- content store ---------------------------------------------------------
prepare_dav
mkdir -p "$dav_root/pics"
picture 4000 3000 88 "$dav_root/pics/photo.jpg"
picture 6000 4000 60 "$dav_root/pics/big.jpg"
picture 4000 3000 60 "$dav_root/pics/cover4000.jpg"
picture 200 150 40 "$dav_root/pics/cover.jpg"
printf '# Bilder\n' >"$dav_root/pics/index.md"
printf '# Bilder\n' >"$dav_root/pics/index.de.md"
filler=$(printf 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. %.0s' $(seq 40))
for i in $(seq -w 1 5); do
  d="$dav_root/page$i"
  mkdir -p "$d"
  printf 'Intro line\n\n# Seite %s\n\n%s\n' "$i" "$filler" >"$d/index.de.md"
  printf '# Page %s\n\n%s\n' "$i" "$filler" >"$d/index.md"
  cp "$dav_root/pics/cover.jpg" "$d/cover.jpg"
done
start_lighttpd

# --- the site --------------------------------------------------------------
site_port=$(free_port)
site_env=()
if [ -n "${SITE_MALLOC_CONF:-}" ]; then site_env=(MALLOC_CONF="$SITE_MALLOC_CONF"); fi
env "${site_env[@]}" PORT=$site_port TEST_PW=$dav_pw VALKEY_ADDR=127.0.0.1:$redis_port VALKEY_PASSWORD=$redis_pw \
  WEBDAV_URL="http://127.0.0.1:$dav_port/$dav_prefix" WEBDAV_USER=test \
  taskset -c "$CORES" "$SITE" >"$work/site.log" 2>&1 &
site_pid=$!
pids+=($site_pid)
base="http://127.0.0.1:$site_port"
await build/site curl -sf -o /dev/null "$base/de/"
rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$site_pid/status"; }
echo "bench/images: site up, RSS $(rss) MB, cores $CORES" >&2


# --- 1. warm hits ----------------------------------------------------------
warm() {  # name path
  local name=$1 path=$2 url static r before after n ticks=0 reqs=0
  url="$base/de/images/$(uid "$path")?w=800"
  mkdir -p "$work/www/r"
  curl -sf -o /dev/null "$url"                   # cold: computed and stored
  curl -sf -o "$work/www/r/$name.jpg" "$url"     # warm
  chmod -R a+rX "$work/www"
  static="http://127.0.0.1:$nginx_port/r/$name.jpg"
  cmp -s <(curl -sf "$static") "$work/www/r/$name.jpg" || {
    echo "bench/images: nginx does not serve the same bytes" >&2
    exit 1
  }
  rcli config resetstat >/dev/null
  for _ in $(seq 50); do curl -sf -o /dev/null "$url"; done
  local cmds
  cmds=$(rcli info commandstats | tr -d '\r' | grep '^cmdstat_' |
    grep -v -e '^cmdstat_config' -e '^cmdstat_info' -e '^cmdstat_auth' |
    sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\),.*/\1 \2/p' |
    awk '{printf "%s%s %.1f", sep, $1, $2 / 50; sep = ", "}')
  taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$url" >/dev/null
  taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d2s "$static" >/dev/null
  local site_runs=() nginx_runs=()
  run_one() { run_wrk "$2" "$work/wrk-$name-$1-$3.txt"; }  # which url round
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) = 1 ]; then
      before=$(cpu_ticks "$site_pid")
      site_runs+=("$(run_one site "$url" "$r")")
      after=$(cpu_ticks "$site_pid")
      nginx_runs+=("$(run_one nginx "$static" "$r")")
    else
      nginx_runs+=("$(run_one nginx "$static" "$r")")
      before=$(cpu_ticks "$site_pid")
      site_runs+=("$(run_one site "$url" "$r")")
      after=$(cpu_ticks "$site_pid")
    fi
    n=$(awk '/requests in/ {print $1}' "$work/wrk-$name-site-$r.txt")
    ticks=$((ticks + after - before))
    reqs=$((reqs + n))
  done
  local ours theirs
  ours=$(printf '%s\n' "${site_runs[@]}" | median)
  theirs=$(printf '%s\n' "${nginx_runs[@]}" | median)
  cat <<EOF
warm hit, $name ($(stat -c %s "$dav_root$path") B source, $(stat -c %s "$work/www/r/$name.jpg") B rendition), wrk $CONNECTIONS connections, $ROUNDS rounds of $DURATION
  build/site  $ours req/s (runs ${site_runs[*]}; p99 $(for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-$name-site-$r.txt"; done | paste -sd' '); $(awk -v t="$ticks" -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t / hz * 1000 / n}') ms CPU per hit)
  nginx       $theirs req/s (runs ${nginx_runs[*]}; p99 $(for r in $(seq "$ROUNDS"); do awk '$1 == "99%" {print $2}' "$work/wrk-$name-nginx-$r.txt"; done | paste -sd' '))
  ratio       $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.3f", a / b}')  (goal: at least 0.5)
  cache-store commands per hit: $cmds
EOF
}

if [[ $PHASES == *warm* ]]; then
  nginx_port=$(free_port)
  mkdir -p "$work/nginx" "$work/www"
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
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
  taskset -c "$CORES" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=($nginx_pid)
  await nginx curl -s -o /dev/null "http://127.0.0.1:$nginx_port/"
  warm photo /pics/photo.jpg
  warm cover /pics/cover.jpg
  kill "$nginx_pid" 2>/dev/null || true
fi

# --- 2. cold burst ---------------------------------------------------------
burst_line() {  # label args...
  local label=$1
  shift
  taskset -c "$LOAD_CORES" python3 "$here/burst.py" "$site_pid" "$@"
}
if [[ $PHASES == *burst* ]]; then
  big=$(uid /pics/big.jpg)
  curl -sf -o /dev/null "$base/de/images/$big?w=1"  # the source's copy is cached
  # Measured as the burst is: after the memory of earlier work went back.
  sleep 16
  # Timed by the same driver as the burst.
  single=$(burst_line single "$base/de/images/$big?w=799" --after 0 |
    sed -n 's/.*first_ok_ms=\([0-9-]*\).*/\1/p')
  sleep 16  # memory of the single renditions goes back first
  rss_before=$(rss)
  urls=()
  for i in $(seq 0 63); do urls+=("$base/de/images/$big?w=$((800 + i))"); done
  out=$(burst_line burst "${urls[@]}")
  cat <<EOF
cold burst: 64 concurrent renditions of a 6000 x 4000 JPEG ($(stat -c %s "$dav_root/pics/big.jpg") B), cores $CORES
  one cold rendition alone: $single ms; RSS before the burst $rss_before MB
  $out
  goals: peak_rss_mb <= 256, under 40 MB within 15 s, first_ok_ms <= $((2 * single))
EOF
fi

# --- 3. enlargements -------------------------------------------------------
if [[ $PHASES == *enlarge* ]]; then
  cover=$(uid /pics/cover4000.jpg)
  curl -sf -o /dev/null "$base/de/images/$cover?w=1"
  sleep 1
  urls=()
  for i in $(seq 0 47); do urls+=("$base/de/images/$cover?w=-1&h=$((7000 + i))"); done
  out=$(burst_line enlarge "${urls[@]}" --normal "$base/de/" --under-mb 40)
  cat <<EOF
enlargements: 48 concurrent ?w=-1&h=7000+i of a 4000 x 3000 JPEG, a visitor asking for /de/ every 100 ms, cores $CORES
  $out
  goals: peak_rss_mb <= 512, normal_p99_ms <= 1000
EOF
fi
echo "site log: $(wc -l <"$work/site.log") lines; RSS at the end $(rss) MB" >&2
