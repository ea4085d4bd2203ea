#!/bin/sh
# Builds the three Debian packages (vorqi, vorqi-emu and python3-vorqi) from a built tree and checks
# them: what each holds, unpacked into a temporary root; what lintian says of them, where it is
# installed (an error or a warning fails); and, run as root, a real install with dpkg: the installed
# programs run, vorqi streams from the emulated card of vorqi-emu, Debian's interpreter imports the
# client, an upgrade and the removal run their maintainer scripts, and the purge leaves neither a
# process nor a file of the packages behind.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
installed=no
# The postinst raises the host's receive-buffer limit and makes the operators' group, as it should
# on a readout host; on a test machine both go back as they were, since other tests (the kernel's
# drops of a small buffer) depend on the limit.
rmem_before=$(cat /proc/sys/net/core/rmem_max)
group_before=$(getent group vorqi >/dev/null && echo yes || echo no)

cleanup() {
    if [ "$installed" = yes ]; then
        dpkg --purge python3-vorqi vorqi-emu vorqi >/dev/null 2>&1 || true
    fi
    if [ "$(id -u)" -eq 0 ]; then
        [ "$(cat /proc/sys/net/core/rmem_max)" = "$rmem_before" ] ||
            sysctl -q -w net.core.rmem_max="$rmem_before" >/dev/null 2>&1 || true
        if [ "$group_before" = no ] && getent group vorqi >/dev/null; then
            delgroup --quiet --system vorqi >/dev/null 2>&1 || true
        fi
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cd "$build"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack did not build the packages"; }
deb=$(ls "$work"/out/vorqi_*.deb 2>/dev/null || true)
emu=$(ls "$work"/out/vorqi-emu_*.deb 2>/dev/null || true)
[ -f "$deb" ] || fail "no vorqi_*.deb in the cpack output: $(ls "$work/out")"
[ -f "$emu" ] || fail "no vorqi-emu_*.deb in the cpack output: $(ls "$work/out")"
py=$(ls "$work"/out/python3-vorqi_*_all.deb 2>/dev/null || true)
[ -f "$py" ] || fail "no python3-vorqi_*_all.deb in the cpack output: $(ls "$work/out")"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$emu" "$work/emu"
dpkg-deb -x "$py" "$work/py"

# --- What the packages hold.
programs="vorqi vorqid vorqi-ctl vorqi-card vorqi-udp-source vorqi-udp-sink"
for program in $programs; do
    [ -x "$work/root/usr/bin/$program" ] || fail "usr/bin/$program missing from the package"
    section=1
    [ "$program" = vorqid ] && section=8
    page=$work/root/usr/share/man/man$section/$program.$section.gz
    [ -f "$page" ] || fail "no manual page man$section/$program.$section.gz"
    gzip -dc "$page" | grep -q "^\.SH SYNOPSIS\|^\.SH DESCRIPTION" || fail "the manual page of $program is empty"
done
# Every manual page renders without a warning of man's formatter; the hand-written ones (the
# programs people run and configure, and the pipeline file's format) have the sections a reader
# looks for.
pages=$(find "$work/root/usr/share/man" -name "*.gz")
[ -f "$work/root/usr/share/man/man5/vorqi-pipeline.5.gz" ] || fail "no manual page man5/vorqi-pipeline.5.gz"
if command -v man >/dev/null 2>&1; then
    for page in $pages; do
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man warns about $(basename "$page"): $warnings"
    done
fi
for page in man1/vorqi.1 man8/vorqid.8 man1/vorqi-ctl.1 man5/vorqi-pipeline.5; do
    for section in NAME SYNOPSIS DESCRIPTION FILES EXAMPLES "SEE ALSO"; do
        gzip -dc "$work/root/usr/share/man/$page.gz" | grep -q "^\.SH $section\$" ||
            fail "the manual page $page has no $section section"
    done
done
# vorqi-ctl's completion offers its commands, a command's options and the options' values.
completion=$work/root/usr/share/bash-completion/completions/vorqi-ctl
[ -f "$completion" ] || fail "no bash completion for vorqi-ctl"
if [ -f /usr/share/bash-completion/bash_completion ]; then
    complete_words() {
        bash -c '. /usr/share/bash-completion/bash_completion; . "$1"; shift
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            _vorqi_ctl vorqi-ctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf "%s " "${COMPREPLY[@]}"' _ "$completion" "$@"
    }
    for case in "st|start status stop " "status --f|--follow " "--address unix:/x ve|version verify " \
        "verify m.json --r|--root " "w|wait " "t|top " "userdata --s|--stream " "log -|-f --follow -n --address --token-file --tls-ca --json --help "; do
        got=$(complete_words vorqi-ctl ${case%%|*})
        [ "$got" = "${case#*|}" ] || fail "completing \"vorqi-ctl ${case%%|*}\" offers \"$got\", not \"${case#*|}\""
    done
else
    echo "SKIP: the completion's answers (Debian package bash-completion is not installed)"
fi
for example in pipeline.json pipeline-zmq.json pipeline-kafka.json; do
    [ -f "$work/root/usr/share/doc/vorqi/examples/$example" ] || fail "usr/share/doc/vorqi/examples/$example missing"
done
# The README a user of the package follows, whole: its recipe and its reference.
zcat "$work/root/usr/share/doc/vorqi/README.md.gz" 2>/dev/null | grep -q '^## Record a run and watch it$' ||
    fail "usr/share/doc/vorqi/README.md.gz missing or without its recipe"
dashboard=$work/root/usr/share/vorqi/grafana/vorqid-dashboard.json
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["uid"] == "vorqid"' "$dashboard" 2>/dev/null ||
    fail "vorqi holds no Grafana dashboard at usr/share/vorqi/grafana/vorqid-dashboard.json"
for package in vorqi:root vorqi-emu:emu python3-vorqi:py; do
    doc=$work/${package#*:}/usr/share/doc/${package%%:*}
    grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$doc/copyright" ||
        fail "${package%%:*} has no machine-readable copyright file"
    gzip -t "$doc/changelog.Debian.gz" || fail "${package%%:*} has no compressed changelog"
done
emulator=$(cd "$work/emu" && find usr/lib -name libvorqi_emu.so)
case $emulator in
usr/lib/vorqi/libvorqi_emu.so | usr/lib/*-linux-*/vorqi/libvorqi_emu.so) ;;
*) fail "vorqi-emu holds the emulator at \"$emulator\", not in a private folder" ;;
esac
if dpkg-deb -c "$deb" | grep -q "libvorqi_emu"; then
    fail "the emulator, a test aid, is in the package vorqi"
fi
[ -z "$(dpkg-deb -e "$emu" "$work/emu-control" && ls "$work/emu-control" | grep -v "md5sums\|control")" ] ||
    fail "vorqi-emu has maintainer scripts; a private library needs none"

# The Python client: the package in Debian's folder for every interpreter, with the messages and
# stubs of each schema that it installs for other clients, and nothing compiled.
client=$work/py/usr/lib/python3/dist-packages/vorqi
for module in __init__.py client.py errors.py status.py py.typed proto/__init__.py; do
    [ -f "$client/$module" ] || fail "python3-vorqi lacks usr/lib/python3/dist-packages/vorqi/$module"
done
schemas=$(cd "$work/py/usr/share/vorqi/proto" 2>/dev/null && ls ./*.proto) || fail "python3-vorqi installs no schema files"
for schema in daq common vorqid_pipeline; do
    [ -f "$work/py/usr/share/vorqi/proto/$schema.proto" ] || fail "python3-vorqi lacks usr/share/vorqi/proto/$schema.proto"
done
for schema in $schemas; do
    name=$(basename "$schema" .proto)
    for module in "${name}_pb2.py" "${name}_pb2.pyi" "${name}_pb2_grpc.py"; do
        [ -f "$client/proto/$module" ] || fail "python3-vorqi has $name.proto but not vorqi/proto/$module"
    done
done
if dpkg-deb -c "$py" | grep -q "__pycache__\|\.pyc$"; then
    fail "python3-vorqi holds compiled modules: $(dpkg-deb -c "$py" | grep "__pycache__\|\.pyc$" | head -3)"
fi
[ "$(dpkg-deb -f "$py" Architecture)" = all ] || fail "python3-vorqi is not Architecture: all"
py_depends=$(dpkg-deb -f "$py" Depends)
for package in python3 python3-grpcio python3-protobuf; do
    echo "$py_depends" | grep -Eq "(^|, )$package([ :,]|$)" || fail "python3-vorqi's Depends lacks $package: $py_depends"
done
dpkg-deb -e "$py" "$work/py-control"
grep -q "py3compile -p python3-vorqi" "$work/py-control/postinst" || fail "python3-vorqi's postinst compiles nothing"
grep -q "py3clean -p python3-vorqi" "$work/py-control/prerm" || fail "python3-vorqi's prerm leaves its compiled modules"
if /usr/bin/python3 -c "import grpc, google.protobuf" 2>/dev/null; then
    PYTHONPATH=$work/py/usr/lib/python3/dist-packages /usr/bin/python3 -B -c \
        "import vorqi, vorqi.proto.daq_pb2_grpc, vorqi.proto.vorqid_pipeline_pb2_grpc; vorqi.Client" ||
        fail "Debian's python3 cannot import the unpacked client"
else
    echo "SKIP: importing the unpacked client needs python3-grpcio and python3-protobuf"
fi

unit=$work/root/usr/lib/systemd/system/vorqid.service
[ -f "$unit" ] || fail "the vorqid unit is missing from the package"
# The service runs as its own user without any capability and with its tasks capped, listening on
# its unix socket for the operators' group, and tells systemd when it is ready.
grep -qx "Type=notify" "$unit" || fail "the unit is not of Type=notify"
grep -qx "User=vorqid" "$unit" || fail "the unit does not run vorqid as the user vorqid"
if grep -q "^AmbientCapabilities=" "$unit"; then
    fail "the unit grants capabilities: $(grep "^AmbientCapabilities=" "$unit")"
fi
grep -qx "CapabilityBoundingSet=" "$unit" || fail "the unit's capability bounding set is not empty"
grep -Eqx "TasksMax=[0-9]+" "$unit" || fail "the unit sets no TasksMax"
grep -qx "RuntimeDirectory=vorqid" "$unit" || fail "the unit makes no runtime directory for the socket"
if grep "^ExecStart=" "$unit" | grep -Eq -- "--insecure|--listen [^u]"; then
    fail "the unit listens elsewhere than on its unix socket"
fi
grep "^ExecStart=" "$unit" | grep -q -- "--socket-group vorqi " || fail "the unit's socket is not for the group vorqi"
# The operator's settings come from an optional file, added after the unit's own options.
grep -qx "EnvironmentFile=-/etc/default/vorqid" "$unit" || fail "the unit reads no /etc/default/vorqid"
grep "^ExecStart=" "$unit" | grep -q ' \$VORQID_OPTIONS$' || fail "the unit's command line does not end with \$VORQID_OPTIONS"
settings=$work/root/usr/share/doc/vorqi/examples/vorqid.default
[ -f "$settings" ] || fail "the example settings file vorqid.default is missing"
grep -qx 'VORQID_OPTIONS=""' "$settings" || fail "the example settings file sets options of its own"
# The card's nodes are the service user's alone: no group, not the operators', opens them.
rule=$work/root/usr/lib/udev/rules.d/60-vorqi.rules
[ -f "$rule" ] || fail "the udev rule for the card's nodes is missing"
grep -v "^#" "$rule" | grep -q 'OWNER="vorqid", MODE="0600"' || fail "the udev rule does not give the nodes to vorqid alone"
if grep -v "^#" "$rule" | grep -q "GROUP="; then
    fail "the udev rule gives the card's nodes to a group"
fi
# The receive-buffer limit that replaces the capability: at least what a receiver asks for.
sysctl_file=$work/root/usr/lib/sysctl.d/60-vorqid.conf
[ -f "$sysctl_file" ] || fail "the sysctl setting for the receive buffers is missing"
rmem=$(sed -n 's/^net\.core\.rmem_max *= *\([0-9]*\)$/\1/p' "$sysctl_file")
[ "${rmem:-0}" -ge 268435456 ] || fail "the sysctl file sets net.core.rmem_max to \"$rmem\", below 256 MiB"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no executable $script"
done
grep -q "adduser --quiet --system" "$work/control/postinst" || fail "the postinst does not make the system user"
grep -q "addgroup --quiet --system vorqi$" "$work/control/postinst" || fail "the postinst does not make the group vorqi"
grep -q "60-vorqid.conf" "$work/control/postinst" || fail "the postinst does not apply the sysctl setting"
# Enabling is for the operator: the postinst only remakes the links of a unit that was enabled.
if grep -v "^ *#" "$work/control/postinst" | grep -q "systemctl enable" ||
    grep -B1 "deb-systemd-helper enable" "$work/control/postinst" | grep -vq "was-enabled\|deb-systemd-helper enable"; then
    fail "the postinst enables the unit"
fi
grep -q "deb-systemd-invoke stop vorqid.service" "$work/control/prerm" || fail "the prerm does not stop vorqid"

version=$("$work/root/usr/bin/vorqi" -V) || fail "the unpacked vorqi -V failed"
case $version in
Version\ *) ;;
*) fail "the unpacked vorqi -V printed: $version" ;;
esac
"$work/root/usr/bin/vorqid" --help >"$work/help.txt" 2>&1 || fail "the unpacked vorqid --help failed"
grep -q -- "--listen" "$work/help.txt" || fail "vorqid --help does not describe --listen"

depends=$(dpkg-deb -f "$deb" Depends)
for library in adduser libc6 libstdc++6 libprotobuf libgrpc++ libsystemd0; do
    echo "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done

# --- lintian: no error and no warning on any package.
if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error,warning "$deb" "$emu" "$py" >"$work/lintian.txt" 2>&1 ||
        { cat "$work/lintian.txt"; fail "lintian reports errors or warnings"; }
    echo "lintian: no error, no warning; below that:"
    cat "$work/lintian.txt"
else
    echo "SKIP: lintian is not installed (Debian package lintian)"
fi

# --- A real install, as root only: dpkg changes the machine.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing with dpkg needs root"
    echo "PASS: $(basename "$deb"), $(basename "$emu") and $(basename "$py"), Depends: $depends"
    exit 0
fi
if dpkg-query -W -f='${Status}' vorqi vorqi-emu python3-vorqi 2>/dev/null | grep -q "install ok installed"; then
    echo "SKIP: vorqi is installed on this machine already; the test leaves it alone"
    echo "PASS: $(basename "$deb"), $(basename "$emu") and $(basename "$py"), Depends: $depends"
    exit 0
fi
files=$( (dpkg-deb -c "$deb"; dpkg-deb -c "$emu"; dpkg-deb -c "$py") | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
for file in $files; do
    [ ! -e "$file" ] || fail "$file is on this machine already and not from a package; the test leaves it alone"
done

# dpkg waits for no one: another install on the machine makes it refuse, so it is tried again.
dpkg_run() {
    tries=0
    until dpkg "$@" >"$work/dpkg.log" 2>&1; do
        tries=$((tries + 1))
        if ! grep -q "lock" "$work/dpkg.log" || [ $tries -ge 30 ]; then
            cat "$work/dpkg.log"
            return 1
        fi
        sleep 2
    done
}

installed=yes
dpkg_run -i "$deb" "$emu" "$py" || fail "dpkg -i did not install the packages"
getent passwd vorqid >/dev/null || fail "the postinst made no user vorqid"
getent group vorqid >/dev/null || fail "the postinst made no group vorqid"
getent group vorqi >/dev/null || fail "the postinst made no group vorqi"
[ "$(cat /proc/sys/net/core/rmem_max)" -ge 268435456 ] || fail "the postinst did not raise net.core.rmem_max"
[ ! -e /etc/systemd/system/multi-user.target.wants/vorqid.service ] || fail "the install enabled vorqid"
/usr/bin/vorqi -V | grep -q "^Version " || fail "the installed vorqi -V failed"
/usr/bin/vorqid --help | grep -q -- "--data-root" || fail "the installed vorqid --help failed"
/usr/bin/vorqi-ctl --help | grep -q "verify MANIFEST" || fail "the installed vorqi-ctl --help failed"
# One second of the emulated card's stream through the installed vorqi, consumed without a
# destination.
LD_PRELOAD=/$emulator VORQI_EMU_DMA_RATE=100000000 /usr/bin/vorqi -b 16 -t 1 0 \
    >"$work/run.txt" 2>&1 || { cat "$work/run.txt"; fail "the installed vorqi did not stream the emulated card"; }
# Debian's interpreter imports the installed client from Debian's folder, compiled by the postinst,
# whatever the caller's own Python path.
imported=$(env -u PYTHONPATH /usr/bin/python3 -c \
    "import vorqi, vorqi.proto.daq_pb2_grpc; print(vorqi.__file__); print(vorqi.DEFAULT_ADDRESS)") ||
    fail "the installed python3-vorqi cannot be imported by /usr/bin/python3"
[ "$imported" = "$(printf '/usr/lib/python3/dist-packages/vorqi/__init__.py\nunix:/run/vorqid/vorqid.sock')" ] ||
    fail "/usr/bin/python3 imported another vorqi: $imported"
ls /usr/lib/python3/dist-packages/vorqi/__pycache__/*.pyc >/dev/null 2>&1 || fail "the postinst compiled no module of python3-vorqi"
# An upgrade in place runs the postinst's upgrade branch (which restarts a running service).
dpkg_run -i "$deb" "$py" || fail "reinstalling vorqi and python3-vorqi over themselves failed"

dpkg_run --remove python3-vorqi vorqi-emu vorqi || fail "dpkg --remove failed"
dpkg_run --purge python3-vorqi vorqi-emu vorqi || fail "dpkg --purge failed"
installed=no
for file in $files; do
    [ ! -e "$file" ] || fail "$file is left after the purge"
done
for left in "/$(dirname "$emulator")" /var/lib/vorqid /etc/systemd/system/vorqid.service \
    /usr/lib/python3/dist-packages/vorqi /usr/share/vorqi; do
    [ ! -e "$left" ] || fail "$left is left after the purge"
done
for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null || true) in
    /usr/bin/vorqi*) fail "a process of the packages still runs: $exe" ;;
    esac
done
echo "PASS: $(basename "$deb"), $(basename "$emu") and $(basename "$py") built, installed, ran and purged; Depends: $depends"
