#!/usr/bin/env bash
# PCIe path against the UDP path, all measured in one run, rate by rate in alternation:
#   pcie : the emulated card writing its stream at a fixed rate into vorqi's ring, vorqi sending it
#          on as 1024-byte datagrams to the project's UDP sink on loopback;
#   udp  : the project's UDP source sending the same stream at the same rate as 8000-byte datagrams
#          to vorqi, which sends it on to the same sink in the same way.
# A trial passes when the sink got every byte, intact. Each path climbs the ladder of rates until
# its first loss; the highest rate it passed is its zero-loss rate. For every trial the script
# reads each named thread's processor time (utime + stime, /proc/<pid>/task/*/stat) just before
# vorqi is stopped, and prints it per GB that reached the sink: rx-dma0, tx0 and the card
# emulation's emu-dma0 on the PCIe path, rx-udp0 and tx0 on the UDP path. The emulator tells how
# many stores vorqi made to the card's software pointer, each a trap in the emulation.
# The summary gives the ratios PCIe / UDP for the zero-loss rate and, at the highest rate both
# passed, for the processor time per GB of vorqi's own threads (receiver plus sender).
#   bench/pcie_dma.sh [max-rate-MB/s] [seconds]     (default 3000 MB/s, 2 seconds of data per trial)
# With VORQI_BASELINE set to another vorqi binary, its PCIe path is measured in the same run too
# (pcie-base), for an A/B of the same emulated card.
set -euo pipefail
cd "$(dirname "$0")/.."

max_rate=${1:-3000}
seconds=${2:-2}
build=${VORQI_BUILD_DIR:-build}
script_tag=pcie_dma
source scripts/lib.sh
build_targets -DVORQI_BENCH=ON -- vorqi vorqi-udp-source vorqi-udp-sink vorqi_emu vorqi-bench-pcie-engine
emu=$(cd "$build/lib" && pwd)/libvorqi_emu.so

rates=(200 400 600 800 1000 1300 1600 2000 2500 3000 4000 5000)
# Bytes per trial are whole source datagrams, whole card TLPs and whole 1024-byte datagrams out.
quantum=128000
paths=(pcie udp)
[ -n "${VORQI_BASELINE:-}" ] && paths+=(pcie-base)
declare -A best=() alive=() label=(
  [pcie]="PCIe: emulated card -> vorqi -> sink"
  [udp]="UDP: source -> vorqi -> sink"
  [pcie-base]="PCIe, baseline vorqi"
)
declare -A threads=([pcie]="rx-dma0 tx0 emu-dma0" [udp]="rx-udp0 tx0" [pcie-base]="rx-dma0 tx0 emu-dma0")
# Per path and rate: "thread=seconds-per-GB ..." and the software pointer stores per GB.
declare -A cpu=() stores=()
for p in "${paths[@]}"; do best[$p]=0; alive[$p]=1; done

start_scratch

# trial PATH RATE: prints "<expected> <received> <thread=s/GB ...> <stores/GB>"; status 0 when
# the sink got every byte intact.
trial() {
  local path=$1 rate=$2 bytes vorqi=$bin/vorqi sink vorqi_pid in
  [ "$path" = pcie-base ] && vorqi=$VORQI_BASELINE
  bytes=$(( rate * 1000000 * seconds / quantum * quantum ))
  # The sink's idle clock runs from its start: it must outlast vorqi's set-up of its ring.
  "$bin/vorqi-udp-sink" -S -e "$bytes" -i 15 -t $(( seconds * 4 + 60 )) 127.0.0.1:0 >"$work/sink.log" &
  sink=$!
  pids+=("$sink")
  local port
  port=$(read_sink_port "$work/sink.log")
  case $path in
    pcie | pcie-base)
      LD_PRELOAD=$emu VORQI_EMU_LOG=1 VORQI_EMU_DMA_RATE=$(( rate * 1000000 )) VORQI_EMU_DMA_BYTES=$bytes \
        "$vorqi" -I 0 "127.0.0.1:$port" >"$work/vorqi.log" 2>"$work/emu.log" &
      vorqi_pid=$! ;;
    udp)
      "$vorqi" 127.0.0.1:0 "127.0.0.1:$port" >"$work/vorqi.log" 2>&1 &
      vorqi_pid=$!
      in=$(read_vorqi_port "$work/vorqi.log")
      wait_for "$work/vorqi.log" "Started DataSender 0" 30
      "$bin/vorqi-udp-source" -s 8000 -r "$rate" -b "$bytes" "127.0.0.1:$in" >/dev/null ;;
  esac
  pids+=("$vorqi_pid")
  wait "$sink" || true
  thread_seconds "$vorqi_pid" >"$work/threads"
  kill -INT "$vorqi_pid" 2>/dev/null || true
  wait "$vorqi_pid" 2>/dev/null || true
  pids=()
  local received verdict per_thread="" t s sw
  received=$(sed -n 's/^summary .*bytes=\([0-9]*\) .*/\1/p' "$work/sink.log")
  verdict=$(sed -n 's/^summary .*verdict=\([A-Z]*\).*/\1/p' "$work/sink.log")
  received=${received:-0}
  for t in ${threads[$path]}; do
    s=$(awk -v n="$t" '$1 == n { print $2 }' "$work/threads")
    per_thread+=" $t=$(awk -v s="${s:-0}" -v b="$received" 'BEGIN { printf "%.3f", (b > 0 ? s / (b / 1e9) : 0) }')"
  done
  sw=-
  if [ "$path" != udp ]; then
    sw=$(sed -n 's/^vorqi emulator: card 0 .*sw_pointer=\([0-9]*\).*/\1/p' "$work/emu.log")
    sw=$(awk -v n="${sw:-0}" -v b="$received" 'BEGIN { printf "%.0f", (b > 0 ? n / (b / 1e9) : 0) }')
  fi
  echo "$bytes $received ${per_thread# } $sw"
  if [ "$received" = "$bytes" ] && [ "$verdict" = PASS ]; then
    return 0
  fi
  # Why a trial lost: vorqi's error and FULL lines, and the sink's account.
  grep -hE '^###|FULL' "$work/vorqi.log" | head -n 3 | sed "s/^/  $path $rate: /" >&2
  grep -hE '^(received|expected)' "$work/sink.log" | sed "s/^/  $path $rate: sink: /" >&2
  return 1
}

engine=$(LD_PRELOAD=$emu "$bin/vorqi-bench-pcie-engine" "$seconds" | awk '{ print $(NF-1) }')
echo "The card emulation alone, nobody reading: $engine MB/s (the PCIe path's ceiling here)"
echo
printf '%-6s %-10s %-8s %s\n' "MB/s" path result "CPU s/GB per thread; SW_POINTER stores/GB"
for rate in "${rates[@]}"; do
  [ "$rate" -gt "$max_rate" ] && break
  any=0
  for p in "${paths[@]}"; do
    [ "${alive[$p]}" = 1 ] || continue
    any=1
    if result=$(trial "$p" "$rate"); then
      outcome=ok
      best[$p]=$rate
    else
      outcome=lost
      alive[$p]=0
    fi
    read -r sent received per_thread <<<"$result"
    sw=${per_thread##* }
    per_thread=${per_thread% *}
    cpu[$p,$rate]=$per_thread
    stores[$p,$rate]=$sw
    [ "$outcome" = lost ] && outcome="lost $(( sent - received )) B"
    printf '%-6s %-10s %-8s %s' "$rate" "$p" "$outcome" "$per_thread"
    [ "$sw" != - ] && printf '; %s' "$sw"
    echo
  done
  [ "$any" = 1 ] || break
done

# own PATH RATE: vorqi's own threads' s/GB (receiver plus sender) of one trial.
own() {
  echo "${cpu[$1,$2]:-}" | tr ' ' '\n' | awk -F= '$1 !~ /^emu-/ && NF == 2 { s += $2 } END { printf "%.3f", s }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo
echo "Highest rate without loss (sink checks every byte; ladder up to $max_rate MB/s):"
for p in "${paths[@]}"; do
  printf '  %-40s %6s MB/s\n' "${label[$p]}" "${best[$p]}"
done
echo "  PCIe / UDP zero-loss rate = $(ratio "${best[pcie]}" "${best[udp]}")"
common=${best[pcie]}
[ "${best[udp]}" -lt "$common" ] && common=${best[udp]}
if [ "$common" -gt 0 ]; then
  echo
  echo "At $common MB/s, the highest rate both passed, CPU seconds per GB:"
  for p in "${paths[@]}"; do
    [ -n "${cpu[$p,$common]:-}" ] || continue
    printf '  %-10s %s; vorqi own threads %s' "$p" "${cpu[$p,$common]}" "$(own "$p" "$common")"
    [ "${stores[$p,$common]}" != - ] && printf '; SW_POINTER stores/GB %s' "${stores[$p,$common]}"
    echo
  done
  echo "  PCIe / UDP CPU per GB of vorqi's own threads = $(ratio "$(own pcie "$common")" "$(own udp "$common")")"
  if [ -n "${cpu[pcie-base,$common]:-}" ]; then
    echo "  PCIe / baseline PCIe CPU per GB of vorqi's own threads = $(ratio "$(own pcie "$common")" \
      "$(own pcie-base "$common")")"
  fi
fi
