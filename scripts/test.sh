#!/usr/bin/env bash
# Installs what is missing, builds vorqi three times and runs the tests:
#   normal build (RelWithDebInfo): every test;
#   asan build (AddressSanitizer + UndefinedBehaviorSanitizer): every test;
#   tsan build (ThreadSanitizer): the tests labelled "threaded".
# Ends with where the time went: each step, each ctest pass by label, and the slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's seconds and each ctest pass's output, for the breakdown at the end.
times=$(mktemp -d)
trap 'rm -rf "$times"' EXIT
began=$SECONDS

# step <name> <command...>: runs the command and notes its wall-clock seconds under name.
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  printf '%s\t%s\n' "$name" "$((SECONDS - start))" >>"$times/steps"
  return $rc
}

status=0
ctestIn() {
  local dir=$1; shift
  (cd "$dir" && ${launcher:-} ctest --output-on-failure --timeout 300 -j2 "$@")
}
run() {
  local dir=$1; shift
  echo "=== ctest in $dir $*"
  step "ctest $dir" ctestIn "$dir" "$@" 2>&1 | tee "$times/ctest-$dir.log" || status=1
}

breakdown() {
  echo "=== where the time went (wall-clock seconds)"
  awk -F'\t' '{ printf "  %-22s %6d\n", $1, $2 }' "$times/steps"
  printf '  %-22s %6d\n' "total" "$((SECONDS - began))"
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

step deps scripts/deps.sh

step "build RelWithDebInfo" scripts/build.sh RelWithDebInfo
run build

step "build asan" scripts/build.sh asan
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan

step "build tsan" scripts/build.sh tsan
# Without address-space randomisation: with the many random bits of a current kernel, a program
# built with the thread sanitizer may map over the sanitizer's own regions and crash at start.
launcher="setarch $(uname -m) -R" \
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  run build-tsan -L threaded

step fuzz scripts/fuzz.sh 5 || status=1

breakdown
exit $status
