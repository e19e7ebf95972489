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
