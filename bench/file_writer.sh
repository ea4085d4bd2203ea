#!/usr/bin/env bash
# Recording benchmark: how fast vorqid's file writer takes a UDP stream to a file on the local disk,
# next to the same stream only drained (the UDP path's own rate) and to dd writing the same amount
# with the writer's block size, all in one run, in alternation.
#   bench/file_writer.sh [MB] [rounds] [dir]     (default 1000 MB, 3 rounds, a scratch folder)
# Each trial is bounded: the source sends MB megabytes as fast as it can, and the trial ends when
# the service has handled everything that arrived (at most 60 s).
set -euo pipefail
cd "$(dirname "$0")/.."

megabytes=${1:-1000}
rounds=${2:-3}
build=${VORQI_BUILD_DIR:-build}
script_tag=file_writer
source scripts/lib.sh
build_targets -- vorqid vorqi-ctl vorqi-udp-source

block=1048576
bytes=$(( megabytes * 1000000 ))
start_scratch
dir=${3:-$work/disk}
mkdir -p "$dir"

"$bin/vorqid" --listen 127.0.0.1:0 --data-root "$dir" >"$work/vorqid.log" &
pids+=($!)
wait_for "$work/vorqid.log" "vorqid listening on" 20
address=$(sed -n 's/^vorqid listening on \([0-9.:]*\).*/\1/p' "$work/vorqid.log")
ctl() { "$bin/vorqi-ctl" --address "$address" "$@"; }

# now_ns: a monotonic-enough clock in nanoseconds.
now_ns() { date +%s%N; }

# The first number after "name": in the service's JSON status.
json_number() { sed -n "s/.*\"$1\":\"\{0,1\}\([0-9]*\).*/\1/p" | head -1; }

# trial KIND RUN: prints "<bytes handled> <seconds>" for a stream drained (drain) or written to
# files (file), from the first datagram sent until the consumer has handled all that arrived.
trial() {
  local kind=$1 run=$2 port consumer= status received consumed t0 t1
  port=$(free_port)
  [ "$kind" = file ] && consumer=", \"consumers\": [{\"fileDestination\": {\"basename\": \"bench/run$run\", \"noDate\": true, \"maxChunkSize\": $block}}]"
  echo "{\"streams\": [{\"receiver\": {\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": $port}, \"bufferSize\": 2048}$consumer}]}" \
    >"$work/pipeline.json"
  ctl config "$work/pipeline.json" >/dev/null
  ctl start "$run" >/dev/null
  t0=$(now_ns)
  "$bin/vorqi-udp-source" -q -b "$bytes" "127.0.0.1:$port"
  for _ in $(seq 600); do
    status=$(ctl status --json)
    received=$(echo "$status" | json_number received)
    consumed=$(echo "$status" | json_number consumed)
    [ -n "$received" ] && [ "$received" = "$consumed" ] && [ "$received" -gt 0 ] && break
    sleep 0.1
  done
  t1=$(now_ns)
  ctl stop >/dev/null
  rm -rf "${dir:?}/bench"
  echo "${consumed:-0} $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
}

# dd_trial: prints "<bytes> <seconds>" for dd writing the same amount with the same block size.
dd_trial() {
  local t0 t1 count=$(( (bytes + block - 1) / block ))
  t0=$(now_ns)
  dd if=/dev/zero of="$dir/dd.bin" bs=$block count=$count status=none
  t1=$(now_ns)
  rm -f "$dir/dd.bin"
  echo "$(( count * block )) $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
}

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s / 1e6 : 0) }'; }

declare -A total=([drain]=0 [file]=0 [dd]=0)
printf '%-6s | %-22s | %-22s | %-22s\n' round "UDP, drained (MB/s)" "UDP, to files (MB/s)" "dd bs=1M (MB/s)"
for round in $(seq "$rounds"); do
  read -r nd sd <<<"$(trial drain $(( round * 2 )))"
  read -r nf sf <<<"$(trial file $(( round * 2 + 1 )))"
  read -r nx sx <<<"$(dd_trial)"
  rd=$(rate "$nd" "$sd"); rf=$(rate "$nf" "$sf"); rx=$(rate "$nx" "$sx")
  printf '%-6s | %-22s | %-22s | %-22s\n' "$round" "$rd" "$rf" "$rx"
  total[drain]=$(( total[drain] + rd )); total[file]=$(( total[file] + rf )); total[dd]=$(( total[dd] + rx ))
done

echo
echo "Mean over $rounds rounds of $megabytes MB, writes of at most $block bytes:"
for k in drain file dd; do
  printf '  %-6s %6d MB/s\n' "$k" $(( total[$k] / rounds ))
done
awk -v f="${total[file]}" -v d="${total[drain]}" -v x="${total[dd]}" 'BEGIN {
  printf "  file writer / UDP path = %.2f   file writer / dd = %.2f\n", (d > 0 ? f / d : 0), (x > 0 ? f / x : 0) }'
