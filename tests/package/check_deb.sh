#!/usr/bin/env bash
# Checks a Debian package as dpkg-buildpackage made it: its file list, its
# dependencies, stripped programs without RUNPATH, the maintainer scripts
# that dh_installsystemd wrote for the units, nothing lintian finds fault
# with, and programs that run and say the package's version (under the
# emulator for an ARM package).
#   check_deb.sh DEB [EMULATOR]
set -euo pipefail

deb="$1"
emulator="${2:-}"

for tool in dpkg-deb lintian readelf file; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is not installed"
        exit 1
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
arch="$(dpkg-deb -f "$deb" Architecture)"
version="$(dpkg-deb -f "$deb" Version)"

# The installed tree as debhelper ships it: the units where Debian 12
# keeps them, the README compressed.
expected="$(grep -v '^#' "$(dirname "$0")/installed_files" |
    sed 's|^\./usr/lib/systemd/|./lib/systemd/|; s|README\.md$|README.md.gz|' |
    cat - <(echo ./usr/share/lintian/overrides/mibbet) | sort)"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
if [ "$files" != "$expected" ]; then
    echo "FAIL: $arch: file list"
    diff <(echo "$expected") <(echo "$files") || true
    fail=1
fi

# Computed for the package's own architecture by dpkg-shlibdeps.
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libqt6svg6 qt6-qpa-plugins libmicrohttpd12 libmosquitto1 \
    libtomlplusplus3 libsystemd0; do
    if ! grep -q "$lib" <<<"$depends"; then
        echo "FAIL: $arch: Depends lacks $lib: $depends"
        fail=1
    fi
done
# Qt's Wayland platform, so that a Wayland session runs the panel natively.
if ! grep -qw qt6-wayland <<<"$(dpkg-deb -f "$deb" Recommends)"; then
    echo "FAIL: $arch: Recommends lacks qt6-wayland"
    fail=1
fi
if grep -q libasan <<<"$depends"; then
    echo "FAIL: $arch: package built from a sanitizer build: $depends"
    fail=1
fi

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
machine="$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_CPU 2>/dev/null)"
for program in "$work"/root/usr/bin/*; do
    kind="$(file -b "$program")"
    if [[ "$kind" != *', stripped'* ]]; then
        echo "FAIL: $arch: $(basename "$program") is not stripped"
        fail=1
    fi
    case "$machine" in
    x86_64) want=x86-64 ;;
    aarch64) want=aarch64 ;;
    arm) want=ARM ;;
    *) want="$machine" ;;
    esac
    if [[ "$kind" != *"$want"* ]]; then
        echo "FAIL: $arch: $(basename "$program") is $kind"
        fail=1
    fi
    dynamic="$(readelf -d "$program")"
    if grep -Eq 'RUNPATH|RPATH' <<<"$dynamic"; then
        echo "FAIL: $arch: $(basename "$program") has $(grep -E 'RUNPATH|RPATH' <<<"$dynamic")"
        fail=1
    fi
done

# The units' scripts, by dh_installsystemd: the server and the kiosk are
# stopped on removal; the template is not named (its instances are the
# person's). That nothing is enabled is checked on installing it.
if ! grep -q "deb-systemd-invoke stop 'mibbet-kiosk-wayland.service' 'mibbet-kiosk.service' 'mibbet-serve.service'" \
    "$work/control/prerm"; then
    echo "FAIL: $arch: prerm does not stop the units"
    fail=1
fi
# The template's instances are the machine owner's: never enabled or
# started by the package, but stopped when it is removed.
if grep -q 'mibbet-serve@' "$work/control/postinst" "$work/control/postrm"; then
    echo "FAIL: $arch: the maintainer scripts enable or start the template unit"
    fail=1
fi
if ! grep -q "systemctl stop 'mibbet-serve@\*.service'" "$work/control/prerm"; then
    echo "FAIL: $arch: prerm does not stop the template's instances"
    fail=1
fi

if ! lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
    grep -Eq '^[EWI]: ' "$work/lintian.log"; then
    echo "FAIL: $arch: lintian:"
    cat "$work/lintian.log"
    fail=1
fi

# The programs run, on this machine or under the emulator, with the
# package's libraries (an ARM package's are installed beside the host's).
for program in mibbet mibbet-send mibbet-listen mibbet-serve; do
    said="$(${emulator:+"$emulator"} "$work/root/usr/bin/$program" --version 2>&1 || true)"
    if [ "$said" != "$program $version" ]; then
        echo "FAIL: $arch: $program --version said '$said'"
        fail=1
    fi
done
if [ "$(${emulator:+"$emulator"} "$work/root/usr/bin/mibbet-send" --list | wc -l)" != 16 ]; then
    echo "FAIL: $arch: mibbet-send --list"
    fail=1
fi

if [ "$fail" -eq 0 ]; then
    echo "PASS: $(basename "$deb"): files, Depends: $depends"
fi
exit "$fail"
