#!/bin/sh
# Builds the Debian package from a built tree, unpacks it into a temporary root and runs what it
# holds: the package must carry every program and the service unit, and name the libraries it
# needs. Usage: package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cd "$build"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack did not build the package"; }
set -- "$work"/out/*.deb
[ -f "$1" ] || fail "no .deb in the cpack output"
deb=$1
dpkg-deb -x "$deb" "$work/root"

for program in vorqi vorqid vorqi-ctl vorqi-card vorqi-udp-source vorqi-udp-sink; do
    [ -x "$work/root/usr/bin/$program" ] || fail "usr/bin/$program missing from the package"
done
[ -f "$work/root/usr/lib/systemd/system/vorqid.service" ] || fail "the vorqid unit is missing from the package"

version=$("$work/root/usr/bin/vorqi" -V) || fail "the unpacked vorqi -V failed"
case $version in
Version\ *) ;;
*) fail "the unpacked vorqi -V printed: $version" ;;
esac
"$work/root/usr/bin/vorqid" --help >"$work/help.txt" 2>&1 || fail "the unpacked vorqid --help failed"
grep -q -- "--listen" "$work/help.txt" || fail "vorqid --help does not describe --listen"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libprotobuf libgrpc++; do
    echo "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done
echo "PASS: $(basename "$deb"), Depends: $depends"
