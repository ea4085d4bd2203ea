#!/usr/bin/env bash
# Sustained-recording benchmark: the highest rate at which vorqid records one UDP stream of
# 8000-byte datagrams to files on a local disk for minutes on end without losing a byte, next to
# two baselines measured in the same run, on the same folder:
#   the UDP path   the same stream into vorqid with no consumer (the ring only drained), the
#                  ceiling of any recording through that path;
#   O_DIRECT       dd (and fio, when it is installed) writing as many bytes as the best recording,
#                  in blocks of the writer's size, bypassing the page cache, synced at the end;
#                  fio at the writer's depth (its writes in flight) and at depth 1. fio at the
#                  writer's depth is the reference of the recording's ratio where it ran.
#   bench/file_writer.sh [seconds] [dir]          (defaults 60 and /var/tmp)
# The UDP path climbs the rate ladder first, in trials of at most ten seconds; the recording then
# climbs the same ladder up to the UDP path's best rate, in trials of `seconds` each, and stops at
# the first rate that loses anything. A recording trial passes only when the daemon logged no FULL,
# received every byte sent, its file consumer took every byte received, the run ended without an
# error, and the files hold exactly the bytes sent: their sizes add up, and the counter stream is
# found at the first and last word of each file, at eight places between and across one whole
# window of a mebibyte (a spot check; reading tens of gigabytes back would cost more than the
# trial). Where vorqi-ctl has a verify command, the run's manifest is verified by it as well.
# Then the emulated card's stream (PCIe) is recorded at the best recording rate, by a vorqid of its
# own with the card emulator preloaded, for as long and with the same checks.
# During a recording trial the page cache (Dirty, Cached in /proc/meminfo) and the daemon's
# resident memory are sampled once a second. Every trial also profiles where the CPU went while the
# stream ran: how busy the run's cores were (its CPU affinity: pin the run, e.g. with taskset, to
# see whether they are the limit), the source's CPU time and each of the daemon's threads'.
# A trial writes rate x seconds bytes at most, and never more than 60% of the free space of the
# folder: a trial that would is shortened, and says so. Its files are removed after the check; the
# daemon's data root is a scratch folder inside `dir`, removed at the end. `dir` must be on the
# disk being measured (a tmpfs folder measures memory, not a disk). This script installs
# nothing: without fio (Debian's package fio) it measures O_DIRECT with dd alone.
# With the defaults and a writer of about 1000 MB/s the run takes fifteen to thirty minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
parent=${2:-/var/tmp}
build=${VORQI_BUILD_DIR:-build}
script_tag=file_writer
source scripts/lib.sh

# The writer's block: the largest write it issues (the file consumer's maxChunkSize), and the
# block of the O_DIRECT baselines. 4 MiB was the smallest block near the top of what O_DIRECT
# writes of 1 to 16 MiB reached on the development machine.
block=${VORQI_WRITER_BLOCK:-$(( 4 << 20 ))}
# The writes the writer keeps in flight (DirectFile::DEPTH), the depth of the fio baseline.
depth=${VORQI_WRITER_DEPTH:-4}

size=8000
segments=8
ring_mib=2048
# The source counts as having offered a rate when it reached this share of it.
offered_share=0.95
# The share of the folder's free space, in percent, that one trial may fill.
disk_share=60
# Trials of the UDP path last at most this long: it holds no disk, only the socket and the ring.
udp_seconds_max=10
# Places checked inside each recorded file besides its first and last word, and the size of the
# window read whole.
file_spots=8
window=1048576
# VORQI_RATES replaces the ladder (of both climbs), e.g. VORQI_RATES="1000 1500 2000 2500".
read -r -a rates <<<"${VORQI_RATES:-200 400 600 800 1000 1200 1500 2000 2500 3000 4000 5000 6000}"

if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "file_writer: seconds must be a whole number above 0, got \"$seconds\"" >&2
  exit 2
fi
if [ ! -d "$parent" ]; then
  echo "file_writer: no folder $parent" >&2
  exit 2
fi
udp_seconds=$(( seconds < udp_seconds_max ? seconds : udp_seconds_max ))

# Builds what it runs but installs nothing.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorqid vorqi-ctl vorqi-udp-source vorqi_emu >/dev/null
bin=$build/bin
emulator=$PWD/$build/lib/libvorqi_emu.so

start_scratch
root=$(mktemp -d "$parent/file_writer.XXXXXX")
trap 'cleanup; rm -rf "$root"' EXIT
root=$(cd "$root" && pwd -P)

have_fio=0
command -v fio >/dev/null && have_fio=1
# vorqi-ctl answers a command it does not know before it tries to reach a service.
have_verify=1
case $("$bin/vorqi-ctl" verify 2>&1 || true) in
  *'unknown command "verify"'*) have_verify=0 ;;
esac

# start_daemon LOG [NAME=VALUE...]: a vorqid on the data root, with those settings in its
# environment; sets $vorqid, $address and $daemon_log.
start_daemon() {
  daemon_log=$1
  shift
  env "$@" "$bin/vorqid" --listen 127.0.0.1:0 --insecure --data-root "$root" >"$daemon_log" 2>&1 &
  vorqid=$!
  pids+=("$vorqid")
  wait_for "$daemon_log" "vorqid listening on" 20
  address=$(sed -n 's/^vorqid listening on \([0-9.:]*\).*/\1/p' "$daemon_log")
}
start_daemon "$work/vorqid.log"
ctl() { "$bin/vorqi-ctl" --address "$address" "$@"; }

now_ns() { date +%s%N; }

# seconds_between T0 T1: the time between two now_ns readings, in seconds.
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

# mb_per_s BYTES SECONDS: the rate in 10^6 bytes per second, whole.
mb_per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s / 1e6 : 0) }'; }

# json_numbers NAME: every value of the field NAME in the service's JSON status, one a line. A
# consumer's count is `consumed` in the Daq status (vorqi-ctl before its typed status) and
# `handled` in the typed one.
json_numbers() { grep -o "\"$1\":\"\{0,1\}[0-9]*" | sed 's/.*[^0-9]//' || true; }

# free_bytes: what the data root's file system has free for this user.
free_bytes() { df -B1 --output=avail "$root" | tail -n 1 | tr -d ' '; }

# trial_bytes RATE SECONDS: whole datagrams for RATE MB/s over SECONDS.
trial_bytes() {
  awk -v r="$1" -v s="$2" -v d="$size" 'BEGIN { printf "%.0f", int(r * 1e6 * s / d) * d }'
}

# sample OUT LIMIT: once a second, until $work/sampled exists or after LIMIT samples, appends
# "<Dirty kB> <Cached kB> <daemon's VmRSS kB>" to OUT.
sample() {
  local i rss
  for (( i = 0; i < $2; i++ )); do
    [ -e "$work/sampled" ] && break
    rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$vorqid/status" 2>/dev/null || true)
    echo "$(awk '$1 == "Dirty:" { d = $2 } $1 == "Cached:" { c = $2 } END { print d, c }' /proc/meminfo) ${rss:-0}" >>"$1"
    sleep 1
  done
}

# memory_summary SAMPLES: "<max Dirty> <Cached growth> <RSS min> <RSS max>", in MiB.
memory_summary() {
  awk 'NR == 1 { c0 = $2; rmin = $3 }
       { if ($1 > d) d = $1; if ($2 > c) c = $2; if ($3 < rmin) rmin = $3; if ($3 > rmax) rmax = $3 }
       END { if (NR == 0) print "- - - -"; else printf "%.0f %.0f %.0f %.0f\n", d / 1024, (c - c0) / 1024, rmin / 1024, rmax / 1024 }' "$1"
}

# The cores this run may use (its CPU affinity), "cpu9 cpu10" for 9-10: the profile's idle time
# is theirs.
run_cpus=$(awk '$1 == "Cpus_allowed_list:" { print $2 }' /proc/self/status | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) printf "cpu%d ", c }')
ticks_per_s=$(getconf CLK_TCK)

# cpu_snapshot OUT: the busy and all ticks of the run's cores ("cores BUSY ALL"), then the ticks of
# each of the daemon's threads by name ("<name> TICKS"), into OUT.
cpu_snapshot() {
  awk -v cpus=" $run_cpus" 'index(cpus, " " $1 " ") { all = 0; for (i = 2; i <= NF; i++) all += $i
       busy += all - $5 - $6; total += all } END { print "cores", busy, total }' /proc/stat >"$1"
  local task
  for task in /proc/"$vorqid"/task/*; do
    echo "$(cat "$task/comm" 2>/dev/null) $(sed 's/.*) //' "$task/stat" 2>/dev/null | awk '{ print $12 + $13 }')"
  done 2>/dev/null | awk 'NF == 2 { t[$1] += $2 } END { for (n in t) print n, t[n] }' >>"$1"
}

# cpu_profile BEFORE AFTER SOURCE_SECONDS WALL: where the run's cores went between two snapshots, in
# shares of one core over WALL seconds: "cores 60% of 200%; source 30%, rx-udp0 15%, fw0 10%, ...".
# The cores' figure counts everything on them (the kernel's work for the disk and the sockets too);
# the daemon's threads under 2% are left out, and a source of no CPU time (the card) is not shown.
cpu_profile() {
  awk -v hz="$ticks_per_s" -v src="$3" -v wall="$4" -v n="$(wc -w <<<"$run_cpus")" '
    FNR == NR { before[$1] = $2; if ($1 == "cores") all0 = $3; next }
    $1 == "cores" { busy = $2 - before["cores"]; all = $3 - all0; next }
    { d = ($2 - before[$1]) / hz / wall * 100; if (d >= 2) line = line sprintf(", %s %.0f%%", $1, d) }
    END { printf "cores %.0f%% of %d%%", (all > 0 ? busy / all * 100 * n : 0), n * 100
          if (src > 0) printf "; source %.0f%%", src / wall * 100
          printf "%s\n", (src > 0 || line == "" ? line : ";" substr(line, 2)) }' "$1" "$2"
}

# word_at FILE OFFSET: the little-endian 64-bit word at OFFSET of FILE, in decimal.
word_at() { od -A n -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }

# window_holds FILE OFFSET LENGTH FIRST: whether the LENGTH bytes at OFFSET of FILE (both multiples
# of 8) are the counter words FIRST, FIRST + 1, ...
window_holds() {
  od -A n -v -t u8 -j "$2" -N "$3" "$1" |
    awk -v next_word="$4" '{ for (i = 1; i <= NF; i++) { if ($i != next_word) exit 1; next_word++ } }'
}

# files_lossless LIST BYTES: whether the data files named by LIST, in its order, hold BYTES bytes
# in all and, at the places checked, the counter stream from its start. Prints what is wrong.
files_lossless() {
  local files=() start=0 file length first last spot offset index=0 from
  [ -f "$1" ] || { echo "no list of files $(basename "$1")"; return 1; }
  mapfile -t files <"$1"
  [ "${#files[@]}" -gt 0 ] || { echo "no file recorded"; return 1; }
  for file in "${files[@]}"; do
    case $file in /*) ;; *) file=$root/$file ;; esac
    [ -f "$file" ] || { echo "$(basename "$file") is listed but missing"; return 1; }
    length=$(stat -c %s "$file")
    # The first and last whole counter words inside this file, as stream positions.
    first=$(( (start + 7) / 8 * 8 ))
    last=$(( (start + length) / 8 * 8 - 8 ))
    if [ "$last" -ge "$first" ]; then
      for spot in $(seq 0 $(( file_spots + 1 ))); do
        offset=$(( first + (last - first) / 8 * spot / (file_spots + 1) * 8 ))
        if [ "$(word_at "$file" $(( offset - start )))" != $(( offset / 8 )) ]; then
          echo "$(basename "$file"): the word at stream byte $offset is not the counter's"
          return 1
        fi
      done
      # One window read whole, at a place that moves from file to file.
      if [ $(( last + 8 - first )) -ge "$window" ]; then
        from=$(( first + (last + 8 - first - window) / 8 * ((index * 37) % 101) / 100 * 8 ))
        if ! window_holds "$file" $(( from - start )) "$window" $(( from / 8 )); then
          echo "$(basename "$file"): the $window bytes from stream byte $from are not the counter's"
          return 1
        fi
      fi
    fi
    start=$(( start + length ))
    index=$(( index + 1 ))
  done
  [ "$start" = "$2" ] && return 0
  echo "files hold $start bytes of $2"
  return 1
}

# wait_handled BYTES: waits until the stream has received BYTES and its consumers have taken them
# all, or nothing has moved for five seconds (at most ten minutes in all). Sets $received and
# $consumed (the slowest consumer; the received bytes where the stream has none).
wait_handled() {
  local status before='' still=0
  for _ in $(seq 3000); do
    status=$(ctl --json status 2>/dev/null || true)
    received=$(echo "$status" | json_numbers received | head -n 1)
    consumed=$(echo "$status" | json_numbers '\(consumed\|handled\)' | sort -n | head -n 1)
    consumed=${consumed:-$received}
    [ "$received" = "$1" ] && [ "$consumed" = "$1" ] && return 0
    if [ "$received $consumed" = "$before" ]; then still=$(( still + 1 )); else still=0; fi
    [ "$still" -ge 25 ] && return 0
    before="$received $consumed"
    sleep 0.2
  done
}

# trial KIND RATE SECONDS: one run of the stream at RATE MB/s for SECONDS, drained (drain) or
# recorded (file), or the emulated card's stream recorded (pcie: the daemon's card must have been
# given that rate and as many bytes as trial_bytes says, in whole mebibytes). Sets $sent, $offered, $elapsed (first datagram sent to the stop's return, which
# waits for the writer's last sync) and $memory; status 0 when nothing was lost. What went wrong is
# added to $work/failures.
run=0
trial() {
  local kind=$1 rate=$2 secs=$3 bytes port consumers='' report stop_status=0 sampler='' t0 t1
  local problems=() prefix why
  run=$(( run + 1 ))
  bytes=$(trial_bytes "$rate" "$secs")
  port=$(free_port)
  local source="\"xgbeAddress\": {\"host\": \"127.0.0.1\", \"port\": $port}"
  if [ "$kind" = pcie ]; then
    bytes=$(card_bytes "$rate" "$secs")
    source="\"pciChannel\": 0"
  fi
  [ "$kind" = drain ] ||
    consumers="{\"fileDestination\": {\"basename\": \"bench/run$run\", \"noDate\": true, \"maxChunkSize\": $block}}"
  echo "{\"streams\": [{\"receiver\": {$source, \"bufferSize\": $ring_mib}, \"consumers\": [$consumers]}]}" \
    >"$work/pipeline.json"
  ctl config "$work/pipeline.json" >/dev/null
  local mark
  mark=$(wc -l <"$daemon_log")
  ctl start "$run" >/dev/null
  rm -f "$work/sampled"
  : >"$work/samples"
  if [ "$kind" != drain ]; then
    sample "$work/samples" $(( secs + 900 )) &
    sampler=$!
    pids+=("$sampler")
  fi
  cpu_snapshot "$work/cpu0"
  t0=$(now_ns)
  if [ "$kind" = pcie ]; then
    # The card streams its bytes by itself from the start on.
    report="sent 0 datagrams, $bytes bytes ($rate MB/s)"
  else
    # The duration bounds a source whose datagrams find no one listening.
    # `times` adds the source's CPU time, user then system, as its last line.
    report=$( { "$bin/vorqi-udp-source" -s "$size" -g "$segments" -r "$rate" -b "$bytes" -d $(( secs * 2 + 10 )) \
      "127.0.0.1:$port" 2>&1; times; }) || report="the source failed: $report"
  fi
  wait_handled "$bytes"
  t_handled=$(now_ns)
  cpu_snapshot "$work/cpu1"
  ctl --json stop >"$work/final.json" 2>"$work/stop.log" || stop_status=$?
  t1=$(now_ns)
  if [ -n "$sampler" ]; then
    touch "$work/sampled"
    wait "$sampler" || true
  fi
  memory=$(memory_summary "$work/samples")
  elapsed=$(seconds_between "$t0" "$t1")
  local source_cpu=0
  [ "$kind" = pcie ] || source_cpu=$(echo "$report" | tail -n 1 | awk '{ for (i = 1; i <= NF; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } }
    END { print t + 0 }')
  profile=$(cpu_profile "$work/cpu0" "$work/cpu1" "$source_cpu" "$(seconds_between "$t0" "$t_handled")")
  # The final status counts what the drain added after the last look.
  if grep -q received "$work/final.json"; then
    received=$(json_numbers received <"$work/final.json" | head -n 1)
    consumed=$(json_numbers consumed <"$work/final.json" | sort -n | head -n 1)
    consumed=${consumed:-$received}
  fi
  sent=$(echo "$report" | sed -n 's/^sent [0-9]* datagrams, \([0-9]*\) bytes.*/\1/p')
  offered=$(echo "$report" | sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p')
  sent=${sent:-0}
  offered=${offered:-0}
  # A source that sent less than asked fell short of the rate: the caller sees it in $offered.
  [ "$sent" = "$bytes" ] || echo "$kind at $rate MB/s, run $run: $report" >>"$work/short"
  [ "$(tail -n +"$(( mark + 1 ))" "$daemon_log" | grep -c FULL)" = 0 ] || problems+=("the daemon logged FULL")
  [ "${received:-0}" = "$sent" ] || problems+=("the daemon received ${received:-0} bytes of $sent")
  [ "${consumed:-0}" = "${received:-0}" ] || problems+=("the consumer took ${consumed:-0} bytes of ${received:-0}")
  [ "$stop_status" = 0 ] || problems+=("stop ended with status $stop_status: $(tr '\n' ' ' <"$work/stop.log")")
  if [ "$kind" != drain ]; then
    prefix=$root/bench/run${run}_run$(printf %06u "$run")_s0
    file_count=0
    [ -f "$prefix.files" ] && file_count=$(grep -c . "$prefix.files" || true)
    why=$(files_lossless "$prefix.files" "$sent") || problems+=("files: $why")
    verify_note=""
    if [ "$have_verify" = 1 ]; then
      local manifest
      # The run's manifest: the JSON file below the root named after the run, not the user data.
      manifest=$(find "$root" -name "*run$(printf %06u "$run")*.json" -type f 2>/dev/null | head -n 1)
      if [ -z "$manifest" ]; then
        verify_note="no manifest to verify"
      elif "$bin/vorqi-ctl" verify "$manifest" >"$work/verify.log" 2>&1; then
        verify_note="manifest verified"
      else
        problems+=("vorqi-ctl verify: $(tr '\n' ' ' <"$work/verify.log")")
      fi
    fi
  fi
  rm -rf "${root:?}/bench"
  [ "${#problems[@]}" = 0 ] && return 0
  {
    echo "$kind at $rate MB/s for $secs s, run $run:"
    printf '  %s\n' "${problems[@]}"
    tail -n +"$(( mark + 1 ))" "$daemon_log" | grep -E '^(##|###)' | sed 's/^/  daemon: /' | head -n 20 || true
  } >>"$work/failures"
  return 1
}

# card_bytes RATE SECONDS: what the emulated card writes in a trial: whole mebibytes, since it
# writes nothing of a packet it cannot complete.
card_bytes() { echo $(( $(trial_bytes "$1" "$2") / 1048576 * 1048576 )); }

# short OFFERED RATE: whether the source fell short of the rate asked for.
short() {
  awk -v o="$1" -v r="$2" -v s="$offered_share" 'BEGIN { exit !(o < s * r) }'
}

# timed_write NAME COMMAND...: runs an O_DIRECT writer and prints its rate for $baseline_bytes in
# MB/s, or "failed"; the file is removed afterwards.
timed_write() {
  local name=$1 t0 t1
  shift
  t0=$(now_ns)
  if ! "$@" >"$work/$name.log" 2>&1; then
    rm -f "$root/odirect.bin"
    echo failed
    return 0
  fi
  t1=$(now_ns)
  rm -f "$root/odirect.bin"
  mb_per_s "$baseline_bytes" "$(seconds_between "$t0" "$t1")"
}

fstype=$(df --output=fstype "$root" | tail -n 1 | tr -d ' ')
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "data root on $(df --output=source "$root" | tail -n 1) ($fstype), $(( $(free_bytes) / 1000000000 )) GB free;" \
  "writer block $block bytes ($(( block >> 20 )) MiB); ring $ring_mib MiB; $size-byte datagrams in trains of $segments"
[ "$fstype" = tmpfs ] && echo "### the data root is on tmpfs: the figures are of memory, not of a disk"
[ "$have_fio" = 1 ] || echo "fio is not installed: O_DIRECT is measured with dd alone"
[ "$have_verify" = 1 ] || echo "vorqi-ctl has no verify command: the files are checked by this script alone"

echo
echo "The UDP path (stream drained, no consumer), $udp_seconds s per trial:"
udp_best=0
udp_note=""
udp_top=0
for rate in "${rates[@]}"; do
  udp_top=$rate
  # Two tries: a source that fell short, or a stream that lost data, may have had its core taken
  # by the rest of the machine.
  for _ in 1 2; do
    if trial drain "$rate" "$udp_seconds"; then lossless=1; else lossless=0; fi
    [ "$lossless" = 1 ] && ! short "$offered" "$rate" && break
  done
  if [ "$lossless" = 0 ]; then
    printf '  %6s MB/s  lost %s kB\n' "$rate" $(( (sent - ${received:-0}) / 1000 ))
    break
  elif short "$offered" "$rate"; then
    printf '  %6s MB/s  the source reached only %s MB/s\n' "$rate" "$offered"
    udp_note="at least: the source could not offer $rate MB/s"
    break
  fi
  printf '  %6s MB/s  ok; CPU: %s\n' "$rate" "$profile"
  udp_best=$rate
done
[ "$udp_best" = "$udp_top" ] && udp_note="at least: the top of the ladder"

echo
echo "Recording to files, $seconds s per trial (to disk: from the first datagram to the stop's" \
  "return, which waits for the last sync; memory in MiB):"
printf '  %6s | %-9s | %6s | %8s | %5s | %7s | %9s | %10s | %s\n' "MB/s" result "secs" "MB sent" files \
  "to disk" "max Dirty" "Cached +" "RSS min..max"
rec_best=0
rec_note=""
rec_disk=0
rec_bytes=0
first_bytes=0
for rate in "${rates[@]}"; do
  [ "$rate" -gt "$udp_best" ] && break
  secs=$seconds
  cap=$(( $(free_bytes) * disk_share / 100 ))
  shortened=""
  if [ "$(trial_bytes "$rate" "$secs")" -gt "$cap" ]; then
    secs=$(( cap / (rate * 1000000) ))
    shortened=" (shortened from $seconds s: $(( cap / 1000000000 )) GB may be filled)"
    if [ "$secs" -lt 1 ]; then
      echo "  $rate MB/s: not run, $(( cap / 1000000 )) MB of disk may be filled"
      break
    fi
  fi
  for _ in 1 2; do
    if trial file "$rate" "$secs"; then lossless=1; else lossless=0; fi
    # Only a source that fell short is tried again; a loss is the verdict.
    if [ "$lossless" = 0 ] || ! short "$offered" "$rate"; then
      break
    fi
  done
  [ "$first_bytes" = 0 ] && first_bytes=$sent
  if [ "$lossless" = 0 ]; then
    result=lost
  elif short "$offered" "$rate"; then
    result=short
  else
    result=ok
  fi
  read -r dirty cached rss_min rss_max <<<"$memory"
  to_disk=$(mb_per_s "$sent" "$elapsed")
  printf '  %6s | %-9s | %6s | %8s | %5s | %7s | %9s | %10s | %s%s%s\n' "$rate" "$result" "$secs" \
    $(( sent / 1000000 )) "${file_count:-0}" "$to_disk" "$dirty" "$cached" "$rss_min..$rss_max" \
    "$shortened" "${verify_note:+ ($verify_note)}"
  echo "           CPU while streaming: $profile"
  if [ "$result" = lost ] && [ "${received:-0}" -gt $(( ring_mib << 20 )) ]; then
    # The stream filled the ring at the rate minus the writer's: the time it took says how fast the
    # writer went meanwhile, a figure of the disk when the trial's verdict is a loss.
    awk -v r="$rate" -v got="$received" -v ring=$(( ring_mib << 20 )) 'BEGIN {
      printf "           the ring filled after %.1f s: the writer took about %.0f MB/s until then\n",
             got / (r * 1e6), r * (1 - ring / got) }'
  fi
  if [ "$result" = short ]; then
    rec_note="at least: the source could not offer $rate MB/s"
    break
  fi
  [ "$result" = ok ] || break
  rec_best=$rate
  rec_bytes=$sent
  rec_disk=$to_disk
done
if [ "$rec_best" -gt 0 ] && [ "$rec_best" = "$udp_best" ]; then
  rec_note="at least: as fast as the UDP path"
fi

# The emulated card's stream, recorded at the best rate, by a daemon whose card has that rate.
pcie_result="not run"
if [ "$rec_best" -gt 0 ] && [ -f "$emulator" ]; then
  kill "$vorqid" 2>/dev/null || true
  wait "$vorqid" 2>/dev/null || true
  secs=$(( rec_bytes / (rec_best * 1000000) ))
  start_daemon "$work/vorqid-pcie.log" LD_PRELOAD="$emulator" VORQI_EMU_DMA_RATE=$(( rec_best * 1000000 )) \
    VORQI_EMU_DMA_BYTES="$(card_bytes "$rec_best" "$secs")"
  echo
  echo "The emulated card's stream (PCIe), recorded at $rec_best MB/s for $secs s:"
  if trial pcie "$rec_best" "$secs"; then pcie_result=ok; else pcie_result=lost; fi
  read -r dirty cached rss_min rss_max <<<"$memory"
  printf '  %6s | %-9s | %6s | %8s | %5s | %7s | %9s | %10s | %s%s\n' "$rec_best" "$pcie_result" "$secs" \
    $(( sent / 1000000 )) "${file_count:-0}" "$(mb_per_s "$sent" "$elapsed")" "$dirty" "$cached" \
    "$rss_min..$rss_max" "${verify_note:+ ($verify_note)}"
  echo "           CPU while streaming: $profile"
fi

# The O_DIRECT writers write what the best recording wrote (or the first one, if none passed).
baseline_bytes=$(( rec_bytes > 0 ? rec_bytes : first_bytes ))
blocks=$(( (baseline_bytes + block - 1) / block ))
baseline_bytes=$(( blocks * block ))
echo
echo "O_DIRECT writes of $(( baseline_bytes / 1000000 )) MB in $block-byte blocks to the same folder, synced at the end:"
odirect=0
fio=0
if [ "$baseline_bytes" -gt 0 ]; then
  odirect=$(timed_write dd dd if=/dev/zero of="$root/odirect.bin" bs="$block" count="$blocks" oflag=direct \
    conv=fsync status=none)
  printf '  %-34s %6s MB/s\n' "dd oflag=direct" "$odirect"
  if [ "$have_fio" = 1 ]; then
    # The writer's own block and depth first: the recording's reference.
    for fio_depth in "$depth" 1; do
      value=$(timed_write "fio-$fio_depth" fio --name=odirect --filename="$root/odirect.bin" --direct=1 --rw=write \
        --bs="$block" --size="$baseline_bytes" --ioengine=io_uring --iodepth="$fio_depth" --end_fsync=1)
      printf '  %-34s %6s MB/s\n' "fio io_uring, iodepth $fio_depth" "$value"
      [ "$fio" = 0 ] && fio=$value
    done
  fi
fi
[ "$odirect" = failed ] && odirect=0
[ "$fio" = failed ] && fio=0
# fio at the writer's block and depth is the reference where it ran, else dd.
reference_odirect=$odirect
reference_odirect_name="O_DIRECT (dd)"
if [ "$fio" != 0 ]; then
  reference_odirect=$fio
  reference_odirect_name="O_DIRECT (fio, iodepth $depth)"
fi

echo
if [ -s "$work/failures" ]; then
  echo "What went wrong in the trials that failed (a UDP trial that lost data was run once more):"
  sed 's/^/  /' "$work/failures"
fi
if [ -s "$work/short" ]; then
  echo "Trials whose source sent less than asked (it fell short of the rate):"
  sed 's/^/  /' "$work/short"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Highest rate without loss (writer block $(( block >> 20 )) MiB):"
printf '  %-32s %6s MB/s %s\n' "UDP path (drained)" "$udp_best" "${udp_note:+($udp_note)}"
printf '  %-32s %6s MB/s %s\n' "recording to files" "$rec_best" "${rec_note:+($rec_note)}"
printf '  %-32s %6s MB/s %s\n' "the card's stream (PCIe)" "$rec_best" "($pcie_result)"
printf '  %-32s %6s MB/s\n' "O_DIRECT (dd)" "$odirect"
[ "$fio" != 0 ] && printf '  %-32s %6s MB/s\n' "O_DIRECT (fio, iodepth $depth)" "$fio"
printf '  recording / %s  = %s\n' "$reference_odirect_name" \
  "$(bounded_ratio "$rec_best" "$rec_note" "$reference_odirect" "")"
printf '  recording / UDP path  = %s\n' "$(bounded_ratio "$rec_best" "$rec_note" "$udp_best" "$udp_note")"
# A writer that leaves its data in the page cache passes a short trial at any rate and pays at the
# stop; this figure shows that debt.
printf '  the best recording reached the disk at %s MB/s, its final sync included: %s of O_DIRECT\n' \
  "$rec_disk" "$(ratio "$rec_disk" "$reference_odirect")"
# The target: 0.9 of the O_DIRECT rate, or of the UDP path where that is lower.
read -r reference reference_name <<<"$(awk -v o="$reference_odirect" -v u="$udp_best" \
  'BEGIN { if (o > 0 && o <= u) print o, "O_DIRECT"; else print u, "UDP-path" }')"
target=$(awk -v r="$reference" 'BEGIN { printf "%.0f", 0.9 * r }')
verdict=$(awk -v b="$rec_best" -v t="$target" 'BEGIN { print (t > 0 && b >= t ? "met" : "missed") }')
echo "  target: >= 0.9 x the lower of O_DIRECT and the UDP path = 0.9 x $reference ($reference_name)" \
  "= $target MB/s: $verdict"
