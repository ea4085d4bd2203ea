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
unit=$work/root/usr/lib/systemd/system/vorqid.service
[ -f "$unit" ] || fail "the vorqid unit is missing from the package"
# The service runs as its own user with one capability, listening on its unix socket.
grep -qx "User=vorqid" "$unit" || fail "the unit does not run vorqid as the user vorqid"
grep -qx "AmbientCapabilities=CAP_NET_ADMIN" "$unit" || fail "the unit grants other capabilities than CAP_NET_ADMIN"
grep -qx "RuntimeDirectory=vorqid" "$unit" || fail "the unit makes no runtime directory for the socket"
if grep "^ExecStart=" "$unit" | grep -Eq -- "--insecure|--listen [^u]"; then
    fail "the unit listens elsewhere than on its unix socket"
fi
[ -f "$work/root/usr/lib/udev/rules.d/60-vorqi.rules" ] || fail "the udev rule for the card's nodes is missing"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "the package has no executable postinst"
grep -q "adduser --quiet --system" "$work/control/postinst" || fail "the postinst does not make the system user"
if grep -v "^ *#" "$work/control/postinst" | grep -q "systemctl enable\|deb-systemd-helper enable"; then
    fail "the postinst enables the unit"
fi

version=$("$work/root/usr/bin/vorqi" -V) || fail "the unpacked vorqi -V failed"
case $version in
Version\ *) ;;
*) fail "the unpacked vorqi -V printed: $version" ;;
esac
"$work/root/usr/bin/vorqid" --help >"$work/help.txt" 2>&1 || fail "the unpacked vorqid --help failed"
grep -q -- "--listen" "$work/help.txt" || fail "vorqid --help does not describe --listen"

depends=$(dpkg-deb -f "$deb" Depends)
for library in adduser libc6 libstdc++6 libprotobuf libgrpc++; do
    echo "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done
echo "PASS: $(basename "$deb"), Depends: $depends"
