#!/usr/bin/env bash
# Consumer benchmark through vorqid on loopback: the highest rate at which one UDP stream of
# 8000-byte datagrams reaches every consumer of its ring without losing a byte, for four pipelines
# of one stream each:
#   forward   one consumer forwarding to the project's UDP sink (the reference of the ratios);
#   two-udp   the same, and a second UDP consumer forwarding the same bytes to a second sink;
#   file      the same forward, and a file consumer recording the stream to a tmpfs folder;
#   zmq-push  a ZeroMQ PUSH consumer alone, bound on loopback, with two workers (vorqi-zmq-sink)
#             connected before the source starts, each taking every other chunk; the daemon's
#             default lag policy for it (detach), under which ZeroMQ copies every chunk;
#   zmq-hold  the same under the hold policy, under which ZeroMQ sends straight from the ring;
#   zmq-pub   a ZeroMQ PUB consumer alone (a preview, drop policy) with one viewer
#             (vorqi-zmq-sink -b) that must get every chunk;
#   kafka     a Kafka consumer alone, producing to a librdkafka mock cluster of three brokers on
#             loopback (vorqi-bench-kafka-mock, started once for the whole run), under its default
#             lag policy (detach), under which librdkafka copies every message;
#   kafka-hold  the same under the hold policy, its messages pointing into the ring;
#   all       the whole lab pipeline on one stream, every consumer holding the ring: the forward,
#             the file consumer, the ZeroMQ PUSH consumer with three workers and the Kafka consumer.
# CHAINS="forward all" (the environment) runs some of them only; forward is the reference and
# always runs.
# All in one run and one daemon, rate by rate in alternation, so that the ratios hold on a shared,
# noisy machine; the slowest consumer holds the ring, so a pipeline is as fast as its slowest one.
#   bench/vorqid_consumers.sh [max-rate-MB/s] [seconds-per-trial] [tmpfs-folder]
#                                                 (defaults 3000, 2 and /dev/shm)
# The source sends rate x seconds bytes in trains of eight (UDP_SEGMENT), paced to the rate; a try
# whose source fell short of the rate is run once more, and a rate it could not offer ends that
# pipeline's ladder without counting as a pass. A trial is lossless when the daemon received every
# byte, each sink says PASS with all of them (complete, in order, unchanged), and for the file
# pipeline the files hold as many bytes as were sent and the counter stream at the first and last
# word of each file and at eight places between (a spot check: reading gigabytes back in a shell
# would cost more than the trial); for the ZeroMQ pipeline both workers say PASS (every chunk they
# got is the counter stream at its offset) and their bytes add up to what was sent. A lossy try is
# run once more, since a machine shared with other work can lose a stream to a moment without a
# core; a pipeline leaves the ladder at the first rate that lost data twice. The daemon's data root
# is a scratch folder inside the tmpfs folder, emptied after every trial and removed at the end; the
# ring is 1024 MiB (the daemon's default). The daemon's processor time (every thread, user +
# system) from the source's start until every consumer has handed every byte on is reported per GB,
# each pipeline against (a) at the highest rate both carried without loss. With the defaults a
# ladder takes four to eight minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

max_rate=${1:-3000}
seconds=${2:-2}
tmpfs=${3:-/dev/shm}
build=${VORQI_BUILD_DIR:-build}
script_tag=vorqid_consumers
source scripts/lib.sh
build_targets -DVORQI_BENCH=ON -- vorqid vorqi-ctl vorqi-udp-source vorqi-udp-sink vorqi-zmq-sink \
  vorqi-bench-kafka-mock

size=8000
segments=8
ring_mib=1024
# The source counts as having offered a rate when it reached this share of it.
offered_share=0.95
# Places checked inside each recorded file besides its first and last word.
file_spots=8
# A ZeroMQ worker ends this many seconds after its last chunk: it cannot know when the stream is
# whole, since the other worker gets every other chunk.
worker_idle=2
rates=(100 200 300 500 700 1000 1300 1600 2000 2500 3000 3500 4000 5000 6000 7000 8000)
chains=(forward)
for c in ${CHAINS:-two-udp file zmq-push zmq-hold zmq-pub kafka kafka-hold all}; do
  [ "$c" = forward ] || chains+=("$c")
done
declare -A label=(
  [forward]="(a) forward to one sink"
  [two-udp]="(b) forward + second UDP consumer"
  [file]="(c) forward + file consumer (tmpfs)"
  [zmq-push]="(d) ZeroMQ PUSH to two workers"
  [zmq-hold]="(e) ZeroMQ PUSH, hold, two workers"
  [zmq-pub]="(i) ZeroMQ PUB, one viewer"
  [kafka]="(f) Kafka to a mock cluster"
  [kafka-hold]="(g) Kafka, hold"
  [all]="(h) forward+file+PUSH(3)+Kafka"
)
declare -A worker_count=([zmq-push]=2 [zmq-hold]=2 [zmq-pub]=1 [all]=3)
# The sink's flags per chain: a PUB consumer's peers are viewers.
declare -A worker_flags=([zmq-pub]=-b)
kafka_topic=vorqid-bench
# cost["<chain> <rate>"]: the daemon's processor seconds per GB in the lossless trial at that rate.
declare -A best=() alive=() note=() cost=()
for c in "${chains[@]}"; do
  best[$c]=0
  alive[$c]=1
  note[$c]=""
done

start_scratch
root=$(mktemp -d "$tmpfs/vorqid_consumers.XXXXXX")
trap 'cleanup; rm -rf "$root"' EXIT

"$bin/vorqid" --listen 127.0.0.1:0 --insecure --data-root "$root" >"$work/vorqid.log" &
vorqid_pid=$!
pids+=("$vorqid_pid")
wait_for "$work/vorqid.log" "vorqid listening on" 20
address=$(sed -n 's/^vorqid listening on \([0-9.:]*\).*/\1/p' "$work/vorqid.log")
# The cluster keeps only the last few MiB of the topic: it takes every trial's messages.
coproc mock { exec "$bin/vorqi-bench-kafka-mock" "$kafka_topic" 2>"$work/mock.err"; }
pids+=("$mock_PID")
read -r -t 20 _ bootstrap <&"${mock[0]}" || { echo "vorqid_consumers: no mock cluster: $(cat "$work/mock.err")" >&2; exit 1; }
ctl() { "$bin/vorqi-ctl" --address "$address" "$@"; }

# json_numbers NAME: every value of the field NAME in the service's JSON status, one a line. A
# consumer's count is `consumed` in the Daq status (vorqi-ctl before its typed status) and
# `handled` in the typed one.
json_numbers() { grep -o "\"$1\":\"\{0,1\}[0-9]*" | sed 's/.*[^0-9]//'; }

# start_sink LOG BYTES: starts a sink that expects BYTES on a port of its choosing and adds it to
# $sinks; read_sink_port LOG then tells the port.
start_sink() {
  : >"$1"
  # The sink ends as soon as every byte is in; after a loss, end_sinks ends it.
  "$bin/vorqi-udp-sink" -S -e "$2" -t $(( seconds + 90 )) 127.0.0.1:0 >>"$1" &
  pids+=($!)
  sinks+=($!)
}

# end_sinks: once the daemon has sent everything, gives each sink of $sinks two seconds to take the
# rest (room for a process that the shared machine did not run for a while), then ends it.
end_sinks() {
  local sink
  for sink in "${sinks[@]}"; do
    for _ in $(seq 40); do
      kill -0 "$sink" 2>/dev/null || break
      sleep 0.05
    done
    kill -INT "$sink" 2>/dev/null || true
    wait "$sink" || true
  done
}

# start_workers ENDPOINT COUNT [FLAG]: starts COUNT ZeroMQ workers (viewers with -b) connected to ENDPOINT, adds them to
# $workers and waits until the consumer has taken every connection.
start_workers() {
  local i
  for i in $(seq "$2"); do
    : >"$work/worker-$i.log"
    # A worker ends by itself once the stream has stopped; after a loss, end_workers ends it.
    "$bin/vorqi-zmq-sink" -S ${3:+"$3"} -i "$worker_idle" -t $(( seconds + 90 )) "$1" >>"$work/worker-$i.log" &
    pids+=($!)
    workers+=($!)
  done
  for i in $(seq "$2"); do
    wait_for "$work/worker-$i.log" "connected to" 10 || return 1
  done
}

# end_workers: once the daemon's run has stopped, gives each worker of $workers its idle time and
# two seconds more to end by itself, then ends it.
end_workers() {
  local worker
  for worker in "${workers[@]}"; do
    for _ in $(seq $(( (worker_idle + 2) * 20 ))); do
      kill -0 "$worker" 2>/dev/null || break
      sleep 0.05
    done
    kill -INT "$worker" 2>/dev/null || true
    wait "$worker" || true
  done
}

# workers_lossless BYTES COUNT: whether each of COUNT workers passed and their bytes add up to
# BYTES; says why not.
workers_lossless() {
  local i total=0 received verdict
  for i in $(seq "$2"); do
    received=$(sed -n 's/^summary .* bytes=\([0-9]*\) .*/\1/p' "$work/worker-$i.log")
    verdict=$(sed -n 's/^summary .* verdict=\([A-Z]*\).*/\1/p' "$work/worker-$i.log")
    if [ "$verdict" != PASS ]; then
      echo "worker $i: $(grep -v '^summary' "$work/worker-$i.log" | tr '\n' ' ')"
      return 1
    fi
    total=$(( total + ${received:-0} ))
  done
  [ "$total" = "$1" ] && return 0
  echo "the workers got $total bytes of $1"
  return 1
}

# process_seconds PID: the processor time (user + system) the process has used so far, its ended
# threads included.
process_seconds() {
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($12 + $13) / hz }'
}

# sink_lossless LOG BYTES: whether the sink writing LOG received BYTES and passed.
sink_lossless() {
  local received verdict
  received=$(sed -n 's/^summary .* bytes=\([0-9]*\) .*/\1/p' "$1")
  verdict=$(sed -n 's/^summary .* verdict=\([A-Z]*\).*/\1/p' "$1")
  [ "${received:-0}" = "$2" ] && [ "$verdict" = PASS ]
}

# word_at FILE OFFSET: the little-endian 64-bit word at OFFSET of FILE, in decimal.
word_at() { od -A n -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }

# files_lossless PATTERN BYTES: whether the files matching PATTERN (in their numbered order) hold
# BYTES bytes in all and, at the places checked, the counter stream from its start.
files_lossless() {
  local files=() start=0 file length first last spot offset
  mapfile -t files < <(compgen -G "$1" | sort)
  [ "${#files[@]}" -gt 0 ] || { echo "no file recorded"; return 1; }
  for file in "${files[@]}"; do
    length=$(stat -c %s "$file")
    # The first and last whole counter words inside this file, as stream positions.
    first=$(( (start + 7) / 8 * 8 ))
    last=$(( (start + length) / 8 * 8 - 8 ))
    if [ "$last" -ge "$first" ]; then
      for spot in $(seq 0 $(( file_spots + 1 ))); do
        offset=$(( first + (last - first) / 8 * spot / (file_spots + 1) * 8 ))
        if [ "$(word_at "$file" $(( offset - start )))" != $(( offset / 8 )) ]; then
          echo "$(basename "$file"): the word at stream byte $offset is not the counter's"
          return 1
        fi
      done
    fi
    start=$(( start + length ))
  done
  [ "$start" = "$2" ] && return 0
  echo "files hold $start bytes of $2"
  return 1
}

# trial CHAIN RATE RUN: prints "<sent> <received by the daemon> <offered MB/s> <daemon's processor
# seconds>"; status 0 when nothing was lost anywhere.
trial() {
  local chain=$1 rate=$2 run=$3 bytes port sink_a sink_b consumers status received consumed
  bytes=$(awk -v r="$rate" -v s="$seconds" -v d="$size" 'BEGIN { printf "%.0f", int(r * 1e6 * s / d) * d }')
  sinks=()
  workers=()
  local zmq="{\"zmqPush\": {\"endpoint\": \"tcp://127.0.0.1:*\"}"
  local hold="\"lagPolicy\": \"LAG_POLICY_HOLD\""
  local kafka="{\"kafka\": {\"topic\": \"$kafka_topic\", \"properties\": {\"bootstrap.servers\": \"$bootstrap\"}}"
  if [ "$chain" = forward ] || [ "$chain" = two-udp ] || [ "$chain" = file ] || [ "$chain" = all ]; then
    start_sink "$work/sink-a.log" "$bytes"
    sink_a=$(read_sink_port "$work/sink-a.log")
    consumers="{\"udpAddress\": {\"host\": \"127.0.0.1\", \"port\": $sink_a}}"
  fi
  case $chain in
    two-udp)
      start_sink "$work/sink-b.log" "$bytes"
      sink_b=$(read_sink_port "$work/sink-b.log")
      consumers+=", {\"udpAddress\": {\"host\": \"127.0.0.1\", \"port\": $sink_b}}" ;;
    file)
      consumers+=", {\"fileDestination\": {\"basename\": \"bench/run$run\", \"noDate\": true}}" ;;
    zmq-push)
      consumers="$zmq}" ;;
    zmq-hold)
      consumers="$zmq, $hold}" ;;
    zmq-pub)
      consumers="{\"zmqPub\": {\"endpoint\": \"tcp://127.0.0.1:*\"}}" ;;
    kafka)
      consumers="$kafka}" ;;
    kafka-hold)
      consumers="$kafka, $hold}" ;;
    all)
      consumers="{\"udpAddress\": {\"host\": \"127.0.0.1\", \"port\": $sink_a}, $hold}"
      consumers+=", {\"fileDestination\": {\"basename\": \"bench/run$run\", \"noDate\": true}}, $zmq, $hold}, $kafka, $hold}" ;;
  esac
  port=$(free_port)
  echo "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": $port}," \
    "\"bufferSize\": $ring_mib}, \"consumers\": [$consumers]}]}" >"$work/pipeline.json"
  ctl config "$work/pipeline.json" >/dev/null
  ctl start "$run" >/dev/null
  if [ -n "${worker_count[$chain]:-}" ]; then
    # The consumer bound a free port, which the status shows (beside the "*" it was given).
    start_workers "$(ctl status --json | grep -o 'tcp://127\.0\.0\.1:[0-9][0-9]*' | head -n 1)" \
      "${worker_count[$chain]}" "${worker_flags[$chain]:-}" || true
  fi
  local report cpu_before cpu_after
  cpu_before=$(process_seconds "$vorqid_pid")
  report=$("$bin/vorqi-udp-source" -s "$size" -g "$segments" -r "$rate" -b "$bytes" "127.0.0.1:$port")
  # Waits until every consumer has handled every byte sent (a file consumer may still be writing
  # what the ring holds), or nothing has moved for two seconds.
  local before= still=0
  for _ in $(seq 300); do
    status=$(ctl status --json)
    received=$(echo "$status" | json_numbers received | head -n 1)
    consumed=$(echo "$status" | json_numbers '\(consumed\|handled\)' | sort -n | head -n 1)
    [ "$received" = "$bytes" ] && [ "$consumed" = "$bytes" ] && break
    if [ "$received $consumed" = "$before" ]; then still=$(( still + 1 )); else still=0; fi
    [ "$still" -ge 20 ] && break
    before="$received $consumed"
    sleep 0.1
  done
  cpu_after=$(process_seconds "$vorqid_pid")
  end_sinks
  ctl stop >"$work/stop.log" 2>&1 || true
  end_workers
  local problems=() offered
  offered=$(echo "$report" | sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p')
  [ "${received:-0}" = "$bytes" ] || problems+=("the daemon received ${received:-0} bytes of $bytes")
  if [ "${#sinks[@]}" != 0 ]; then
    sink_lossless "$work/sink-a.log" "$bytes" || problems+=("forward sink: $(grep -v '^summary' "$work/sink-a.log" | tr '\n' ' ')")
  fi
  if [ "$chain" = two-udp ]; then
    sink_lossless "$work/sink-b.log" "$bytes" || problems+=("second sink: $(grep -v '^summary' "$work/sink-b.log" | tr '\n' ' ')")
  fi
  if [ "$chain" = file ] || [ "$chain" = all ]; then
    local why
    why=$(files_lossless "$root/bench/run${run}_run$(printf %06u "$run")_s0c1_*.dat" "$bytes") || problems+=("files: $why")
  fi
  if [ -n "${worker_count[$chain]:-}" ]; then
    local why
    why=$(workers_lossless "$bytes" "${worker_count[$chain]}") || problems+=("workers: $why")
  fi
  # Every consumer handled every byte (the wait above), and none said it lost any at the end.
  [ "${consumed:-0}" = "$bytes" ] || problems+=("a consumer handled ${consumed:-0} bytes of $bytes")
  if grep -q '###' "$work/stop.log"; then problems+=("the stop reported: $(grep '###' "$work/stop.log" | tr '\n' ' ')"); fi
  rm -rf "${root:?}/bench"
  echo "$bytes ${received:-0} ${offered:-0} $(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')"
  [ "${#problems[@]}" = 0 ] && return 0
  {
    echo "$chain at $rate MB/s, run $run: $report"
    printf '  %s\n' "${problems[@]}"
    grep '###' "$work/stop.log" || true
  } >>"$work/failures"
  return 1
}

# short OFFERED RATE: whether the source fell short of the rate asked for.
short() {
  awk -v o="$1" -v r="$2" -v s="$offered_share" 'BEGIN { exit !(o < s * r) }'
}

cell() { printf ' | %-20s' "$1"; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores;" \
  "$seconds s per trial, $size-byte datagrams in trains of $segments, ring of $ring_mib MiB"
printf '%-6s' "MB/s"
for c in "${chains[@]}"; do cell "$c"; done
echo
top=0
run=0
for rate in "${rates[@]}"; do
  [ "$rate" -gt "$max_rate" ] && break
  top=$rate
  any=0
  printf '%-6s' "$rate"
  for c in "${chains[@]}"; do
    if [ "${alive[$c]}" != 1 ]; then
      cell "-"
      continue
    fi
    any=1
    # Two tries: a source that fell short had its core taken by the rest of the machine, and so
    # may a consumer that lost data once.
    for attempt in 1 2; do
      run=$(( run + 1 ))
      if result=$(trial "$c" "$rate" "$run"); then lossless=1; else lossless=0; fi
      read -r sent received offered cpu <<<"$result"
      if [ "$lossless" = 1 ] && ! short "$offered" "$rate"; then
        break
      fi
    done
    if [ "$lossless" = 0 ] && [ "$received" != "$sent" ]; then
      cell "lost $(( (sent - received) / 1000 )) kB"
      alive[$c]=0
    elif [ "$lossless" = 0 ]; then
      cell "lost at a consumer"
      alive[$c]=0
    elif short "$offered" "$rate"; then
      cell "source at $offered"
      alive[$c]=0
      note[$c]="at least: the source could not offer $rate MB/s"
    else
      cell "ok"
      best[$c]=$rate
      cost["$c $rate"]=$(awk -v s="$cpu" -v b="$sent" 'BEGIN { printf "%.2f", s / (b / 1e9) }')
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
  echo "What was lost where a pipeline failed (every try that lost data):"
  sed 's/^/  /' "$work/failures"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Highest rate without loss at every consumer, $size-byte datagrams in (ratio to (a)):"
for c in "${chains[@]}"; do
  printf '  %-40s %6s MB/s  %-5s %s\n' "${label[$c]}" "${best[$c]}" "$(ratio "${best[$c]}" "${best[forward]}")" \
    "${note[$c]:+(${note[$c]})}"
done
# A pipeline that never failed has a lower bound for its rate, and so the ratio a bound too.
for c in "${chains[@]:1}"; do
  printf '  %-8s / forward = %s\n' "$c" "$(bounded_ratio "${best[$c]}" "${note[$c]}" "${best[forward]}" "${note[forward]}")"
done
# Per GB, the daemon's idle work (polls, status) weighs more at a low rate: costs are compared at
# one rate.
echo "The daemon's processor seconds per GB, at the highest rate both the pipeline and (a) carried"
echo "without loss (ratio to (a)):"
for c in "${chains[@]:1}"; do
  common=$(( best[$c] < best[forward] ? best[$c] : best[forward] ))
  printf '  %-40s at %4s MB/s: %5s s/GB against %5s  %s\n' "${label[$c]}" "$common" "${cost["$c $common"]:-n/a}" \
    "${cost["forward $common"]:-n/a}" "$(ratio "${cost["$c $common"]:-0}" "${cost["forward $common"]:-0}")"
done
# The whole pipeline against the slowest of its consumers alone ((c) stands for the file consumer,
# which never runs without the forward).
if [ -n "${best[all]:-}" ]; then
  slowest=
  for c in forward file zmq-hold kafka-hold; do
    [ -n "${best[$c]:-}" ] || continue
    if [ -z "$slowest" ] || [ "${best[$c]}" -lt "${best[$slowest]}" ]; then slowest=$c; fi
  done
  printf '  all / slowest alone (%s, %s MB/s) = %s\n' "$slowest" "${best[$slowest]}" \
    "$(bounded_ratio "${best[all]}" "${note[all]}" "${best[$slowest]}" "${note[$slowest]}")"
fi
