#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the input parsers (tests/fuzz/) with clang
# into build-fuzz/ and runs each for a bounded time on its committed corpus.
#   scripts/fuzz.sh [SECONDS [NAME...]]
# SECONDS per harness (default 25); NAMEs pick harnesses (default: all), e.g.
#   scripts/fuzz.sh 3600              # an hour each, for a long search
#   scripts/fuzz.sh 60 options        # one harness
# New inputs found are kept in build-fuzz/corpus/<name>/ and reused by the next
# run; an input that crashes is written to build-fuzz/artifacts/. Prints one
# line per harness (runs, seconds, runs/s) and exits 1 if any harness failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true

dir=build-fuzz
cmake -S . -B "$dir" -DVORQI_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j"$(nproc)"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do
    names+=("$(basename "$seeds")")
  done
fi

mkdir -p "$dir/artifacts"
status=0
for name in "${names[@]}"; do
  mkdir -p "$dir/corpus/$name"
  log="$dir/fuzz_$name.log"
  # The first corpus folder receives new inputs; the committed seeds stay as they are.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$dir/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    verdict=ok
  else
    verdict="FAILED (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz $name: runs=${runs:-?} seconds=$seconds runs_per_second=${rate:-?} $verdict"
done
exit $status
