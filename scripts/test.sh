#!/usr/bin/env bash
# Installs what is missing, builds vorqi three times and runs the tests:
#   normal build (RelWithDebInfo): every test;
#   asan build (AddressSanitizer + UndefinedBehaviorSanitizer): every test;
#   tsan build (ThreadSanitizer; clang-tidy checks the locks' annotations as it builds): the tests
#   labelled "threaded";
# then runs each fuzzer of the input parsers for 5 seconds.
# The sanitizer builds and the fuzzers' build are compiled in the background, one after the other
# at the lowest priority, while the normal build and the ctest passes run in the foreground: the
# integration tests mostly wait for their programs' runs, so the builds take the processor time
# the tests leave and hardly any from them. A pass starts once its build is done.
# Ends with where the time went: each step, each ctest pass by label, and the slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's seconds and each ctest pass's output, for the breakdown at the end.
times=$(mktemp -d)
began=$SECONDS
background=
trap '[ -z "$background" ] || kill -- "-$background" 2>/dev/null || true; rm -rf "$times"' EXIT

# step <name> <command...>: runs the command and notes its wall-clock seconds under name.
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  printf '%s\t%s\n' "$name" "$((SECONDS - start))" >>"$times/steps"
  return $rc
}

status=0
# run <preset> <dir>: the preset's test pass (CMakePresets.json: its tests, timeout and sanitizer
# options), named after its build folder.
ctestIn() {
  ${launcher:-} ctest --preset "$1" -j2
}
run() {
  local preset=$1 dir=$2
  echo "=== ctest in $dir (preset $preset)"
  step "ctest $dir" ctestIn "$preset" 2>&1 | tee "$times/ctest-$dir.log" || status=1
}

breakdown() {
  echo "=== where the time went (wall-clock seconds; steps marked 'behind' ran beside the others)"
  awk -F'\t' '{ printf "  %-28s %6d\n", $1, $2 }' "$times/steps"
  printf '  %-28s %6d\n' "total" "$((SECONDS - began))"
  local log pass
  for log in "$times"/ctest-*.log; do
    [ -e "$log" ] || continue
    pass=${log#"$times"/ctest-}
    echo "=== ctest in ${pass%.log}: time per label (sum of the tests' own times)"
    awk '/^Label Time Summary:/ { on = 1; next } on && NF == 0 { on = 0 } on { print "  " $0 }' "$log"
  done
  echo "=== the 20 slowest tests (seconds, pass, test)"
  for log in "$times"/ctest-*.log; do
    [ -e "$log" ] || continue
    pass=${log#"$times"/ctest-}
    awk -v pass="${pass%.log}" '
      $NF == "sec" && /Test +#[0-9]+: / {
        for (i = 1; i < NF; ++i) if ($i ~ /^#[0-9]+:$/) break
        printf "%10.2f  %-10s  %s\n", $(NF - 1), pass, $(i + 1)
      }' "$log"
  done | sort -rn | awk 'NR <= 20'  # reads it all: a closed pipe would fail the script
}

# The background builds, in the order their passes need them. Each holds a lock on its file until
# it is done (the lock goes with the open file, which only the background chain keeps), so a
# pass waits for its build in the kernel, without polling.
behind=(asan tsan fuzz)
behind_command() {
  case "$1" in
    asan | tsan) echo "scripts/build.sh $1" ;;
    fuzz) echo "scripts/fuzz.sh --build" ;;
  esac
}
start_behind() {
  local fd=7 name
  for name in "${behind[@]}"; do
    eval "exec $fd>\"\$times/$name.lock\""
    flock "$fd"
    fd=$((fd + 1))
  done
  # A process group of its own, so that an early exit can end the whole chain.
  set -m
  (
    fd=7
    for name in "${behind[@]}"; do
      rc=0
      step "build $name (behind)" nice -n 19 $(behind_command "$name") >"$times/build-$name.log" 2>&1 || rc=$?
      echo "$rc" >"$times/build-$name.rc"
      eval "exec $fd>&-"
      fd=$((fd + 1))
    done
  ) &
  background=$!
  set +m
  for ((fd = 7; fd < 7 + ${#behind[@]}; ++fd)); do
    eval "exec $fd>&-"
  done
}
# await <name>: waits for that background build and shows its output; a failed build ends the
# script with its status.
await() {
  local name=$1 start=$SECONDS rc
  flock "$times/$name.lock" true
  printf '%s\t%s\n' "wait for build $name" "$((SECONDS - start))" >>"$times/steps"
  cat "$times/build-$name.log"
  rc=$(cat "$times/build-$name.rc" 2>/dev/null || echo 1)
  if [ "$rc" -ne 0 ]; then
    echo "=== build $name failed (status $rc)"
    breakdown
    exit "$rc"
  fi
}

step deps scripts/deps.sh

start_behind
step "build RelWithDebInfo" scripts/build.sh normal
run normal build

await asan
run asan build-asan

await tsan
# Without address-space randomisation: with the many random bits of a current kernel, a program
# built with the thread sanitizer may map over the sanitizer's own regions and crash at start.
launcher="setarch $(uname -m) -R" run tsan build-tsan

await fuzz
background=
step fuzz scripts/fuzz.sh 5 || status=1

breakdown
exit $status
