#!/usr/bin/env bash
# Configures and builds one build by its preset (CMakePresets.json) into its own folder.
#   scripts/build.sh [normal|RelWithDebInfo|asan|tsan] [extra cmake args...]
# normal (RelWithDebInfo, the default) builds into build/, asan into build-asan/, tsan into
# build-tsan/ (only the threaded tests, tests/CMakeLists.txt, and the check of the locks'
# annotations); the fuzzers' build is scripts/fuzz.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-normal}
shift || true
case "$preset" in
  normal | RelWithDebInfo) preset=normal ;;
  asan | tsan) ;;
  *) echo "unknown build type: $preset" >&2; exit 2 ;;
esac

cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
