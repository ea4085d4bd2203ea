#!/usr/bin/env bash
# Configures and builds one build type into its own folder.
#   scripts/build.sh [RelWithDebInfo|asan|tsan] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

type=${1:-RelWithDebInfo}
shift || true
case "$type" in
  RelWithDebInfo) dir=build ;;
  asan) dir=build-asan ;;
  # The ThreadSanitizer build serves the threaded tests alone (tests/CMakeLists.txt).
  tsan) dir=build-tsan; set -- -DVORQI_ONLY_THREADED_TESTS=ON "$@" ;;
  *) echo "unknown build type: $type" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
