#!/usr/bin/env bash
# A normal visitor's page under hostile clients and failing stores.
#
# Starts redis-server, lighttpd (mod_webdav, Digest login) over the demo
# content plus one page with a large picture, and the Release site, all on
# free loopback ports; warms the cache (the home page and the picture's
# full-size rendition), then runs one phase per attack. In every phase a
# prober asks for /de/ every 100 ms (a connection per request, 10 s
# time-out); each phase prints the prober's requests, failures, p50, p99
# and max latency and the site's peak RSS:
#
#   baseline      nothing else
#   slow-readers  600 sockets with a 4 KiB receive buffer ask for the large
#                 rendition and never read
#   redis-stopped redis-server stalled with SIGSTOP (SIGCONT after)
#   redis-killed  redis-server killed (started again after, same port)
#   dav-stopped   lighttpd stalled with SIGSTOP while 600 connections ask
#                 for missing pages (SIGCONT after)
#
# Goal: no failure, p99 at most 1 s (1.5 s while the cache store is
# stalled), RSS under 512 MB.
#
#   bench/attacks/run.sh                     # every phase, 20 s each
#   PHASES="baseline slow-readers" bench/attacks/run.sh
#   SECONDS_PER_PHASE=10 SITE=build-mine/site bench/attacks/run.sh
#   RAMP=20 PHASES=slow-readers bench/attacks/run.sh   # readers over 20 s
#
# The site runs under taskset on SITE_CORES (0,1) and sizes itself from
# them; the stores on STORE_CORES (0,1), the clients on CLIENT_CORES
# (6-14, or what the machine has). The site's log goes to a file in the
# work folder (KEEP=1 keeps it). Only 127.0.0.1 is used; every phase is
# bounded in time; everything started is stopped at the end.
#
# Needs: redis-server, redis-cli, lighttpd (mod_webdav), curl, convert
# (ImageMagick), taskset, python3 (scripts/deps installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."
BENCH=bench/attacks
. bench/lib.sh

SITE=${SITE:-build/site}
ncpu=$(nproc)
SITE_CORES=${SITE_CORES:-0,1}
STORE_CORES=${STORE_CORES:-0,1}
if [ "$ncpu" -ge 15 ]; then
  CLIENT_CORES=${CLIENT_CORES:-6-14}
else
  CLIENT_CORES=${CLIENT_CORES:-2-$((ncpu - 1))}
fi
SECONDS_PER_PHASE=${SECONDS_PER_PHASE:-20}
PHASES=${PHASES:-baseline slow-readers redis-stopped redis-killed dav-stopped}
ATTACKERS=${ATTACKERS:-600}
RAMP=${RAMP:-0}  # seconds over which the slow readers arrive (0: at once)
KEEP=${KEEP:-0}

for tool in redis-server redis-cli lighttpd curl convert taskset python3; do
  command -v "$tool" >/dev/null || {
    echo "bench/attacks: $tool is missing (run scripts/deps)" >&2
    exit 1
  }
done
[ -x "$SITE" ] || {
  echo "bench/attacks: $SITE is not built (cmake --build build)" >&2
  exit 1
}
SITE=$(realpath "$SITE")

work=$(mktemp -d /tmp/site-bench-attacks.XXXXXX)
chmod 755 "$work"
pids=()
redis_pid=
dav_pid=
cleanup() {
  # A stopped process cannot act on SIGTERM: continue it first.
  for pid in "${pids[@]}" $redis_pid $dav_pid; do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" $redis_pid $dav_pid; do wait "$pid" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "bench/attacks: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT



# --- content: the demo pages and one with a large picture ----------------
prepare_dav
echo "bench/attacks: writing the content" >&2
scripts/demo-content "$dav_root" >/dev/null
mkdir -p "$dav_root/large"
printf '# A Large Picture\n\nOne picture of many pixels.\n' >"$dav_root/large/index.md"
printf '# Ein großes Bild\n\nEin Bild aus vielen Pixeln.\n' >"$dav_root/large/index.de.md"
# Noise compresses badly: about 7 MB as a JPEG of quality 100.
python3 -c '
import random, sys
random.seed(5)
w, h = 2600, 1700
sys.stdout.buffer.write(b"P6 %d %d 255\n" % (w, h) + random.randbytes(w * h * 3))
' >"$work/large.ppm"
convert "$work/large.ppm" -quality 100 "$dav_root/large/cover.jpg"
rm -f "$work/large.ppm"

# --- content store ---------------------------------------------------------
start_lighttpd

# --- cache store -----------------------------------------------------------
redis_port=$(free_port)
redis_pw=$(bench_password)
mkdir -p "$work/redis"
(umask 077 && cat >"$work/redis/redis.conf" <<CONF
port $redis_port
bind 127.0.0.1
save ""
appendonly no
dir "$work/redis"
requirepass $redis_pw
CONF
)
# Started again on the same port in the phases that kill it.
start_redis_from_conf() {
  taskset -c "$STORE_CORES" redis-server "$work/redis/redis.conf" \
    </dev/null >>"$work/redis/out.log" 2>&1 &
  redis_pid=$!
  await redis-server redis-cli -p "$redis_port" --no-auth-warning -a "$redis_pw" ping
}
start_redis_from_conf

# --- the site --------------------------------------------------------------
site_port=$(free_port)
site_log="$work/site.log"
PORT=$site_port TEST_PW=$dav_pw VALKEY_ADDR=127.0.0.1:$redis_port VALKEY_PASSWORD=$redis_pw \
  WEBDAV_URL="http://127.0.0.1:$dav_port/$dav_prefix" WEBDAV_USER=test \
  taskset -c "$SITE_CORES" "$SITE" </dev/null >"$site_log" 2>&1 &
site_pid=$!
pids+=($site_pid)
home="http://127.0.0.1:$site_port/de/"
await build/site curl -sf -o /dev/null "$home"
for _ in 1 2 3; do curl -sf -o /dev/null "$home"; done

# The large picture's rendition at full size: the largest answer of the
# pictures the home page shows.
large=
large_size=0
for uid in $(curl -sf "$home" | grep -o '/images/[A-Za-z0-9_=-]*' | sort -u | sed 's|/images/||'); do
  size=$(curl -sf -o /dev/null -w '%{size_download}' \
    "http://127.0.0.1:$site_port/de/images/$uid?q=100" || echo 0)
  if [ "$size" -gt "$large_size" ]; then
    large_size=$size
    large="/de/images/$uid?q=100"
  fi
done
[ -n "$large" ] || {
  echo "bench/attacks: the home page shows no picture" >&2
  exit 1
}
curl -sf -o /dev/null "http://127.0.0.1:$site_port$large"  # a cache hit from now on
echo "bench/attacks: site on 127.0.0.1:$site_port (cores $SITE_CORES), large rendition $large ($large_size bytes)" >&2

phase() { # name mode target
  taskset -c "$CLIENT_CORES" python3 bench/attacks/attack.py --port "$site_port" \
    --pid "$site_pid" --seconds "$SECONDS_PER_PHASE" --mode "$2" --target "$3" \
    --n "$ATTACKERS" --ramp "$RAMP" --name "$1"
  kill -0 "$site_pid" 2>/dev/null || {
    echo "bench/attacks: the site ended during $1; its log: $site_log" >&2
    KEEP=1
    exit 1
  }
  sleep 2  # let the attack's connections go before the next phase
}

for p in $PHASES; do
  case $p in
    baseline) phase baseline none "" ;;
    slow-readers) phase slow-readers slow "$large" ;;
    redis-stopped)
      kill -STOP "$redis_pid"
      phase redis-stopped none "" || true
      kill -CONT "$redis_pid"
      ;;
    redis-killed)
      kill "$redis_pid"
      wait "$redis_pid" 2>/dev/null || true
      phase redis-killed none "" || true
      start_redis_from_conf
      # The new redis-server starts empty: once the site's cache store
      # client has found it again (its breaker probes within 10 s), warm
      # the copies again, so that the next phase starts as the first did.
      for _ in $(seq 1 150); do
        grep -q "cache store back" "$site_log" && break
        sleep 0.1
      done
      for _ in 1 2 3; do curl -sf -o /dev/null "$home" || true; done
      curl -sf -o /dev/null "http://127.0.0.1:$site_port$large" || true
      ;;
    dav-stopped)
      kill -STOP "$dav_pid"
      phase dav-stopped missing /de/missing- || true
      kill -CONT "$dav_pid"
      ;;
    *)
      echo "bench/attacks: unknown phase $p" >&2
      exit 2
      ;;
  esac
done
echo "bench/attacks: site peak RSS over the run $(awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' /proc/$site_pid/status)"
