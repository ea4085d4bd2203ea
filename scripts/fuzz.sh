#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the input parsers (tests/fuzz/) with clang
# into build-fuzz/ (the preset fuzz) and runs each for a bounded time on its committed corpus.
#   scripts/fuzz.sh [SECONDS [NAME...]]
#   scripts/fuzz.sh --build             # only builds the harnesses
# SECONDS per harness (default 25); NAMEs pick harnesses (default: all), e.g.
#   scripts/fuzz.sh 3600              # an hour each, for a long search
#   scripts/fuzz.sh 60 options        # one harness
# As many harnesses run side by side as there are processors, each for its whole
# time. New inputs found are kept in build-fuzz/corpus/<name>/ and reused by the
# next run; an input that crashes is written to build-fuzz/artifacts/. Prints one
# line per harness (runs, seconds, runs/s) and exits 1 if any harness failed.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz
build() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$(nproc)"
}
if [ "${1:-}" = --build ]; then
  build
  exit 0
fi

seconds=${1:-25}
shift || true
build

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do
    names+=("$(basename "$seeds")")
  done
fi

# fuzz_one <name>: runs one harness for its time; its exit status is the harness's.
fuzz_one() {
  local name=$1
  mkdir -p "$dir/corpus/$name"
  # The first corpus folder receives new inputs; the committed seeds stay as they are.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "tests/fuzz/corpus/$name" \
      >"$dir/fuzz_$name.log" 2>&1
}

mkdir -p "$dir/artifacts"
# Each harness is one process on one processor, so they run side by side in batches; the lines
# follow in the order of the names.
jobs=$(nproc)
declare -A verdicts
for ((first = 0; first < ${#names[@]}; first += jobs)); do
  pids=()
  for name in "${names[@]:first:jobs}"; do
    fuzz_one "$name" &
    pids+=("$!")
  done
  i=0
  for name in "${names[@]:first:jobs}"; do
    if wait "${pids[$i]}"; then
      verdicts[$name]=ok
    else
      verdicts[$name]="FAILED (see $dir/fuzz_$name.log)"
    fi
    i=$((i + 1))
  done
done

status=0
for name in "${names[@]}"; do
  log="$dir/fuzz_$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz $name: runs=${runs:-?} seconds=$seconds runs_per_second=${rate:-?} ${verdicts[$name]}"
  [ "${verdicts[$name]}" = ok ] || status=1
done
exit $status
