#!/usr/bin/env bash
# Forwarding benchmark on loopback: the highest rate at which vorqi forwards a sustained stream of
# 8000-byte datagrams from the project's UDP source to its sink without losing a byte, next to the
# same chain through a bare one-send-per-datagram forwarder and through socat, and the loopback
# limit (source straight to sink), all measured in one run, rate by rate in alternation.
#   bench/udp_forward.sh [max-rate-MB/s]     (default 3000)
# Each trial is bounded: at most one second and 800 MB of data (less than vorqi's 1 GiB ring, so the
# ring never wraps within a trial), then the sink ends half a second after the last datagram.
set -euo pipefail
cd "$(dirname "$0")/.."

max_rate=${1:-3000}
build=${VORQI_BUILD_DIR:-build}
source scripts/lib.sh
build_targets -DVORQI_BENCH=ON -- vorqi vorqi-udp-source vorqi-udp-sink vorqi-bench-udp-relay

size=8000
max_trial_bytes=800000000
rates=(100 200 400 600 800 1000 1300 1600 2000 2500 3000 4000)
chains=(loopback vorqi relay socat)
declare -A label=(
  [loopback]="loopback limit (source -> sink)"
  [vorqi]="vorqi (1024-byte datagrams out)"
  [relay]="bare relay (one send per 1024-byte datagram)"
  [socat]="socat (datagrams passed on whole)"
)
declare -A best=() alive=()
for c in "${chains[@]}"; do best[$c]=0; alive[$c]=1; done

start_scratch

# unbound_port [PORT-TO-AVOID]: a loopback UDP port that nothing is bound to right now. Only for
# the sink and the peer forwarders, which must be told their port; vorqi reports the one it bound.
unbound_port() {
  local port
  for _ in $(seq 100); do
    port=$(( 20000 + RANDOM % 30000 ))
    [ "$port" = "${1:-}" ] && continue
    if ! ss -Hun state all "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

port_bound() {
  for _ in $(seq 100); do
    ss -Hun state all "sport = :$1" 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# trial CHAIN RATE: prints "<sent> <received> <achieved MB/s>"; status 0 when nothing was lost.
# The forwarder starts first, so that its start-up (vorqi fills its 1 GiB ring) is not taken for
# the end of the stream by the sink's idle rule.
trial() {
  local chain=$1 rate=$2 in forwarder= bytes sink_port
  sink_port=$(unbound_port)
  in=$sink_port
  case $chain in
    vorqi)
      "$bin/vorqi" 127.0.0.1:0 "127.0.0.1:$sink_port" >"$work/vorqi.log" &
      forwarder=$!
      in=$(read_vorqi_port "$work/vorqi.log")
      wait_for "$work/vorqi.log" "Started DataSender 0" 30 ;;
    relay)
      in=$(unbound_port "$sink_port")
      "$bin/vorqi-bench-udp-relay" "$in" "127.0.0.1:$sink_port" 1024 &
      forwarder=$!
      port_bound "$in" ;;
    socat)
      in=$(unbound_port "$sink_port")
      # socat's receive buffer is capped by net.core.rmem_max; vorqi forces 256 MiB as root.
      socat -u -b 65536 "UDP-RECV:$in,bind=127.0.0.1,rcvbuf=268435456" "UDP-SENDTO:127.0.0.1:$sink_port" &
      forwarder=$!
      port_bound "$in" ;;
  esac
  [ -n "$forwarder" ] && pids+=("$forwarder")
  "$bin/vorqi-udp-sink" -S -i 0.5 -t 60 "127.0.0.1:$sink_port" >"$work/sink.log" &
  local sink=$!
  pids+=("$sink")
  wait_for "$work/sink.log" "listening on" 10
  bytes=$(( rate * 1000000 ))
  [ "$bytes" -gt "$max_trial_bytes" ] && bytes=$max_trial_bytes
  bytes=$(( bytes / size * size ))
  local report
  report=$("$bin/vorqi-udp-source" -s "$size" -r "$rate" -b "$bytes" "127.0.0.1:$in")
  wait "$sink" || true
  if [ -n "$forwarder" ]; then
    kill -INT "$forwarder" 2>/dev/null || true
    wait "$forwarder" 2>/dev/null || true
  fi
  local received verdict achieved
  received=$(sed -n 's/^summary .*bytes=\([0-9]*\) .*/\1/p' "$work/sink.log")
  verdict=$(sed -n 's/^summary .*verdict=\([A-Z]*\).*/\1/p' "$work/sink.log")
  achieved=$(echo "$report" | sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p')
  echo "$bytes ${received:-0} ${achieved:-0}"
  [ "${received:-0}" = "$bytes" ] && [ "$verdict" = "PASS" ]
}

printf '%-8s' "MB/s"
for c in "${chains[@]}"; do printf ' | %-22s' "$c"; done
echo
for rate in "${rates[@]}"; do
  [ "$rate" -gt "$max_rate" ] && break
  any=0
  printf '%-8s' "$rate"
  for c in "${chains[@]}"; do
    if [ "${alive[$c]}" != 1 ]; then printf ' | %-22s' "-"; continue; fi
    any=1
    if result=$(trial "$c" "$rate"); then
      read -r _ _ achieved <<<"$result"
      # A source that fell short of the rate asked for has met the machine's limit (two cores
      # shared by source, forwarder and sink): the rate it reached is the chain's best, lossless.
      if awk -v a="$achieved" -v r="$rate" 'BEGIN { exit !(a < 0.9 * r) }'; then
        printf ' | %-22s' "ok at $achieved (max)"
        best[$c]=$(awk -v a="$achieved" -v b="${best[$c]}" 'BEGIN { printf "%d", (a > b ? a : b) }')
        alive[$c]=0
      else
        printf ' | %-22s' "ok"
        best[$c]=$rate
      fi
    else
      read -r sent received _ <<<"$result"
      printf ' | %-22s' "lost $(( sent - received )) B"
      alive[$c]=0
    fi
  done
  echo
  [ "$any" = 1 ] || break
done

echo
echo "Highest rate without loss, 8000-byte datagrams in (ratio to the loopback limit):"
base=${best[loopback]}
for c in "${chains[@]}"; do
  printf '  %-46s %6s MB/s  %s\n' "${label[$c]}" "${best[$c]}" \
    "$(awk -v a="${best[$c]}" -v b="$base" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
done
for c in relay socat; do
  printf '  vorqi / %-6s = %s\n' "$c" \
    "$(awk -v a="${best[vorqi]}" -v b="${best[$c]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
done
