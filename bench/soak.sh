#!/usr/bin/env bash
# Soak run: vorqi forwards a UDP stream for a long time at half of the highest rate it forwards
# without loss, while a second vorqi streams the emulated card's PCIe DMA to a sink beside it.
# Passes when neither sink lost or repeated a byte and the memory of both vorqi processes stayed
# flat (resident size sampled every 10 s; growth after the first minute under 8 MiB).
#   bench/soak.sh [seconds] [udp-rate-MB/s]      (default 600; the rate is measured when not given)
# Not a test: the test command runs nothing of this.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
rate=${2:-}
build=${VORQI_BUILD_DIR:-build}
script_tag=soak
source scripts/lib.sh
build_targets -- vorqi vorqi-udp-source vorqi-udp-sink vorqi_emu

size=8000
pcie_rate=20000000
start_scratch

# forward_trial RATE: one second of the UDP chain at RATE MB/s; prints the rate the source reached;
# status 0 when nothing was lost.
forward_trial() {
  local sink_port in vorqi sink bytes=$(( $1 * 1000000 / size * size ))
  sink_port=$(free_port)
  in=$(free_port "$sink_port")
  "$bin/vorqi" -b 1024 "127.0.0.1:$in" "127.0.0.1:$sink_port" >"$work/trial-vorqi.log" &
  vorqi=$!
  pids+=("$vorqi")
  wait_for "$work/trial-vorqi.log" "Started DataSender 0" 30
  "$bin/vorqi-udp-sink" -S -i 0.5 -t 60 -e "$bytes" "127.0.0.1:$sink_port" >"$work/trial-sink.log" &
  sink=$!
  pids+=("$sink")
  wait_for "$work/trial-sink.log" "listening on" 10
  "$bin/vorqi-udp-source" -s "$size" -r "$1" -b "$bytes" "127.0.0.1:$in" | sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p'
  local status=0
  wait "$sink" || status=1
  kill -INT "$vorqi" 2>/dev/null || true
  wait "$vorqi" 2>/dev/null || true
  return $status
}

if [ -z "$rate" ]; then
  best=0
  for r in 50 100 200 400 600 800 1000 1300 1600 2000; do
    achieved=$(forward_trial "$r") || break
    # A source short of the rate asked for has met the machine's limit: the rate it reached is best.
    if awk -v a="$achieved" -v r="$r" 'BEGIN { exit !(a < 0.9 * r) }'; then
      best=${achieved%.*}
      break
    fi
    best=$r
  done
  [ "$best" -gt 0 ] || { echo "soak: no lossless rate found" >&2; exit 1; }
  rate=$(( best / 2 ))
  echo "highest lossless rate tried: $best MB/s; soaking at $rate MB/s"
fi

udp_bytes=$(( rate * 1000000 * seconds / size * size ))
pcie_bytes=$(( pcie_rate * seconds ))

udp_sink_port=$(free_port)
udp_in=$(free_port "$udp_sink_port")
pcie_sink_port=$(free_port "$udp_sink_port")
"$bin/vorqi-udp-sink" -S -i 30 -t $(( seconds + 120 )) -e "$udp_bytes" "127.0.0.1:$udp_sink_port" >"$work/udp-sink.log" &
pids+=($!)
udp_sink=$!
"$bin/vorqi-udp-sink" -S -i 30 -t $(( seconds + 120 )) -m 1024 "127.0.0.1:$pcie_sink_port" >"$work/pcie-sink.log" &
pids+=($!)
pcie_sink=$!
wait_for "$work/udp-sink.log" "listening on" 10
wait_for "$work/pcie-sink.log" "listening on" 10

"$bin/vorqi" -b 256 "127.0.0.1:$udp_in" "127.0.0.1:$udp_sink_port" >"$work/udp-vorqi.log" &
udp_vorqi=$!
pids+=("$udp_vorqi")
VORQI_EMU_DMA_RATE=$pcie_rate LD_PRELOAD="$build/lib/libvorqi_emu.so" \
  "$bin/vorqi" -b 256 -t "$seconds" 0 "127.0.0.1:$pcie_sink_port" >"$work/pcie-vorqi.log" &
pcie_vorqi=$!
pids+=("$pcie_vorqi")
wait_for "$work/udp-vorqi.log" "Started DataSender 0" 30
wait_for "$work/pcie-vorqi.log" "Started DataSender 0" 30

"$bin/vorqi-udp-source" -s "$size" -r "$rate" -b "$udp_bytes" "127.0.0.1:$udp_in" >"$work/source.log" &
source_pid=$!
pids+=("$source_pid")

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
echo "  secs  udp-vorqi-RSS[kB]  pcie-vorqi-RSS[kB]"
udp_first=0 pcie_first=0 udp_max=0 pcie_max=0
for (( t = 10; t <= seconds; t += 10 )); do
  sleep 10
  u=$(rss "$udp_vorqi")
  p=$(rss "$pcie_vorqi")
  printf '%6d  %17s  %18s\n' "$t" "$u" "$p"
  if [ "$t" -eq 60 ]; then udp_first=$u; pcie_first=$p; fi
  if [ "$t" -ge 60 ]; then
    [ "$u" -gt "$udp_max" ] && udp_max=$u
    [ "$p" -gt "$pcie_max" ] && pcie_max=$p
  fi
done

wait "$source_pid" || true
wait "$udp_sink" || true
kill -INT "$udp_vorqi" 2>/dev/null || true
wait "$udp_vorqi" || true
wait "$pcie_vorqi" || true
kill -INT "$pcie_sink" 2>/dev/null || true
wait "$pcie_sink" || true

echo
echo "source:      $(tail -1 "$work/source.log")"
echo "udp sink:    $(grep '^summary' "$work/udp-sink.log" || echo none)"
echo "pcie sink:   $(grep '^summary' "$work/pcie-sink.log" || echo none)"
grep -- '-> Totals' "$work/udp-vorqi.log" "$work/pcie-vorqi.log" | sed "s|$work/||"
udp_growth=$(( udp_max - udp_first ))
pcie_growth=$(( pcie_max - pcie_first ))
echo "RSS growth after the first minute: udp vorqi ${udp_growth} kB, pcie vorqi ${pcie_growth} kB"

pass=1
grep -q 'verdict=PASS' "$work/udp-sink.log" || pass=0
grep -q 'verdict=PASS' "$work/pcie-sink.log" || pass=0
[ "$udp_growth" -lt 8192 ] && [ "$pcie_growth" -lt 8192 ] || pass=0
if [ "$pass" = 1 ]; then echo "soak: PASS"; else echo "soak: FAIL"; exit 1; fi
