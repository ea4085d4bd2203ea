#!/usr/bin/env bash
# Installs what is missing, builds vorqi three times and runs the tests:
#   normal build (RelWithDebInfo): every test;
#   asan build (AddressSanitizer + UndefinedBehaviorSanitizer): every test;
#   tsan build (ThreadSanitizer): the tests labelled "threaded".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

status=0
run() {
  local dir=$1; shift
  echo "=== ctest in $dir $*"
  (cd "$dir" && ${launcher:-} ctest --output-on-failure --timeout 300 -j2 "$@") || status=1
}

scripts/build.sh RelWithDebInfo
run build

scripts/build.sh asan
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan

scripts/build.sh tsan
# Without address-space randomisation: with the many random bits of a current kernel, a program
# built with the thread sanitizer may map over the sanitizer's own regions and crash at start.
launcher="setarch $(uname -m) -R" \
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  run build-tsan -L threaded

scripts/fuzz.sh 5 || status=1

exit $status
