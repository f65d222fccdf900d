#!/usr/bin/env bash
# Installs the build into a folder of its own (cmake --install with
# DESTDIR, as a package build does) and checks what a package ships from
# it: its file list, its desktop entry, its manual pages against each
# program's --help, its units and its completion. The Debian package made
# from it is checked by check_deb.sh.
#   check_install.sh BUILD_DIR
set -euo pipefail

build="$1"

if ! command -v desktop-file-validate >/dev/null; then
    echo "SKIP: desktop-file-validate is not installed"
    exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    exit 1
}

expected="$(grep -v '^#' "$(dirname "$0")/installed_files")"
files="$(cd "$work/root" && find . ! -type d | sort)"
if [ "$files" != "$expected" ]; then
    echo "FAIL: file list"
    diff <(echo "$expected") <(echo "$files") || true
    fail=1
fi

desktop-file-validate "$work/root/usr/share/applications/mibbet.desktop" || fail=1
if ! grep -q '^Exec=mibbet$' "$work/root/usr/share/applications/mibbet.desktop"; then
    echo "FAIL: desktop entry does not start mibbet"
    fail=1
fi

# Every option --help names is in the manual page, and no other.
for program in mibbet mibbet-send mibbet-listen mibbet-serve; do
    help_options="$("$work/root/usr/bin/$program" --help | grep -o -- '--[a-z-]*' | sort -u)"
    man_options="$(gzip -dc "$work/root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g; s/\\f[BRI]//g' |
        grep -o -- '--[a-z-]*' | grep -v -- '^--$' | sort -u)"
    if [ "$help_options" != "$man_options" ]; then
        echo "FAIL: $program: manual page and --help name different options"
        diff <(echo "$help_options") <(echo "$man_options") || true
        fail=1
    fi
    page="$(gzip -dc "$work/root/usr/share/man/man1/$program.1.gz")"
    for section in "EXIT STATUS" FILES "SEE ALSO"; do
        if ! grep -q "^\.SH $section\$" <<<"$page"; then
            echo "FAIL: $program: manual page has no $section section"
            fail=1
        fi
    done
done

# The unit is sandboxed and runs as a dynamic user in the device's group;
# it says when it is ready, is watched, and reloads on 'systemctl reload'.
unit="$work/root/usr/lib/systemd/system/mibbet-serve.service"
for line in DynamicUser=yes SupplementaryGroups=dialout NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
    DevicePolicy=closed 'DeviceAllow=/dev/ttyS2 rw' Type=notify WatchdogSec=20 Restart=on-failure \
    "ExecReload=/bin/sh -c 'kill -HUP \$MAINPID'"; do
    if ! grep -qx "$line" "$unit"; then
        echo "FAIL: the unit lacks $line"
        fail=1
    fi
done

# The unit's exposure as systemd rates it stays low, and the unit verifies
# clean against the unpacked program.
if command -v systemd-analyze >/dev/null; then
    security="$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 || true)"
    score="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")"
    if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
        echo "FAIL: the unit's exposure is ${score:-unknown}, above 2.0:"
        echo "$security"
        fail=1
    fi
    sed "s|/usr/bin/mibbet-serve|$work/root/usr/bin/mibbet-serve|" "$unit" >"$work/mibbet-serve.service"
    if ! verify="$(systemd-analyze verify --man=no "$work/mibbet-serve.service" 2>&1)" || [ -n "$verify" ]; then
        echo "FAIL: systemd-analyze verify: $verify"
        fail=1
    fi
else
    echo "FAIL: systemd-analyze is not installed"
    fail=1
fi

# The template: one server per port, each with the port as its device and
# the only one it may open, a runtime folder and daemon socket of its own,
# the HTTP port from a drop-in; sandboxed as the plain unit, line for line.
template="$work/root/usr/lib/systemd/system/mibbet-serve@.service"
# shellcheck disable=SC2016 # ${MIBBET_LISTEN} and $MIBBET_OPTIONS are systemd's
for line in 'DeviceAllow=/dev/%I rw' RuntimeDirectory=mibbet-%i 'Environment=MIBBET_LISTEN=127.0.0.1:8470' \
    'ExecStart=/usr/bin/mibbet-serve --device /dev/%I --listen ${MIBBET_LISTEN} --lircd %t/mibbet-%i/lircd $MIBBET_OPTIONS'; do
    if ! grep -qxF -- "$line" "$template"; then
        echo "FAIL: the template unit lacks $line"
        fail=1
    fi
done
sandbox() { grep -E '^(Dynamic|Supplementary|NoNew|Capability|UMask|Protect|Private|DevicePolicy|ProcSubset|Restrict|Limit|Lock|Memory|SystemCall|IPAddress|Type|Watchdog|Restart|ExecReload|TimeoutStop)' "$1"; }
if ! diff <(sandbox "$unit") <(sandbox "$template"); then
    echo "FAIL: the template unit and mibbet-serve.service differ in their sandbox"
    fail=1
fi
if command -v systemd-analyze >/dev/null; then
    mkdir "$work/template"
    sed "s|/usr/bin/mibbet-serve|$work/root/usr/bin/mibbet-serve|" "$template" >"$work/template/mibbet-serve@.service"
    # An instance whose port this machine has, and one it lacks (a USB
    # adapter not plugged in yet).
    for instance in ttyS0 ttyUSB7; do
        if ! verify="$(cd "$work/template" && systemd-analyze verify --man=no "mibbet-serve@$instance.service" 2>&1)" ||
            [ -n "$verify" ]; then
            echo "FAIL: systemd-analyze verify mibbet-serve@$instance: $verify"
            fail=1
        fi
    done
    security="$(cd "$work/template" && { systemd-analyze security --offline=yes --no-pager mibbet-serve@ttyUSB0.service 2>&1 || true; })"
    score="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")"
    if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
        echo "FAIL: the template unit's exposure is ${score:-unknown}, above 2.0:"
        echo "$security"
        fail=1
    fi
fi

# The kiosk unit: the panel on the framebuffer, back whenever it ends, as a
# dynamic user in the groups of the screen, the input, the console and the
# port; it verifies clean against the unpacked panel.
kiosk="$work/root/usr/lib/systemd/system/mibbet-kiosk.service"
for line in ExecStart=/usr/bin/mibbet Restart=always StartLimitIntervalSec=0 DynamicUser=yes \
    'SupplementaryGroups=video input tty dialout' 'Environment=QT_QPA_PLATFORM=linuxfb:tty=/dev/tty1' \
    NoNewPrivileges=yes ProtectSystem=strict 'WantedBy=multi-user.target'; do
    if ! grep -qx "$line" "$kiosk"; then
        echo "FAIL: the kiosk unit lacks $line"
        fail=1
    fi
done
if command -v systemd-analyze >/dev/null; then
    sed "s|/usr/bin/mibbet\$|$work/root/usr/bin/mibbet|" "$kiosk" >"$work/mibbet-kiosk.service"
    if ! verify="$(systemd-analyze verify --man=no "$work/mibbet-kiosk.service" 2>&1)" || [ -n "$verify" ]; then
        echo "FAIL: systemd-analyze verify of the kiosk unit: $verify"
        fail=1
    fi
fi

# The Wayland kiosk: its launcher under cage, a seat from seatd, back
# whenever it ends; it verifies clean.
wayland="$work/root/usr/lib/systemd/system/mibbet-kiosk-wayland.service"
for line in ExecStart=/usr/lib/mibbet/mibbet-wayland-kiosk Restart=always StartLimitIntervalSec=0 DynamicUser=yes \
    'SupplementaryGroups=video dialout' Environment=WLR_RENDERER=pixman KillMode=mixed 'Environment=MIBBET_ROTATION=0 MIBBET_SCALE=auto' \
    'Conflicts=getty@tty1.service mibbet-kiosk.service' NoNewPrivileges=yes 'WantedBy=multi-user.target'; do
    if ! grep -qx "$line" "$wayland"; then
        echo "FAIL: the Wayland kiosk unit lacks $line"
        fail=1
    fi
done
if command -v systemd-analyze >/dev/null; then
    sed "s|/usr/lib/mibbet/mibbet-wayland-kiosk\$|$work/root/usr/lib/mibbet/mibbet-wayland-kiosk|" "$wayland" \
        >"$work/mibbet-kiosk-wayland.service"
    if ! verify="$(systemd-analyze verify --man=no "$work/mibbet-kiosk-wayland.service" 2>&1)" || [ -n "$verify" ]; then
        echo "FAIL: systemd-analyze verify of the Wayland kiosk unit: $verify"
        fail=1
    fi
fi
# A turn or a scale it cannot take is said, with status 2 (the unit then
# fails with the words in its journal), before cage is started.
launcher="$work/root/usr/lib/mibbet/mibbet-wayland-kiosk"
while IFS='|' read -r variable value want; do
    status=0
    said="$(env "$variable=$value" PATH=/nonexistent /bin/sh "$launcher" 2>&1)" || status=$?
    if [ "$status" != 2 ] || [ "$said" != "mibbet-wayland-kiosk: $want" ]; then
        echo "FAIL: the launcher with $variable=$value: status $status, said '$said'"
        fail=1
    fi
done <<'CASES'
MIBBET_ROTATION|45|MIBBET_ROTATION must be 0, 90, 180 or 270, not '45'
MIBBET_ROTATION|-90|MIBBET_ROTATION must be 0, 90, 180 or 270, not '-90'
MIBBET_SCALE|0|MIBBET_SCALE must be auto or a whole number from 1 to 8, not '0'
MIBBET_SCALE|2x|MIBBET_SCALE must be auto or a whole number from 1 to 8, not '2x'
MIBBET_SCALE|9|MIBBET_SCALE must be auto or a whole number from 1 to 8, not '9'
MIBBET_SCALE|1|cage is not installed: the Wayland kiosk needs the packages cage, xwayland and seatd
CASES

# The completion offers the options and the command names, and file names
# where an option takes a file, written with '=' too.
completions="$work/root/usr/share/bash-completion/completions"
mkdir "$work/files" && : >"$work/files/token-here"
complete_words() { # PROGRAM WORD...
    local file="$completions/$1"
    shift
    (cd "$work/files" && PATH="$work/root/usr/bin:$PATH" bash -c '. "$1"; shift; COMP_WORDS=("$@");
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _mibbet "${COMP_WORDS[0]}"; echo "${COMPREPLY[*]}"' _ "$file" "$@")
}
while IFS='|' read -r program words want; do
    read -ra line <<<"$words"
    [ "${line[-1]}" = "''" ] && line[-1]=""
    got="$(complete_words "$program" "${line[@]}")"
    if [ "$got" != "$want" ]; then
        echo "FAIL: $program completes '$words' with '$got', not '$want'"
        fail=1
    fi
done <<'EOT'
mibbet-send|mibbet-send --de|--device --delay
mibbet-send|mibbet-send da|dance
mibbet-send|mibbet-send --device = tok|token-here
mibbet-listen|mibbet-listen --j|--json
mibbet-listen|mibbet-listen --device tok|token-here
mibbet-serve|mibbet-serve --tok|--token-file
mibbet-serve|mibbet-serve --token-file ''|token-here
mibbet-serve|mibbet-serve --token-file = ''|token-here
mibbet-serve|mibbet-serve --device = tok|token-here
mibbet|mibbet --dev|--device
EOT

# Installed from source under /usr/local, the unit names the program there,
# and verifies clean.
local_root="$work/local"
DESTDIR="$local_root" cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    fail=1
}
local_unit="$local_root/usr/local/lib/systemd/system/mibbet-serve.service"
if ! grep -qx 'ExecStart=/usr/local/bin/mibbet-serve --device /dev/ttyS2' "$local_unit"; then
    echo "FAIL: the unit installed under /usr/local starts $(grep '^ExecStart=' "$local_unit")"
    fail=1
fi
if command -v systemd-analyze >/dev/null; then
    sed "s|/usr/local/bin/mibbet-serve|$local_root/usr/local/bin/mibbet-serve|" "$local_unit" >"$work/local.service"
    if ! verify="$(systemd-analyze verify --man=no "$work/local.service" 2>&1)" || [ -n "$verify" ]; then
        echo "FAIL: systemd-analyze verify of the /usr/local unit: $verify"
        fail=1
    fi
fi

if [ "$fail" -eq 0 ]; then
    echo "PASS: the installed tree: files, desktop entry, manual pages, units, completion"
fi
exit "$fail"
