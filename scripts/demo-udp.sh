#!/usr/bin/env bash
# Demo of vorqi's main job on loopback: the project's UDP source sends a verifiable stream of
# 8192-byte datagrams to vorqi, vorqi forwards it in datagrams of at most 1024 bytes to the
# project's UDP sink, and the sink checks every byte. Installs what is missing and builds first.
#   scripts/demo-udp.sh [seconds]   (default 3 seconds of data, about 5 seconds of run)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3}
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vorqi vorqi-udp-source vorqi-udp-sink >/dev/null
bin=build/bin

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until file $1 contains text $2, for at most $3 seconds.
wait_for() {
  for _ in $(seq $(( $3 * 10 ))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for \"$2\"" >&2
  return 1
}

# A loopback UDP port that nothing is bound to right now.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$(( 20000 + RANDOM % 30000 ))
    if ! ss -Hun state all "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

"$bin/vorqi-udp-sink" -m 1024 -t $(( seconds + 30 )) 127.0.0.1:0 >"$work/sink.log" &
pids+=($!)
sink_pid=$!
wait_for "$work/sink.log" "listening on" 10
sink_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/sink.log")
in_port=$(free_port)

echo "== vorqi 127.0.0.1:$in_port -> sink 127.0.0.1:$sink_port, stopping after $seconds s of data"
"$bin/vorqi" -b 64 -t "$seconds" "127.0.0.1:$in_port" "127.0.0.1:$sink_port" > >(tee "$work/vorqi.log") &
pids+=($!)
vorqi_pid=$!
wait_for "$work/vorqi.log" "Started DataSender 0" 20

"$bin/vorqi-udp-source" -s 8192 -r 100 -d "$(( seconds - 1 )).5" "127.0.0.1:$in_port" >"$work/source.log"
wait "$vorqi_pid"

kill -INT "$sink_pid"
set +e
wait "$sink_pid"
verdict=$?
set -e
echo "== source: $(cat "$work/source.log")"
echo "== sink:"
sed 1d "$work/sink.log"
exit "$verdict"
