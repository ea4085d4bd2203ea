#!/usr/bin/env bash
# Demo of vorqi's main job on loopback: the project's UDP source sends a verifiable stream of
# 8192-byte datagrams to vorqi, vorqi forwards it in datagrams of at most 1024 bytes to the
# project's UDP sink, and the sink checks every byte. Installs what is missing and builds first.
#   scripts/demo-udp.sh [seconds]   (default 3 seconds of data, about 5 seconds of run)
# VORQI_BUILD_DIR sets the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3}
build=${VORQI_BUILD_DIR:-build}
script_tag=demo
source scripts/lib.sh
build_targets -- vorqi vorqi-udp-source vorqi-udp-sink

start_scratch

"$bin/vorqi-udp-sink" -m 1024 -t $(( seconds + 30 )) 127.0.0.1:0 >"$work/sink.log" &
pids+=($!)
sink_pid=$!
sink_port=$(read_sink_port "$work/sink.log")

echo "== vorqi on a free port -> sink 127.0.0.1:$sink_port, stopping after $seconds s of data"
"$bin/vorqi" -b 64 -t "$seconds" 127.0.0.1:0 "127.0.0.1:$sink_port" > >(tee "$work/vorqi.log") &
pids+=($!)
vorqi_pid=$!
in_port=$(read_vorqi_port "$work/vorqi.log")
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
