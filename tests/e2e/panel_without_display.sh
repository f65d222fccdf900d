#!/usr/bin/env bash
# mibbet where no display can be opened: a clear word and status 1, no
# abort, for a window system, a framebuffer and a VNC port alike; --help
# and --version answer without a display.
#   panel_without_display.sh MIBBET
set -euo pipefail

run=()
if [ -n "${MIBBET_EMULATOR:-}" ]; then
    run=("$MIBBET_EMULATOR")
fi
mibbet="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
expected="mibbet: cannot open a display (DISPLAY/WAYLAND_DISPLAY unset or unreachable); run it under a desktop session, or use mibbet-send"

# No display named, and one named that is not there.
for display in "" ":97"; do
    status=0
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" timeout 30 "${run[@]}" "$mibbet" \
        >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 1 ]; then
        echo "FAIL: DISPLAY='$display': status $status, not 1"
        cat "$work/err"
        fail=1
    fi
    said="$(cat "$work/err")"
    if ! grep -qxF "$expected" <<<"$said" || [[ "$said" == *Reinstalling* ]]; then
        echo "FAIL: DISPLAY='$display': it said:"
        cat "$work/err"
        fail=1
    fi
done

# A framebuffer that is not there: said, with the platform's own words, and
# status 1, not an abort.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=linuxfb:fb=/dev/fb-none timeout 30 "${run[@]}" "$mibbet" \
    >"$work/out" 2>"$work/err" || status=$?
said="$(cat "$work/err")"
if [ "$status" -ne 1 ] || ! grep -qxF "mibbet: the linuxfb platform has no screen to show the panel on; name the framebuffer device with -platform linuxfb:fb=/dev/fbN" <<<"$said" ||
    ! grep -qF "/dev/fb-none" <<<"$said"; then
    echo "FAIL: linuxfb without a framebuffer: status $status, and it said:"
    cat "$work/err"
    fail=1
fi

# A VNC port that another panel holds: said, and status 1, not a panel
# that nobody can reach.
if command -v ss >/dev/null; then
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${run[@]}" "$mibbet" -platform vnc:size=240x320:port=0 \
        >"$work/first" 2>&1 &
    first=$!
    port=""
    for _ in $(seq 300); do
        listening="$(ss -Htlnp 2>/dev/null || true)"
        port="$(sed -n "s/.*:\([0-9][0-9]*\) .*pid=$first,.*/\1/p" <<<"$listening")"
        port="${port%%$'\n'*}"
        [ -n "$port" ] && break
        kill -0 "$first" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        echo "FAIL: the first panel's VNC server never listened"
        cat "$work/first"
        fail=1
    else
        status=0
        env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 "${run[@]}" "$mibbet" \
            -platform "vnc:size=240x320:port=$port" >"$work/out" 2>"$work/err" || status=$?
        if [ "$status" -ne 1 ] || ! grep -q "^mibbet: the VNC server cannot listen: .*; choose another port with -platform vnc:port=N$" "$work/err"; then
            echo "FAIL: a VNC port in use: status $status, and it said:"
            cat "$work/err"
            fail=1
        fi
    fi
    kill "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
else
    echo "note: ss is not installed; the VNC port in use is not tried"
fi

for option in --help --version; do
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 "${run[@]}" "$mibbet" "$option" \
        >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 0 ] || [ ! -s "$work/out" ] || [ -s "$work/err" ]; then
        echo "FAIL: $option: status $status"
        cat "$work/out" "$work/err"
        fail=1
    fi
done
grep -qx 'mibbet [0-9.]*' "$work/out" || { echo "FAIL: --version printed: $(cat "$work/out")"; fail=1; }

# A misspelt option or a stray word is refused with words and status 2,
# before any display is tried: a panel on the default port would send to
# the wrong one.
for args in "--devcie /dev/ttyUSB0|unknown option '--devcie'" "-device /dev/ttyUSB0|unknown option '-device'" \
    "/dev/ttyUSB0|unexpected argument '/dev/ttyUSB0'" \
    "--scale 0|the scale must be a whole number from 1 to 8, not '0'" \
    "--scale=9|the scale must be a whole number from 1 to 8, not '9'" \
    "--kiosk --scale 1.5|the scale must be a whole number from 1 to 8, not '1.5'" \
    "--scale|option '--scale' needs a value"; do
    words="${args%%|*}"
    said="mibbet: ${args#*|} (try 'mibbet --help')"
    status=0
    # shellcheck disable=SC2086 # the words are split on purpose
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 "${run[@]}" "$mibbet" $words \
        >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 2 ] || [ "$(cat "$work/err")" != "$said" ]; then
        echo "FAIL: mibbet $words: status $status, and it said:"
        cat "$work/err"
        fail=1
    fi
done

[ "$fail" -eq 0 ] && echo "PASS: without a display, a framebuffer or a free VNC port it says so and exits 1; --help and --version need none; an unknown option is exit 2"
exit "$fail"
