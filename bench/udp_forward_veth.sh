#!/usr/bin/env bash
# The forwarding benchmark over a real network path: two network namespaces that this script makes,
# joined by a veth pair with jumbo frames. The source sends from one; the chains (vorqi, the bare
# forwarder, ...) and their sinks run in the other, so every datagram goes through a device's
# transmit and receive path and a real receive queue instead of loopback's shortcut.
#   bench/udp_forward_veth.sh [max-rate-MB/s] [seconds-per-trial] [streams]   (as udp_forward.sh)
# Then the loss accounting on that path: vorqi runs as the user nobody, who cannot force its socket's
# receive buffer past the system's limit, and is flooded beyond what it takes. What the sink missed
# must show in vorqi's own loss lines: each kernel drop loses one datagram or one train of at most
# eight, so the drops it reports must cover the missing bytes; a loss reported as smaller than what
# went missing fails the run.
# Needs root (namespaces); says so and exits 0 otherwise. The namespaces go with the script.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "udp_forward_veth: skipped: making network namespaces needs root"
  exit 0
fi
build=${VORQI_BUILD_DIR:-build}
script_tag=udp_forward_veth
source scripts/lib.sh

tag=vq$$
source_ns=$tag-src
forward_ns=$tag-fwd
source_address=10.201.0.1
forward_address=10.201.0.2
mtu=9000

start_scratch
remove_namespaces() {
  ip netns del "$source_ns" 2>/dev/null || true
  ip netns del "$forward_ns" 2>/dev/null || true
  cleanup
}
trap remove_namespaces EXIT

ip netns add "$source_ns"
ip netns add "$forward_ns"
ip link add "$tag-a" netns "$source_ns" type veth peer name "$tag-b" netns "$forward_ns"
ip -n "$source_ns" addr add "$source_address/24" dev "$tag-a"
ip -n "$forward_ns" addr add "$forward_address/24" dev "$tag-b"
for pair in "$source_ns $tag-a" "$forward_ns $tag-b"; do
  read -r ns dev <<<"$pair"
  ip -n "$ns" link set "$dev" mtu "$mtu" up
  ip -n "$ns" link set lo up
done
echo "veth path: source in $source_ns ($source_address), chains and sinks in $forward_ns" \
  "($forward_address), MTU $mtu"

VORQI_LISTEN_ADDRESS=$forward_address VORQI_SOURCE_NETNS=$source_ns \
  ip netns exec "$forward_ns" bench/udp_forward.sh "${1:-8000}" "${2:-2}" "${3:-1}"

# The flood: as nobody, well beyond the rate the path carries, for a few seconds.
bin=$build/bin
flood_rate=${VORQI_FLOOD_RATE:-4000}
flood_seconds=3
size=8000
sink_port=$(ip netns exec "$forward_ns" bash -c "source scripts/lib.sh; free_port")
bytes=$(( flood_rate * 1000000 * flood_seconds / size * size ))
: >"$work/flood-sink.log"
: >"$work/flood-vorqi.log"
ip netns exec "$forward_ns" "$bin/vorqi-udp-sink" -S -e "$bytes" -i 2 -t 60 "127.0.0.1:$sink_port" \
  >>"$work/flood-sink.log" &
pids+=($!)
sink=$!
wait_for "$work/flood-sink.log" "listening on" 10
ip netns exec "$forward_ns" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$bin/vorqi" "$forward_address:0" "127.0.0.1:$sink_port" >>"$work/flood-vorqi.log" 2>&1 &
vorqi=$!
pids+=("$vorqi")
in=$(read_vorqi_port "$work/flood-vorqi.log")
wait_for "$work/flood-vorqi.log" "Started DataSender" 30
report=$(ip netns exec "$source_ns" "$bin/vorqi-udp-source" -s "$size" -g 8 -r "$flood_rate" -b "$bytes" \
  "$forward_address:$in")
wait "$sink" || true
kill -INT "$vorqi" 2>/dev/null || true
wait "$vorqi" 2>/dev/null || true

received=$(sed -n 's/^summary .* bytes=\([0-9]*\) .*/\1/p' "$work/flood-sink.log")
missing=$(( bytes - ${received:-0} ))
# "-> Lost #0: N datagrams dropped by the kernel ...", or "N trains dropped ... up to M datagrams
# ...", and "K refused by the full ring": the most datagrams the reported losses can stand for.
lost=$(grep '^-> Lost #0:' "$work/flood-vorqi.log" | tail -n 1 || true)
dropped=$(sed -n -e 's/.*: \([0-9]*\) datagrams dropped by the kernel.*/\1/p' \
  -e 's/.* up to \([0-9]*\) datagrams at up to.*/\1/p' <<<"$lost")
refused=$(sed -n 's/.*[ :]\([0-9][0-9]*\) refused by the full ring.*/\1/p' <<<"$lost")
covered=$(( (${dropped:-0} + ${refused:-0}) * size ))
echo
echo "Flood as nobody at $flood_rate MB/s: $report"
echo "  the sink missed $missing bytes; vorqi's loss lines:"
grep -E '^(->|##|###)' "$work/flood-vorqi.log" | sed 's/^/    /'
if [ "$missing" -gt "$covered" ]; then
  echo "  FAIL: the losses vorqi reported stand for at most $covered bytes, less than the $missing missing"
  exit 1
fi
echo "  ok: the losses vorqi reported stand for up to $covered bytes; $missing went missing"
