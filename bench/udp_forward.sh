#!/usr/bin/env bash
# Forwarding benchmark on loopback (bench/udp_forward_veth.sh runs it across a veth pair): the
# highest rate at which each chain carries a sustained stream of 8000-byte datagrams from the
# project's UDP source to its sink without losing a byte. Chains: the loopback limit (source
# straight to sink), a bare forwarder reading coalesced trains and sending 1024-byte datagrams with
# segmentation offload, vorqi, a relay doing one send per 1024-byte datagram, and socat when it is
# installed (this script installs nothing). All in one run, rate by rate in alternation, so that the
# ratios hold on a shared, noisy machine.
#   bench/udp_forward.sh [max-rate-MB/s] [seconds-per-trial] [streams]     (defaults 8000, 2, 1)
# With several streams, every chain carries them at once: vorqi as one process with a ring and a
# sender per stream, the others as one process per stream; the rates are the streams' aggregate,
# shared evenly, and a trial passes only when every stream arrived whole.
# The source sends its datagrams in trains of eight (UDP_SEGMENT), paced to the rate; a trial whose
# source fell short of the rate is reported as such and not counted as a pass. Each trial sends
# rate x seconds bytes, then the sink ends half a second after the last datagram; a chain leaves
# the ladder at its first failed rate. With the defaults a ladder takes four to eight minutes.
# With VORQI_BASELINE set to another vorqi binary, that one climbs the ladder too, for an A/B.
# VORQI_ROUNDS=N (default 1) runs every rate N times per chain, the chains in alternation round by
# round; a chain passes a rate only if every round was lossless, and its cost there is the median
# of the rounds' (one trial's cost moves by a third between runs on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."

max_rate=${1:-8000}
seconds=${2:-2}
streams=${3:-1}
rounds=${VORQI_ROUNDS:-1}
# Where the chains listen, and what runs the source: loopback and this shell by default;
# bench/udp_forward_veth.sh runs this script in a network namespace of its own, with the source in
# another one across a veth pair.
listen=${VORQI_LISTEN_ADDRESS:-127.0.0.1}
source_exec=()
[ -n "${VORQI_SOURCE_NETNS:-}" ] && source_exec=(ip netns exec "$VORQI_SOURCE_NETNS")
build=${VORQI_BUILD_DIR:-build}
script_tag=udp_forward
source scripts/lib.sh
# Builds what it runs but installs nothing (scripts/deps.sh does, socat among the rest).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORQI_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorqi vorqi-udp-source vorqi-udp-sink vorqi-bench-udp-relay \
  vorqi-bench-udp-gro-forward >/dev/null
bin=$build/bin

size=8000
segments=8
mapfile -t stream_list < <(seq 0 $(( streams - 1 )))
# The source counts as having offered a rate when it reached this share of it.
offered_share=0.95
# VORQI_RATES replaces the ladder, e.g. VORQI_RATES="2000 2500 3000" to look at its top alone.
read -r -a rates <<<"${VORQI_RATES:-20 50 100 200 300 500 700 1000 1300 1600 2000 2500 3000 3500 4000 5000 6000 7000 8000}"

chains=(loopback bare vorqi relay socat)
baseline=${VORQI_BASELINE:-}
[ -n "$baseline" ] && chains+=(baseline)
declare -A label=(
  [baseline]="baseline vorqi (VORQI_BASELINE)"
  [loopback]="loopback limit (source -> sink)"
  [bare]="bare forwarder (trains in, offload out)"
  [vorqi]="vorqi (1024-byte datagrams out)"
  [relay]="relay (one send per 1024-byte datagram)"
  [socat]="socat (datagrams passed on whole)"
)
declare -A best=() alive=() note=() cost=()
for c in "${chains[@]}"; do
  best[$c]=0
  alive[$c]=1
  note[$c]=""
done
if ! command -v socat >/dev/null; then
  alive[socat]=0
  note[socat]="not installed"
fi

start_scratch

# listening_port LOG: the port a tool that prints "listening on <addr>:<port>" bound.
listening_port() {
  wait_for "$1" "listening on" 10 && sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1"
}

# trial CHAIN RATE ATTEMPT: prints "<sent> <received> <offered MB/s> <processor seconds>", summed
# over the streams; status 0 when nothing was lost. RATE is the streams' aggregate, shared evenly.
trial() {
  local chain=$1 rate=$2 attempt=$3 bytes i forwarder
  local -a ins=() outs=() forwarders=() sinks=() sources=()
  # Emptied here, not by the programs' redirections: those run in the background and may come after
  # the first look for a line, which would then find the previous trial's.
  rm -f "$work"/bare.*.log "$work"/sink.*.log "$work"/source.*.log
  : >"$work/vorqi.log"
  local previous=
  for i in "${stream_list[@]}"; do
    outs[i]=$(free_port "$previous")
    previous=${outs[i]}
    : >"$work/sink.$i.log"
  done
  # The forwarders send to their sinks on loopback; the source reaches them, or the sink itself
  # for the loopback chain, at the listening address.
  local sink_host=127.0.0.1
  case $chain in
    loopback)
      sink_host=$listen
      ins=("${outs[@]}") ;;
    bare)
      for i in "${stream_list[@]}"; do
        "$bin/vorqi-bench-udp-gro-forward" "$listen:0" "127.0.0.1:${outs[i]}" 1024 >>"$work/bare.$i.log" &
        forwarders+=($!)
        ins[i]=$(listening_port "$work/bare.$i.log")
      done ;;
    vorqi | baseline)
      local program=$bin/vorqi sources_arg destinations=()
      [ "$chain" = baseline ] && program=$baseline
      sources_arg=$listen:$(printf '0,%.0s' "${stream_list[@]}")
      for i in "${stream_list[@]}"; do destinations+=("127.0.0.1:${outs[i]}"); done
      "$program" "${sources_arg%,}" "${destinations[@]}" >>"$work/vorqi.log" &
      forwarders+=($!)
      wait_for "$work/vorqi.log" "Started DataSender $(( streams - 1 ))" 30
      mapfile -t ins < <(sed -n 's/^VarekIpReceiver[0-9]* @ .*:\([0-9]*\)$/\1/p' "$work/vorqi.log") ;;
    relay)
      for i in "${stream_list[@]}"; do
        ins[i]=$(free_port "${outs[i]}")
        "$bin/vorqi-bench-udp-relay" "$listen:${ins[i]}" "127.0.0.1:${outs[i]}" 1024 &
        forwarders+=($!)
        port_bound "${ins[i]}"
      done ;;
    socat)
      for i in "${stream_list[@]}"; do
        ins[i]=$(free_port "${outs[i]}")
        # socat's receive buffer is capped by net.core.rmem_max; the others force 256 MiB as root.
        socat -u -b 65536 "UDP-RECV:${ins[i]},bind=$listen,rcvbuf=268435456" \
          "UDP-SENDTO:127.0.0.1:${outs[i]}" &
        forwarders+=($!)
        port_bound "${ins[i]}"
      done ;;
  esac
  pids+=("${forwarders[@]}")
  bytes=$(awk -v r="$rate" -v n="$streams" -v s="$seconds" -v d="$size" \
    'BEGIN { printf "%.0f", int(r / n * 1e6 * s / d) * d }')
  # A sink ends as soon as every byte is in; after a loss, two seconds after the last datagram,
  # which leaves room for a process that the shared machine did not run for a while.
  for i in "${stream_list[@]}"; do
    "$bin/vorqi-udp-sink" -S -e "$bytes" -i 2 -t $(( seconds + 60 )) "$sink_host:${outs[i]}" \
      >>"$work/sink.$i.log" &
    sinks+=($!)
    wait_for "$work/sink.$i.log" "listening on" 10
  done
  pids+=("${sinks[@]}")
  # The forwarders' processor time counts from here: setting up (a ring of a gigabyte faulted in)
  # is paid once per run, not per byte.
  for forwarder in "${forwarders[@]}"; do thread_seconds "$forwarder"; done >"$work/threads.start"
  for i in "${stream_list[@]}"; do
    "${source_exec[@]}" "$bin/vorqi-udp-source" -s "$size" -g "$segments" -r "$(( rate / streams ))" -b "$bytes" \
      "$listen:${ins[i]}" >"$work/source.$i.log" &
    sources+=($!)
  done
  wait "${sources[@]}" || true
  wait "${sinks[@]}" || true
  # The forwarders' processor time while the streams ran, thread by thread, read before they end.
  for forwarder in "${forwarders[@]}"; do thread_seconds "$forwarder"; done |
    awk 'NR == FNR { t[$1] += $2; next } { u[$1] += $2 } END { for (n in u) printf "%s %.3f\n", n, u[n] - t[n] }' \
      "$work/threads.start" - >"$work/threads.$chain.$rate"
  local cpu
  cpu=$(awk '{ s += $2 } END { printf "%.3f", s }' "$work/threads.$chain.$rate")
  for forwarder in "${forwarders[@]}"; do
    kill -INT "$forwarder" 2>/dev/null || true
    wait "$forwarder" 2>/dev/null || true
  done
  local received=0 offered=0 lossless=1 got verdict
  for i in "${stream_list[@]}"; do
    got=$(sed -n 's/^summary .* bytes=\([0-9]*\) .*/\1/p' "$work/sink.$i.log")
    verdict=$(sed -n 's/^summary .* verdict=\([A-Z]*\).*/\1/p' "$work/sink.$i.log")
    received=$(( received + ${got:-0} ))
    offered=$(awk -v a="$offered" -v b="$(sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p' "$work/source.$i.log")" \
      'BEGIN { printf "%.1f", a + b }')
    [ "${got:-0}" = "$bytes" ] && [ "$verdict" = PASS ] || lossless=0
  done
  echo "$(( bytes * streams )) $received $offered $cpu"
  [ "$lossless" = 1 ] && return 0
  {
    for i in "${stream_list[@]}"; do
      echo "$chain at $rate MB/s, stream $i, try $attempt: $(cat "$work/source.$i.log")"
      grep -v '^summary' "$work/sink.$i.log"
    done
    case $chain in
      vorqi | baseline) grep -E '^(->|##|###)' "$work/vorqi.log" ;;
    esac
  } >>"$work/failures"
  return 1
}

# short OFFERED RATE: whether the source fell short of the rate asked for.
short() {
  awk -v o="$1" -v r="$2" -v s="$offered_share" 'BEGIN { exit !(o < s * r) }'
}

cell() { printf ' | %-18s' "$1"; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores;" \
  "$seconds s per trial, $size-byte datagrams in trains of $segments, $streams stream(s) at once"
printf '%-6s' "MB/s"
for c in "${chains[@]}"; do cell "$c"; done
echo
top=0
for rate in "${rates[@]}"; do
  [ "$rate" -gt "$max_rate" ] && break
  top=$rate
  any=0
  printf '%-6s' "$rate"
  declare -A outcome=() costs=()
  for c in "${chains[@]}"; do
    [ "${alive[$c]}" = 1 ] || continue
    any=1
    outcome[$c]=ok
  done
  # Round by round, each chain once, so that what the machine does meanwhile falls on all alike.
  for round in $(seq "$rounds"); do
    for c in "${chains[@]}"; do
      if [ "${alive[$c]}" != 1 ] || [ "${outcome[$c]}" != ok ]; then continue; fi
      # A source that fell short had its core taken by the rest of the machine; one more try.
      for attempt in 1 2; do
        if result=$(trial "$c" "$rate" "$attempt"); then lossless=1; else lossless=0; fi
        read -r sent received offered cpu <<<"$result"
        short "$offered" "$rate" || break
      done
      if [ "$lossless" = 0 ]; then
        outcome[$c]="lost $(( (sent - received) / 1000 )) kB"
      elif short "$offered" "$rate"; then
        outcome[$c]="source at $offered"
        note[$c]="at least: the source could not offer $rate MB/s"
      else
        costs[$c]+=" $(awk -v c="$cpu" -v b="$sent" 'BEGIN { printf "%.4f", c / (b / 1e9) }')"
      fi
    done
  done
  for c in "${chains[@]}"; do
    if [ "${alive[$c]}" != 1 ]; then
      cell "-"
    elif [ "${outcome[$c]}" != ok ]; then
      cell "${outcome[$c]}"
      alive[$c]=0
    else
      cell "ok"
      best[$c]=$rate
      # shellcheck disable=SC2086 # the costs are a list of words
      cost[$c,$rate]=$(printf '%.2f' "$(median ${costs[$c]})")
    fi
  done
  echo
  [ "$any" = 1 ] || break
done
for c in "${chains[@]}"; do
  if [ "${alive[$c]}" = 1 ] && [ "${best[$c]}" = "$top" ]; then
    note[$c]="at least: the top of the ladder"
  fi
done

echo
if [ -s "$work/failures" ]; then
  echo "What the sink saw where a chain lost data (a try whose source fell short was run once more):"
  sed 's/^/  /' "$work/failures"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
# Processor cost of the lossless trials: every thread of the forwarding process, from the source's
# start to the sink's end, per GB carried (the loopback chain has no forwarder). vorqi's threads
# are listed by name.
echo "Processor seconds per GB carried, lossless trials (all threads of the forwarder):"
printf '%-6s' "MB/s"
for c in "${chains[@]}"; do [ "$c" = loopback ] || cell "$c"; done
cell "vorqi / bare"
echo
for rate in "${rates[@]}"; do
  [ "$rate" -gt "$top" ] && break
  printf '%-6s' "$rate"
  for c in "${chains[@]}"; do [ "$c" = loopback ] || cell "${cost[$c,$rate]:--}"; done
  cell "$(ratio "${cost[vorqi,$rate]:-0}" "${cost[bare,$rate]:-0}")"
  echo
done
echo "vorqi's threads, processor seconds in the last round's trial:"
for rate in "${rates[@]}"; do
  [ -n "${cost[vorqi,$rate]:-}" ] || continue
  printf '  %-6s %s\n' "$rate" "$(sort "$work/threads.vorqi.$rate" | awk '{ printf "%s %s  ", $1, $2 }')"
done
echo "Highest rate without loss, $size-byte datagrams in (ratio to the loopback limit):"
for c in "${chains[@]}"; do
  printf '  %-42s %6s MB/s  %-5s %s\n' "${label[$c]}" "${best[$c]}" "$(ratio "${best[$c]}" "${best[loopback]}")" \
    "${note[$c]:+(${note[$c]})}"
done
# A chain that never failed has a lower bound for its rate, and so the ratio a bound too.
ratios=(bare socat relay)
[ -n "$baseline" ] && ratios+=(baseline)
for c in "${ratios[@]}"; do
  printf '  vorqi / %-8s = %s\n' "$c" "$(bounded_ratio "${best[vorqi]}" "${note[vorqi]}" "${best[$c]}" "${note[$c]}")"
done
