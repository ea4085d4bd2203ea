#!/usr/bin/env bash
# Kafka benchmark: vorqi's Kafka consumer against the bare librdkafka producer it is built on and
# against kcat's producer (kcat -P), all sending the same bytes (the counter stream) in the same
# messages with the same delivery settings (an idempotent producer, acks=all) to one librdkafka
# mock cluster of three brokers on loopback (vorqi-bench-kafka-mock, a process of its own).
#   bench/kafka_produce.sh [MiB] [rounds] [tmpfs-folder]        (defaults 1024, 5 and /dev/shm)
# vorqi's side is vorqi-bench-kafka-produce: a receiver thread writes the stream into a ring as it
# would arrive and a KafkaProducer produces it from there, in messages of the consumer's default
# size: "vorqi" under the hold policy, its messages pointing into the ring, "vorqi-copy" with
# librdkafka copying each message (as under drop and detach). "memory" is the same program's bare producer with the
# consumer's settings, sending from one buffer without a ring (the baseline of the ratios). kcat's
# side, when kcat is installed, sends the same bytes, split once into files of that size in the
# tmpfs folder, each file one message. A round runs every side, the first taking turns from round
# to round, each to a topic of its own. A run counts only when its producer exits 0 (vorqi's reports every
# message delivered) and the end offset of the topic's partition, asked of the cluster afterwards,
# is the number of messages. Both programs are timed whole, start-up and the final flush included.
# Prints each run's MB/s and processor seconds per GB (user + system) of the producer and of the
# cluster's process meanwhile, then the medians and the ratios to memory (and kcat).
# Only the delivery settings and the message size limit are set alike: vorqi's consumer bounds its
# producer's queue to a few messages (the ring holds the rest), kcat keeps librdkafka's defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-1024}
rounds=${2:-5}
tmpfs=${3:-/dev/shm}
build=${VORQI_BUILD_DIR:-build}
script_tag=kafka_produce
source scripts/lib.sh
sides=(vorqi vorqi-copy memory)
if command -v kcat >/dev/null; then
  sides+=(kcat)
else
  echo "kafka_produce: kcat is not installed (Debian package kcat): its side is left out" >&2
fi
build_targets -DVORQI_BENCH=ON -- vorqi-bench-kafka-mock vorqi-bench-kafka-produce

start_scratch
files=$(mktemp -d "$tmpfs/kafka_produce.XXXXXX")
trap 'cleanup; rm -rf "$files"' EXIT

# What KafkaProducer adds to a message's size for its headers and the batch's framing: kcat's
# message.max.bytes is set as the consumer sets its own.
framing=512

read -r _ bytes _ _ count _ _ message _ < <("$bin/vorqi-bench-kafka-produce" split "$files" $(( mib * 1048576 )))
mapfile -t inputs < <(compgen -G "$files/m*" | sort)
[ "${#inputs[@]}" = "$count" ] || { echo "kafka_produce: $count messages split, ${#inputs[@]} files found" >&2; exit 1; }

topics=()
for round in $(seq "$rounds"); do
  for side in "${sides[@]}"; do topics+=("$side-$round"); done
done
coproc mock { exec "$bin/vorqi-bench-kafka-mock" "${topics[@]}" 2>"$work/mock.err"; }
mock_pid=$mock_PID
mock_in=${mock[1]}
mock_out=${mock[0]}
pids+=("$mock_pid")
read -r -t 20 _ bootstrap <&"$mock_out" || { echo "kafka_produce: no mock cluster: $(cat "$work/mock.err")" >&2; exit 1; }

# process_seconds PID: the processor time (user + system) the process has used so far, its ended
# threads included.
process_seconds() {
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($12 + $13) / hz }'
}

# end_offset TOPIC: the end offset of the topic's partition 0, as the cluster tells it.
end_offset() {
  local name low high
  echo "$1" >&"$mock_in"
  read -r -t 20 name low high <&"$mock_out" || return 1
  [ "$name" = "$1" ] && [ "$low" != error ] && echo "$high"
}

# run_side SIDE ROUND: one producer's run to its topic; prints "<seconds> <cpu-seconds>
# <cluster-cpu-seconds>"; status 0 when every message reached the partition.
run_side() {
  local side=$1 topic=$1-$2 status=0 before after offset
  local -a command
  case $side in
    vorqi) command=("$bin/vorqi-bench-kafka-produce" produce "$bootstrap" "$topic" "$bytes" "$message") ;;
    vorqi-copy) command=("$bin/vorqi-bench-kafka-produce" produce-copy "$bootstrap" "$topic" "$bytes" "$message") ;;
    memory) command=("$bin/vorqi-bench-kafka-produce" memory "$bootstrap" "$topic" "$bytes" "$message") ;;
    kcat)
      command=(kcat -P -b "$bootstrap" -t "$topic" -p 0 -X enable.idempotence=true -X acks=all
        -X message.max.bytes=$(( message + framing )) "${inputs[@]}") ;;
  esac
  before=$(process_seconds "$mock_pid")
  /usr/bin/time -f "%e %U %S" -o "$work/time" "${command[@]}" >"$work/$topic.log" 2>&1 || status=$?
  after=$(process_seconds "$mock_pid")
  offset=$(end_offset "$topic") || offset="unknown"
  tail -n 1 "$work/time" | awk -v b="$before" -v a="$after" '{ printf "%s %.2f %.2f\n", $1, $2 + $3, a - b }'
  [ "$status" = 0 ] && [ "$offset" = "$count" ] && return 0
  {
    echo "$side, round $2: exit status $status, end offset $offset of $count messages"
    sed 's/^/    /' "$work/$topic.log" | tail -n 5
  } >>"$work/failures"
  return 1
}

per_gb() { awk -v s="$1" -v b="$bytes" 'BEGIN { printf "%.2f", s / (b / 1e9) }'; }
mb_per_s() { awk -v s="$1" -v b="$bytes" 'BEGIN { if (s > 0) printf "%.1f", b / 1e6 / s; else print 0 }'; }

declare -A label=(
  [vorqi]="vorqi (from the ring, hold)"
  [vorqi-copy]="vorqi (copied)"
  [memory]="bare producer from memory"
  [kcat]="kcat -P (one file a message)"
)
declare -A rates=() cpus=() clusters=() passes=()

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $bytes bytes a run in $count" \
  "messages of $message bytes; enable.idempotence=true, acks=all; 3 mock brokers"
printf '%-6s %-6s %8s %8s %10s %18s\n' round side seconds MB/s "CPU s/GB" "cluster CPU s/GB"
for round in $(seq "$rounds"); do
  # The sides take turns at going first.
  order=("${sides[@]:round % ${#sides[@]}}" "${sides[@]:0:round % ${#sides[@]}}")
  for side in "${order[@]}"; do
    if result=$(run_side "$side" "$round"); then verdict=ok; else verdict="FAILED"; fi
    read -r seconds cpu cluster <<<"$result"
    printf '%-6s %-6s %8s %8s %10s %18s %s\n' "$round" "$side" "$seconds" "$(mb_per_s "$seconds")" \
      "$(per_gb "$cpu")" "$(per_gb "$cluster")" "$([ "$verdict" = ok ] || echo "$verdict")"
    if [ "$verdict" = ok ]; then
      rates[$side]+=" $(mb_per_s "$seconds")"
      cpus[$side]+=" $(per_gb "$cpu")"
      clusters[$side]+=" $(per_gb "$cluster")"
      passes[$side]=$(( ${passes[$side]:-0} + 1 ))
    fi
  done
done

echo
if [ -s "$work/failures" ]; then
  echo "Runs that did not deliver every message:"
  sed 's/^/  /' "$work/failures"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Medians over the runs that delivered every message:"
declare -A rate=() cpu=() cluster=()
for side in "${sides[@]}"; do
  # The lists are split into their values on purpose, one value a word.
  rate[$side]=$(median ${rates[$side]:-})
  cpu[$side]=$(median ${cpus[$side]:-})
  cluster[$side]=$(median ${clusters[$side]:-})
  printf '  %-38s %8s MB/s %7s CPU s/GB, cluster %6s CPU s/GB (%s of %s runs)\n' "${label[$side]}" \
    "${rate[$side]}" "${cpu[$side]}" "${cluster[$side]}" "${passes[$side]:-0}" "$rounds"
done
for side in "${sides[@]}"; do
  [ "$side" = memory ] && continue
  echo "  $side / memory: rate $(ratio "${rate[$side]}" "${rate[memory]}")," \
    "producer CPU per GB $(ratio "${cpu[$side]}" "${cpu[memory]}")," \
    "cluster CPU per GB $(ratio "${cluster[$side]}" "${cluster[memory]}")"
done
[ -s "$work/failures" ] && exit 1
exit 0
