#!/usr/bin/env bash
# Demo of vorqi's main job: the emulated readout card writes its counter stream into vorqi's ring
# by DMA (the emulator preloaded into the unchanged vorqi), vorqi forwards it in datagrams of at
# most 1024 bytes to the project's UDP sink, and the sink checks every byte. Shows vorqi's status
# table and the sink's verdict. Installs what is missing and builds first.
#   scripts/demo-pcie.sh [seconds]   (default 3 seconds of data, about 6 seconds of run)
# VORQI_EMU_DMA_RATE sets the card's rate in bytes per second (default 200000000);
# VORQI_BUILD_DIR the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3}
build=${VORQI_BUILD_DIR:-build}
rate=${VORQI_EMU_DMA_RATE:-200000000}
script_tag=demo
source scripts/lib.sh
build_targets -- vorqi vorqi-udp-sink vorqi_emu
emu=$(cd "$build/lib" && pwd)/libvorqi_emu.so

start_scratch

# The sink ends five seconds after the last datagram, once vorqi has drained its ring (its idle
# clock runs from its start, so it also waits that long for vorqi to set up).
"$bin/vorqi-udp-sink" -m 1024 -i 5 -t $(( seconds + 60 )) 127.0.0.1:0 >"$work/sink.log" &
sink_pid=$!
pids+=("$sink_pid")
sink_port=$(read_sink_port "$work/sink.log")

echo "== emulated card (stream 0, $rate B/s) -> vorqi -> sink 127.0.0.1:$sink_port, for $seconds s"
VORQI_EMU_DMA_RATE=$rate LD_PRELOAD="$emu" \
  "$bin/vorqi" -b 256 -t "$seconds" 0 "127.0.0.1:$sink_port"

set +e
wait "$sink_pid"
verdict=$?
set -e
pids=()
echo "== sink:"
sed 1d "$work/sink.log"
exit "$verdict"
