#!/usr/bin/env bash
# Idle cost: the CPU that vorqi's threads use while its UDP streams receive nothing, as a share of
# one core per stream, over a fixed wall time.
#   bench/idle_cpu.sh [streams] [seconds]     (defaults 2 and 4)
# With VORQI_BASELINE set to another vorqi binary, that one is measured in the same run for an A/B.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-2}
seconds=${2:-4}
build=${VORQI_BUILD_DIR:-build}
source scripts/lib.sh
build_targets -- vorqi

start_scratch

# measure BINARY: prints the share of a core per idle stream, in percent.
measure() {
  local ports pid before after
  ports=$(free_port)
  for _ in $(seq 2 "$streams"); do ports+=",$(free_port)"; done
  "$1" -b 8 "127.0.0.1:$ports" >"$work/vorqi.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  # Runs in a subshell, whose own list of processes the exit trap does not see.
  if ! wait_for "$work/vorqi.log" "Started DataDrain $(( streams - 1 ))" 30; then
    kill "$pid"
    return 1
  fi
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  sleep "$seconds"
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  kill -INT "$pid"
  wait "$pid" || true
  awk -v t=$(( after - before )) -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v n="$streams" \
    'BEGIN { printf "%.2f", 100 * t / hz / s / n }'
}

echo "idle UDP streams: $streams, wall time $seconds s each"
if [ -n "${VORQI_BASELINE:-}" ]; then
  printf '  baseline %-40s %6s %% of a core per stream\n' "$VORQI_BASELINE" "$(measure "$VORQI_BASELINE")"
fi
printf '  vorqi    %-40s %6s %% of a core per stream (target <= 2 %%)\n' "$bin/vorqi" "$(measure "$bin/vorqi")"
