# Helpers shared by the demo and benchmark scripts; sourced from the project root once the script
# has set $build (its build folder) and, to be told about timeouts on stderr, $script_tag.

# build_targets [CONFIGURE-OPTION...] -- TARGET...: installs what is missing, configures $build and
# builds the targets quietly; sets $bin to the folder of the built programs.
build_targets() {
  local options=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
  bin=$build/bin
}

# start_scratch: makes the scratch folder $work; on exit, ends the processes listed in $pids and
# removes the folder.
start_scratch() {
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
}

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# wait_for FILE TEXT SECONDS: waits until FILE contains TEXT, for at most SECONDS.
wait_for() {
  for _ in $(seq $(( $3 * 20 ))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  if [ -n "${script_tag:-}" ]; then
    echo "$script_tag: timed out waiting for \"$2\"" >&2
  fi
  return 1
}

# read_sink_port LOG: waits until the UDP sink writing LOG listens and prints its port.
read_sink_port() {
  wait_for "$1" "listening on" 10 && sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1"
}

# read_vorqi_port LOG: waits until the vorqi writing LOG, started on the UDP source port 0, has
# bound its first receiver and prints the port the system chose.
read_vorqi_port() {
  wait_for "$1" "Started VAREK receiver 0" 30 &&
    sed -n 's/^VarekIpReceiver0 @ .*:\([0-9]*\)$/\1/p' "$1" | head -n 1
}

# free_port [PORT-TO-AVOID]: a loopback UDP port that nothing is bound to right now, for a program
# that must be told its port before it starts; not PORT-TO-AVOID, which is promised to another.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$(( 20000 + RANDOM % 30000 ))
    [ "$port" = "${1:-}" ] && continue
    if ! ss -Hun state all "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# port_bound PORT: waits up to 5 s until something is bound to loopback UDP port PORT (a forwarder
# told its port on the command line has opened it).
port_bound() {
  for _ in $(seq 100); do
    ss -Hun state all "sport = :$1" 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# thread_seconds PID: one line "<thread name> <seconds>" per thread name of the process, with the
# processor time (utime + stime from /proc/PID/task/*/stat) summed over the threads of that name;
# nothing once the process has ended.
thread_seconds() {
  local task
  for task in /proc/"$1"/task/*; do
    # A name may hold spaces: the times are counted from the stat line's closing parenthesis.
    echo "$(tr ' ' _ <"$task/comm") $(sed 's/.*) //' "$task/stat" | awk '{ print $12 + $13 }')"
  done 2>/dev/null | awk -v hz="$(getconf CLK_TCK)" 'NF == 2 { t[$1] += $2 } END { for (n in t) printf "%s %.3f\n", n, t[n] / hz }'
}

# median VALUE...: the middle value, or the mean of the middle two (0 with none).
median() {
  printf '%s\n' "$@" | sort -g | awk 'NF { v[++n] = $1 } END { if (n == 0) print 0; else if (n % 2) print v[(n + 1) / 2]; else print (v[n / 2] + v[n / 2 + 1]) / 2 }'
}

# a / b with two decimals, or n/a when either is 0.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# Two ladder results as a ratio with two decimals, with what bounds it: a result whose note starts
# "at least" is a lower bound, so the ratio is one too.
#   bounded_ratio <best-a> <note-a> <best-b> <note-b>
bounded_ratio() {
  local value bound=""
  value=$(ratio "$1" "$3")
  case "${2:0:8}|${4:0:8}" in
    "at least|at least") bound="(both at least) " ;;
    "at least|"*) bound=">= " ;;
    *"|at least") bound="<= " ;;
  esac
  [ "$value" = n/a ] && bound=""
  echo "$bound$value"
}
