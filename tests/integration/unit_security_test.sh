#!/bin/sh
# Rates the hardening of vorqid's unit the way systemd does, offline, and fails above 3.5 (the
# best ratings, "OK" and better): a sandbox setting dropped or loosened shows here first. Before
# that, what the rating does not weigh enough: no capability at all (none ambient, an empty
# bounding set, so no child of the service inherits one) and a cap on its tasks.
# Usage: unit_security_test.sh UNIT_FILE; exits 77 (skipped) without systemd-analyze.
set -eu
unit=$1
# The highest exposure accepted, in tenths as systemd-analyze --threshold takes it.
threshold=35

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
if grep -q "^AmbientCapabilities=" "$unit"; then
    fail "$unit grants capabilities: $(grep "^AmbientCapabilities=" "$unit")"
fi
[ "$(grep "^CapabilityBoundingSet=" "$unit")" = "CapabilityBoundingSet=" ] ||
    fail "$unit's capability bounding set is not empty: $(grep "^CapabilityBoundingSet=" "$unit" || echo unset)"
tasks=$(sed -n 's/^TasksMax=\([0-9]*\)$/\1/p' "$unit")
[ -n "$tasks" ] && [ "$tasks" -gt 0 ] || fail "$unit sets no TasksMax (a number)"

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
    exit 77
fi
report=$(systemd-analyze security --offline=yes --threshold=$threshold "$unit" 2>&1) && status=0 || status=$?
rating=$(echo "$report" | grep "Overall exposure level" || true)
if [ -z "$rating" ]; then
    echo "$report"
    echo "FAIL: systemd-analyze rated nothing for $unit" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "$report" | grep "✗" || true
    echo "FAIL: $rating, above $threshold/10; the settings above are what exposes it" >&2
    exit 1
fi
echo "PASS: $rating"
