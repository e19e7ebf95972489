# Helpers shared by the load benchmarks; sourced by bench/*/run.sh after
# they cd to the repository root. BENCH names the benchmark in messages
# ("bench/home"); AWAIT_TRIES (200) is how many 0.1 s polls await makes.

# A TCP port of 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# await WHAT CMD...: runs CMD every 0.1 s until it succeeds, at most
# AWAIT_TRIES times; then says WHAT did not come up and fails.
await() {
  local what=$1
  shift
  for _ in $(seq "${AWAIT_TRIES:-200}"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$BENCH: $what did not come up" >&2
  return 1
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# User plus system CPU of process PID, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Context switches (voluntary and not) of the live threads of process $1.
ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

# run_wrk URL OUT: wrk (4 threads, CONNECTIONS, DURATION, on LOAD_CORES)
# against URL, its report in OUT; prints the requests per second, and ends
# the benchmark when any answer was not 2xx.
run_wrk() {
  local url=$1 out=$2
  taskset -c "$LOAD_CORES" wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --latency "$url" >"$out"
  if grep -q 'Non-2xx' "$out"; then
    echo "$BENCH: errors while loading $url:" >&2
    grep 'Non-2xx\|Socket errors' "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$out"
}

# A random password for a store of one run.
bench_password() { echo "bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"; }

# start_redis: redis-server on a free port of 127.0.0.1 under taskset
# STORE_CORES, with a password, no persistence, its files in $work/redis;
# sets redis_port, redis_pw and redis_pid, adds the pid to pids, defines
# rcli (redis-cli against it) and waits until it answers.
start_redis() {
  redis_port=$(free_port)
  redis_pw=$(bench_password)
  mkdir -p "$work/redis"
  taskset -c "$STORE_CORES" redis-server --port "$redis_port" --bind 127.0.0.1 \
    --requirepass "$redis_pw" --save "" --appendonly no --dir "$work/redis" \
    >"$work/redis/out.log" 2>&1 &
  redis_pid=$!
  pids+=($redis_pid)
  rcli() { redis-cli -p "$redis_port" --no-auth-warning -a "$redis_pw" "$@"; }
  await redis-server rcli ping
}

# prepare_dav: the content store's folders and login, before its content
# is written: sets dav_port, dav_prefix, dav_root (where the page folders
# go) and dav_pw, and writes the user file in $work/dav/run.
prepare_dav() {
  dav_port=$(free_port)
  dav_prefix=remote.php/dav/files/test/website
  dav_root="$work/dav/docs/$dav_prefix"
  mkdir -p "$work/dav/run" "$dav_root"
  dav_pw=$(bench_password)
  (umask 077 && echo "test:$dav_pw" >"$work/dav/run/users")
}

# start_lighttpd: lighttpd with scripts/lighttpd-webdav.conf (mod_webdav,
# read-only, Digest login) over $work/dav/docs on dav_port under taskset
# STORE_CORES, after prepare_dav and the content; sets dav_pid, adds it to
# pids and waits until a PROPFIND with the login answers.
start_lighttpd() {
  DAV_ROOT="$work/dav/docs" DAV_PORT=$dav_port DAV_RUN="$work/dav/run" DAV_AUTH=digest \
    taskset -c "$STORE_CORES" lighttpd -D -f "$PWD/scripts/lighttpd-webdav.conf" \
    </dev/null >"$work/dav/run/out.log" 2>&1 &
  dav_pid=$!
  pids+=($dav_pid)
  await lighttpd curl -sf --digest -u "test:$dav_pw" -X PROPFIND -H 'Depth: 0' \
    "http://127.0.0.1:$dav_port/$dav_prefix/"
}
