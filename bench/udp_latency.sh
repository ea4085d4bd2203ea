#!/usr/bin/env bash
# Forwarding latency on loopback: the time from a datagram's send to the arrival of its last byte
# behind the forwarder, p50 and p99, at a few rates, for vorqi and two bare forwarders: the relay
# (one recv and one send per 1024-byte datagram, bench/udp_relay.cpp) and the forwarder that reads
# coalesced trains and sends 1024-byte datagrams with segmentation offload (bench/udp_gro_forward.cpp),
# chain after chain at each rate so that the ratios hold on a shared machine. The load (vorqi-bench-udp-latency: paced 8000-byte datagrams,
# each stamped with its send time, out; the forwarded stream back in, stamped by the kernel on
# arrival) runs on other cores than the forwarder when three or more are allowed, so that the
# figures are the forwarder's and not the scheduler's: on shared cores, a busy source kept vorqi's
# receiver off its core for milliseconds.
#   bench/udp_latency.sh [seconds-per-trial]     (default 2)
# VORQI_RATES sets the rates in MB/s (default "20 200 1000"); VORQI_RING_MB vorqi's ring (default
# 64: small enough that the trials wrap it, where a remainder before the ring's end may wait);
# VORQI_ROUNDS=N runs each trial N times and reports the median of each figure; VORQI_BASELINE set
# to another vorqi binary measures that one too, for an A/B. The issue's target: vorqi's p99 under
# 2 ms at every rate. A chain that lost a datagram or reordered the stream shows "lost".
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-2}
rounds=${VORQI_ROUNDS:-1}
ring_mb=${VORQI_RING_MB:-64}
read -r -a rates <<<"${VORQI_RATES:-20 200 1000}"
build=${VORQI_BUILD_DIR:-build}
script_tag=udp_latency
source scripts/lib.sh
# Builds what it runs but installs nothing.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORQI_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorqi vorqi-bench-udp-relay vorqi-bench-udp-gro-forward \
  vorqi-bench-udp-latency >/dev/null
bin=$build/bin

chains=(relay bare vorqi)
baseline=${VORQI_BASELINE:-}
[ -n "$baseline" ] && chains+=(baseline)

# The allowed cores: the first for the forwarder, the others for the load; all shared below three.
mapfile -t cores < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (c = $1; c <= $2; ++c) print c; else print $1 }')
forwarder_cores=$(IFS=,; echo "${cores[*]}")
load_cores=$forwarder_cores
if [ "${#cores[@]}" -ge 3 ]; then
  forwarder_cores=${cores[0]}
  load_cores=$(IFS=,; echo "${cores[*]:1}")
fi

start_scratch

# trial CHAIN RATE: prints "<p50 us> <p99 us>" of one trial, or "lost lost".
trial() {
  local chain=$1 rate=$2 sink in forwarder program=$bin/vorqi
  sink=$(free_port)
  case $chain in
    relay)
      in=$(free_port "$sink")
      taskset -c "$forwarder_cores" "$bin/vorqi-bench-udp-relay" "127.0.0.1:$in" "127.0.0.1:$sink" 1024 &
      forwarder=$!
      port_bound "$in" ;;
    bare)
      : >"$work/bare.log"
      taskset -c "$forwarder_cores" "$bin/vorqi-bench-udp-gro-forward" 127.0.0.1:0 "127.0.0.1:$sink" 1024 \
        >>"$work/bare.log" &
      forwarder=$!
      wait_for "$work/bare.log" "listening on" 10
      in=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/bare.log") ;;
    vorqi | baseline)
      [ "$chain" = baseline ] && program=$baseline
      : >"$work/vorqi.log"
      taskset -c "$forwarder_cores" "$program" -b "$ring_mb" 127.0.0.1:0 "127.0.0.1:$sink" >>"$work/vorqi.log" &
      forwarder=$!
      wait_for "$work/vorqi.log" "Started DataSender 0" 30
      in=$(sed -n 's/^VarekIpReceiver0 @ .*:\([0-9]*\)$/\1/p' "$work/vorqi.log") ;;
  esac
  pids+=("$forwarder")
  local summary
  summary=$(taskset -c "$load_cores" "$bin/vorqi-bench-udp-latency" -r "$rate" -t "$seconds" "$sink" \
    "127.0.0.1:$in" || true)
  kill -INT "$forwarder" 2>/dev/null || true
  wait "$forwarder" 2>/dev/null || true
  echo "$chain at $rate MB/s: $summary" >>"$work/summaries"
  case $summary in
    *verdict=PASS*) echo "$summary" | sed -n 's/.* p50_us=\([0-9.]*\) p99_us=\([0-9.]*\) .*/\1 \2/p' ;;
    *) echo "lost lost" ;;
  esac
}

# The median of the words, or "lost" when any round lost.
figure() {
  case " $* " in
    *" lost "*) echo lost ;;
    *) printf '%.0f' "$(median "$@")" ;;
  esac
}

cell() { printf ' | %-12s' "$1"; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); forwarder on core(s) $forwarder_cores," \
  "load on $load_cores; $seconds s per trial, 8000-byte datagrams, vorqi ring $ring_mb MB, $rounds round(s)"
printf '%-6s' "MB/s"
for c in "${chains[@]}"; do cell "$c p50 us"; cell "$c p99 us"; done
cell "vorqi/bare p99"
echo
declare -A p50=() p99=()
for rate in "${rates[@]}"; do
  declare -A low=() high=()
  for _ in $(seq "$rounds"); do
    for c in "${chains[@]}"; do
      read -r a b <<<"$(trial "$c" "$rate")"
      low[$c]+=" $a"
      high[$c]+=" $b"
    done
  done
  printf '%-6s' "$rate"
  for c in "${chains[@]}"; do
    # shellcheck disable=SC2086 # the rounds' figures are a list of words
    p50[$c]=$(figure ${low[$c]})
    # shellcheck disable=SC2086
    p99[$c]=$(figure ${high[$c]})
    cell "${p50[$c]}"
    cell "${p99[$c]}"
  done
  if [ "${p99[vorqi]}" = lost ] || [ "${p99[bare]}" = lost ]; then cell "n/a"; else cell "$(ratio "${p99[vorqi]}" "${p99[bare]}")"; fi
  echo
  unset low high
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Every trial's summary (max_us includes the run's last datagram, which may wait for more):"
sed 's/^/  /' "$work/summaries"
