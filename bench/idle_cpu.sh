#!/usr/bin/env bash
# Idle cost: the CPU that vorqi's threads use while its streams receive nothing, as a share of one
# core per stream, over a fixed wall time:
#   UDP streams, nobody sending;
#   PCIe streams on the emulated card with interrupts (-I), the card writing nothing.
# The PCIe figure counts vorqi's own threads only; the card emulation's threads (emu-*) run in the
# same process and are shown apart. Each line also names the busiest threads.
#   bench/idle_cpu.sh [streams] [seconds]     (defaults 2 and 4)
# With VORQI_BASELINE set to another vorqi binary, that one is measured in the same run for an A/B.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-2}
seconds=${2:-4}
build=${VORQI_BUILD_DIR:-build}
source scripts/lib.sh
build_targets -- vorqi vorqi_emu
emu=$(cd "$build/lib" && pwd)/libvorqi_emu.so

start_scratch

# measure BINARY KIND: prints "<own> <emulation> <threads>": the share of a core per idle stream, in
# percent, of vorqi's own threads and of the card emulation's, and the busiest threads' shares.
measure() {
  local kind=$2 source pid
  if [ "$kind" = udp ]; then
    source=$(free_port)
    for _ in $(seq 2 "$streams"); do source+=",$(free_port)"; done
    "$1" -b 8 "127.0.0.1:$source" >"$work/vorqi.log" 2>&1 &
  else
    source=$(seq -s, 0 $(( streams - 1 )))
    # A card that writes one byte a second holds back its first TLP for minutes: an idle card.
    LD_PRELOAD=$emu VORQI_EMU_DEVICES=$streams VORQI_EMU_DMA_RATE=1 "$1" -I -b 8 "$source" >"$work/vorqi.log" 2>&1 &
  fi
  pid=$!
  pids+=("$pid")
  # Runs in a subshell, whose own list of processes the exit trap does not see.
  if ! wait_for "$work/vorqi.log" "Started DataDrain $(( streams - 1 ))" 30; then
    kill "$pid"
    return 1
  fi
  thread_seconds "$pid" >"$work/before"
  sleep "$seconds"
  thread_seconds "$pid" >"$work/after"
  kill -INT "$pid"
  wait "$pid" || true
  awk -v s="$seconds" -v n="$streams" '
    NR == FNR { before[$1] = $2; next }
    {
      share = 100 * ($2 - before[$1]) / s / n
      if ($1 ~ /^emu-/) { emulation += share } else { own += share }
      if (share >= 0.01) { busy = busy sprintf(" %s=%.2f", $1, share) }
    }
    END { printf "%.2f %.2f%s", own, emulation, busy }' "$work/before" "$work/after"
}

report() {
  local name=$1 binary=$2 kind=$3 target=$4 own emulation threads
  read -r own emulation threads <<<"$(measure "$binary" "$kind")"
  printf '  %-4s %-8s %6s %% of a core per stream (target <= %s %%)' "$kind" "$name" "$own" "$target"
  [ "$kind" = pcie ] && printf '; card emulation %s %%' "$emulation"
  echo "; threads:${threads:+ $threads}"
}

echo "idle streams: $streams, wall time $seconds s each"
for kind in udp pcie; do
  target=2
  [ "$kind" = pcie ] && target=1
  if [ -n "${VORQI_BASELINE:-}" ]; then
    report baseline "$VORQI_BASELINE" "$kind" "$target"
  fi
  report vorqi "$bin/vorqi" "$kind" "$target"
done
echo "(vorqi: $bin/vorqi${VORQI_BASELINE:+, baseline: $VORQI_BASELINE})"
