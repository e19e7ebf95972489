#!/bin/sh
# run-fuzzer.sh BINARY WORKDIR [SEED_CORPUS]: runs a libFuzzer target briefly.
set -e
bin=$1 work=$2 seeds=$3
mkdir -p "$work"
if [ -n "$seeds" ] && [ -d "$seeds" ]; then
  exec "$bin" -max_total_time="${FUZZ_SECONDS:-8}" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work" "$seeds"
fi
exec "$bin" -max_total_time="${FUZZ_SECONDS:-8}" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work"
