#!/usr/bin/env bash
# Shows vorqi's main job on this machine; see scripts/demo-pcie.sh.
exec "$(dirname "$0")/demo-pcie.sh" "$@"
