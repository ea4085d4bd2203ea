#!/bin/sh
# Rates the hardening of vorqid's unit the way systemd does, offline, and fails above 3.5 (the
# best ratings, "OK" and better): a sandbox setting dropped or loosened shows here first.
# Usage: unit_security_test.sh UNIT_FILE; exits 77 (skipped) without systemd-analyze.
set -eu
unit=$1
# The highest exposure accepted, in tenths as systemd-analyze --threshold takes it.
threshold=35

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
