#!/usr/bin/env bash
# PCIe DMA benchmark on the emulated card, all measured in one run, in alternation:
#   engine : the emulated card writing into contiguous memory with nobody reading (the baseline:
#            what the emulation itself moves, bounded by memory bandwidth);
#   drain  : vorqi streaming the card through its ring to a draining destination (port 0):
#            bytes received per second of the run;
#   udp    : vorqi streaming the card to the project's UDP sink on loopback: bytes the sink
#            received per second of its active time.
# All three use vorqi's default 1 GiB ring, so each pays the card's first lap over fresh pages.
# Prints the rate of each trial and, per path, the median rate and its ratio to the baseline.
#   bench/pcie_dma.sh [trials] [seconds]   (default 3 trials of 3 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."

trials=${1:-3}
seconds=${2:-3}
build=${VORQI_BUILD_DIR:-build}
script_tag=bench
source scripts/lib.sh
build_targets -DVORQI_BENCH=ON -- vorqi vorqi-udp-sink vorqi_emu vorqi-bench-pcie-engine
emu=$(cd "$build/lib" && pwd)/libvorqi_emu.so

start_scratch

# Bytes received per second of the run: vorqi stops its receivers after $seconds.
vorqi_rate() {
  sed -n 's/^-> Totals #0: Recvd [0-9]* MB (\([0-9]*\) B).*/\1/p' "$1" |
    awk -v s="$seconds" '{ printf "%.1f\n", $1 / s / 1e6 }'
}

trial() {
  case $1 in
    engine)
      LD_PRELOAD=$emu "$bin/vorqi-bench-pcie-engine" "$seconds" | awk '{ print $(NF-1) }' ;;
    drain)
      LD_PRELOAD=$emu "$bin/vorqi" -t "$seconds" 0 127.0.0.1:0 >"$work/vorqi.log"
      vorqi_rate "$work/vorqi.log" ;;
    udp)
      # The sink's idle clock runs from its start: it must outlast vorqi's set-up of its ring.
      "$bin/vorqi-udp-sink" -S -i 10 -t $(( seconds + 60 )) 127.0.0.1:0 >"$work/sink.log" &
      sink_pid=$!
      pids+=("$sink_pid")
      local port
      port=$(read_sink_port "$work/sink.log")
      LD_PRELOAD=$emu "$bin/vorqi" -t "$seconds" 0 "127.0.0.1:$port" >"$work/vorqi.log"
      wait "$sink_pid" || true
      pids=()
      # What arrived at the sink, per second of its active time, and whether it arrived intact.
      sed -n 's/^summary .* rate_mbps=\([0-9.]*\) verdict=\([A-Z]*\).*/\1 (sink verdict \2)/p' "$work/sink.log" ;;
  esac
}

paths=(${VORQI_BENCH_PATHS:-engine drain udp})
declare -A rates=()
for t in $(seq "$trials"); do
  for p in "${paths[@]}"; do
    r=$(trial "$p")
    echo "trial $t $p: $r MB/s"
    rates[$p]="${rates[$p]:-} ${r%% *}"
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base=$(echo "${rates[engine]:-0}" | median)
echo
printf '%-8s %10s %8s\n' path "MB/s" ratio
for p in "${paths[@]}"; do
  m=$(echo "${rates[$p]}" | median)
  printf '%-8s %10.1f %8.2f\n' "$p" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
