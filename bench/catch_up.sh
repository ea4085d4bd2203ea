#!/usr/bin/env bash
# Catch-up benchmark: what a feed that reads back from the recording costs the recording. vorqid
# records one UDP stream of 8000-byte datagrams to files on a local disk, in two kinds of trial
# run in alternation on the same folder and daemon:
#   alone     the file consumer alone (the reference of the ratio);
#   catch-up  the same, and beside it a ZeroMQ PUSH feed under the catch-up lag policy that has no
#             worker while the first part of the stream is recorded, so that it lets go of the ring
#             and falls that part behind; one worker (vorqi-zmq-sink) joins as the second part
#             starts, and the feed reads the first part back from the recording while the
#             recording goes on.
#   bench/catch_up.sh [rounds] [ring-MiB] [dir]      (defaults 3, 2048 and /var/tmp)
# Each trial sends the lead (70 % of the ring, more than the half a lagging feed may hold) and waits
# until it is on disk; then the burst (80 % of the ring) leaves the source as fast as it can (up to
# $VORQI_SOURCE_RATE MB/s, 4000 by default), faster than a disk takes it, so that the ring holds
# the writer's backlog and the writer works flat out: the recording's rate is the burst over the
# time from its first datagram until the file consumer's durable mark has all of it (the status
# is asked every 20 ms). Neither part can fill the ring, whatever the disk's rate. The feed's
# catch-up rate is its worker's: the bytes it got over the time from its first chunk to its last
# (the whole stream, the lead read back from the files and what followed). A trial counts only
# when the run ends clean (vorqi-ctl stop), vorqi-ctl verify finds its files as the manifest says
# and, in a catch-up trial, the worker got every byte of the stream once and in order, each chunk
# the counter stream at its offset (its PASS). The growth of the page cache (Cached in
# /proc/meminfo, the whole machine's) over each trial is shown: the recording is written with
# direct writes, and the feed reads it back without keeping it in the cache. So is where the
# processor time went during the burst (the source, each of the daemon's threads, the worker), to
# tell a disk that both the writer and the feed's reads share from cores that are the limit: pin
# the run (taskset) to see the latter; the same run on a tmpfs folder takes the disk away.
# Trials alternate (alone first in odd rounds, catch-up first in even ones), and the medians of
# the rounds give the ratio: machines and disks are shared and noisy. `dir` must be on the disk
# being measured (tmpfs measures memory, and takes no direct writes); a trial writes 1.5 x the ring
# and removes its files after the check. With the defaults a round takes about half a minute.
# The target: the recording beside a catching-up feed keeps >= 0.9 x the rate of the recording
# alone.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
ring_mib=${2:-2048}
parent=${3:-/var/tmp}
build=${VORQI_BUILD_DIR:-build}
script_tag=catch_up
source scripts/lib.sh

size=8000
segments=8
source_rate=${VORQI_SOURCE_RATE:-4000}
# The writer's block (the file consumer's maxChunkSize), as bench/file_writer.sh writes.
block=$(( 4 << 20 ))
chunk=$(( 1 << 20 ))
# The worker ends this long after its last chunk.
worker_idle=2
# A recording no faster than this share of what the source offered was held back by the source.
offered_share=0.95

for value in "$rounds" "$ring_mib"; do
  if ! [[ $value =~ ^[0-9]+$ ]] || [ "$value" -eq 0 ]; then
    echo "catch_up: rounds and ring-MiB must be whole numbers above 0, got \"$value\"" >&2
    exit 2
  fi
done
if [ ! -d "$parent" ]; then
  echo "catch_up: no folder $parent" >&2
  exit 2
fi
build_targets -- vorqid vorqi-ctl vorqi-udp-source vorqi-zmq-sink

ring_bytes=$(( ring_mib << 20 ))
lead=$(( ring_bytes * 7 / 10 / size * size ))
burst=$(( ring_bytes * 8 / 10 / size * size ))

start_scratch
root=$(mktemp -d "$parent/catch_up.XXXXXX")
trap 'cleanup; rm -rf "$root"' EXIT
root=$(cd "$root" && pwd -P)

"$bin/vorqid" --listen 127.0.0.1:0 --insecure --data-root "$root" >"$work/vorqid.log" 2>&1 &
vorqid=$!
pids+=("$vorqid")
wait_for "$work/vorqid.log" "vorqid listening on" 20
address=$(sed -n 's/^vorqid listening on \([0-9.:]*\).*/\1/p' "$work/vorqid.log")
ctl() { "$bin/vorqi-ctl" --address "$address" "$@"; }

now_ns() { date +%s%N; }

# json_numbers NAME: every value of the field NAME in the typed status's JSON, one a line.
json_numbers() { grep -o "\"$1\":\"\{0,1\}[0-9]*" | sed 's/.*[^0-9]//' || true; }

cached_kb() { awk '$1 == "Cached:" { print $2 }' /proc/meminfo; }

# wait_durable BYTES: waits until the recording's durable mark reaches BYTES, or nothing has moved
# for ten seconds; sets $durable and $durable_at (now_ns when it got there).
wait_durable() {
  local before='' still=0
  while :; do
    durable=$(ctl --json status 2>/dev/null | json_numbers durable | head -n 1)
    durable_at=$(now_ns)
    [ "${durable:-0}" -ge "$1" ] && return 0
    if [ "${durable:-0}" = "$before" ]; then still=$(( still + 1 )); else still=0; fi
    [ "$still" -ge 500 ] && return 1
    before=${durable:-0}
    sleep 0.02
  done
}

# cpu_shares BEFORE AFTER SOURCE_SECONDS WALL: where the processor time went between two
# thread_seconds listings of the daemon and the worker, in shares of one core over WALL seconds:
# "source 95%, rx-udp0 40%, fw0 35%, worker 60%"; threads under 5% are left out.
cpu_shares() {
  awk -v src="$3" -v wall="$4" '
    FNR == NR { before[$1] = $2; next }
    { d = ($2 - before[$1]) / wall * 100; if (d >= 5) line = line sprintf(", %s %.0f%%", $1, d) }
    END { printf "source %.0f%%%s\n", src / wall * 100, line }' "$1" "$2"
}

# snapshot OUT: the daemon's threads' processor seconds by name, and the worker's as "worker".
snapshot() {
  {
    thread_seconds "$vorqid"
    [ -n "$worker" ] && thread_seconds "$worker" | awk '{ t += $2 } END { printf "worker %.3f\n", t }'
  } >"$1"
}

# send BYTES FROM: the counter stream from stream offset FROM to the stream's port; the source's
# report line.
send() {
  "$bin/vorqi-udp-source" -s "$size" -g "$segments" -r "$source_rate" -b "$1" -o "$2" "127.0.0.1:$port"
}

# trial KIND RUN: one run of KIND (alone or catch-up); sets $rate (the recording's MB/s over the
# burst), $offered (the source's), $feed_rate (the worker's MB/s, catch-up only) and $cached (the
# page cache's growth in MB); status 0 when nothing was lost. What went wrong goes to
# $work/failures.
trial() {
  local kind=$1 run=$2 consumers pipeline report t0 worker='' problems=() stop_status=0 cached0 manifest
  rate=0
  offered=0
  feed_rate=-
  port=$(free_port)
  consumers="{\"fileDestination\": {\"basename\": \"bench/run$run\", \"noDate\": true, \"maxChunkSize\": $block}}"
  [ "$kind" = catch-up ] && consumers+=", {\"zmqPush\": {\"endpoint\": \"tcp://127.0.0.1:*\", \"chunkSize\": $chunk},
    \"lagPolicy\": \"LAG_POLICY_CATCH_UP\"}"
  pipeline="{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": $port},"
  echo "$pipeline \"bufferSize\": $ring_mib}, \"consumers\": [$consumers]}]}" >"$work/pipeline.json"
  ctl config "$work/pipeline.json" >/dev/null
  ctl start "$run" >/dev/null
  cached0=$(cached_kb)
  send "$lead" 0 >/dev/null
  wait_durable "$lead" || problems+=("the lead reached the disk only up to ${durable:-0} of $lead bytes")
  if [ "$kind" = catch-up ]; then
    : >"$work/worker.log"
    # The consumer bound a free port, which the status shows.
    "$bin/vorqi-zmq-sink" -S -i "$worker_idle" -t 600 \
      "$(ctl --json status | grep -o 'tcp://127\.0\.0\.1:[0-9][0-9]*' | head -n 1)" >>"$work/worker.log" &
    worker=$!
    pids+=("$worker")
    wait_for "$work/worker.log" "connected to" 10 || problems+=("the worker did not connect")
  fi
  snapshot "$work/cpu0"
  t0=$(now_ns)
  # `times` adds the source's processor time, user then system, as its last line.
  report=$( { send "$burst" "$lead"; times; } )
  wait_durable $(( lead + burst )) || problems+=("the recording reached only ${durable:-0} of $(( lead + burst )) bytes")
  snapshot "$work/cpu1"
  local source_cpu
  source_cpu=$(echo "$report" | tail -n 1 | awk '{ for (i = 1; i <= NF; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } }
    END { print t + 0 }')
  profile=$(cpu_shares "$work/cpu0" "$work/cpu1" "$source_cpu" "$(awk -v a="$t0" -v b="$durable_at" 'BEGIN { print (b - a) / 1e9 }')")
  rate=$(awk -v n="$burst" -v a="$t0" -v b="$durable_at" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) / 1e6 }')
  offered=$(echo "$report" | sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p' | head -n 1)
  if [ -n "$worker" ]; then
    wait "$worker" || true
    local got verdict
    got=$(sed -n 's/^summary .* bytes=\([0-9]*\) .*/\1/p' "$work/worker.log")
    verdict=$(sed -n 's/^summary .* verdict=\([A-Z]*\).*/\1/p' "$work/worker.log")
    feed_rate=$(sed -n 's/^summary .* rate=\([0-9.]*\) .*/\1/p' "$work/worker.log" | awk '{ printf "%.0f", $1 }')
    [ "${got:-0}" = $(( lead + burst )) ] && [ "$verdict" = PASS ] ||
      problems+=("the worker: $(grep -v '^summary' "$work/worker.log" | tr '\n' ' ')")
  fi
  cached=$(( ($(cached_kb) - cached0) / 1024 ))
  ctl stop >"$work/stop.log" 2>&1 || stop_status=$?
  [ "$stop_status" = 0 ] || problems+=("stop ended with status $stop_status: $(grep '###' "$work/stop.log" | tr '\n' ' ')")
  manifest=$root/bench/run${run}_run$(printf %06u "$run").json
  "$bin/vorqi-ctl" verify "$manifest" >"$work/verify.log" 2>&1 ||
    problems+=("vorqi-ctl verify: $(tr '\n' ' ' <"$work/verify.log")")
  rm -rf "${root:?}/bench"
  [ "${#problems[@]}" = 0 ] && return 0
  {
    echo "$kind, run $run: $(echo "$report" | head -n 1)"
    printf '  %s\n' "${problems[@]}"
  } >>"$work/failures"
  return 1
}

# held_by_source RATE OFFERED: whether the recording went as fast as the source offered.
held_by_source() { awk -v r="$1" -v o="$2" -v s="$offered_share" 'BEGIN { exit !(r >= s * o) }'; }

fstype=$(df --output=fstype "$root" | tail -n 1 | tr -d ' ')
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "data root on $(df --output=source "$root" | tail -n 1) ($fstype); ring $ring_mib MiB; lead $(( lead / 1000000 )) MB," \
  "then a burst of $(( burst / 1000000 )) MB at up to $source_rate MB/s; writer block $(( block >> 20 )) MiB"
[ "$fstype" = tmpfs ] && echo "### the data root is on tmpfs: the figures are of memory, not of a disk"
printf '%-6s | %-22s | %-22s | %-18s\n' round "alone MB/s (source)" "catch-up MB/s (source)" "feed MB/s"
alone=()
beside=()
feeds=()
run=0
for round in $(seq "$rounds"); do
  order=(alone catch-up)
  [ $(( round % 2 )) = 0 ] && order=(catch-up alone)
  declare -A cell=([catch-up]=- [alone]=-) cpu=([catch-up]=- [alone]=-)
  feed_cell=-
  for kind in "${order[@]}"; do
    run=$(( run + 1 ))
    if trial "$kind" "$run"; then
      cpu[$kind]=$profile
      cell[$kind]="$rate ($offered)"
      held_by_source "$rate" "$offered" && cell[$kind]+=" src"
      cell[$kind]+=" +${cached}M"
      if [ "$kind" = alone ]; then
        alone+=("$rate")
      else
        beside+=("$rate")
        feeds+=("$feed_rate")
        feed_cell=$feed_rate
      fi
    else
      cell[$kind]="lost"
    fi
  done
  printf '%-6s | %-22s | %-22s | %-18s\n' "$round" "${cell[alone]}" "${cell[catch-up]}" "$feed_cell"
  printf '         CPU in the burst, alone: %s\n         CPU in the burst, catch-up: %s\n' "${cpu[alone]}" "${cpu[catch-up]}"
  unset cell cpu
done

echo
if [ -s "$work/failures" ]; then
  echo "What went wrong in the trials that failed:"
  sed 's/^/  /' "$work/failures"
fi
echo "(source): what the source offered; src: the recording went as fast as that, and so measured the"
echo "source, not the disk; +M: the page cache's growth over the trial. CPU: shares of one core from the"
echo "burst's first datagram until it was on disk (the source, the daemon's threads, the worker)."
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
median_alone=$(median "${alone[@]}")
median_beside=$(median "${beside[@]}")
echo "Median over the rounds that passed:"
printf '  %-44s %6s MB/s (%d rounds)\n' "recording alone" "$median_alone" "${#alone[@]}"
printf '  %-44s %6s MB/s (%d rounds)\n' "recording beside a feed catching up" "$median_beside" "${#beside[@]}"
printf '  %-44s %6s MB/s\n' "the feed's catch-up rate (its worker's)" "$(median "${feeds[@]}")"
result=$(ratio "$median_beside" "$median_alone")
verdict=$(awk -v r="$result" 'BEGIN { print (r != "n/a" && r >= 0.9 ? "met" : "missed") }')
echo "  recording beside / alone = $result (target >= 0.9: $verdict)"
