#!/usr/bin/env bash
# The panel with no window system, served over VNC, as a person meets it
# through real VNC clients: vncsnapshot's picture is the panel at 240 x 320
# and looks as it does on the desktop; in TigerVNC's viewer (under Xvfb,
# driven by xdotool) the device path and the delay are typed, a tap on
# Dance sends its 12 frames to a pseudo-terminal, and the busy notice shows
# in the viewer while the send blocks the panel's thread (which also runs
# its VNC server).
#   panel_vnc.sh MIBBET PTY_RECORD [SCREENSHOT]
# SCREENSHOT, when given, gets the viewer's picture of the panel during the
# send.
set -euo pipefail

mibbet="$1"
pty_record="$2"
keep="${3:-}"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import convert compare vncsnapshot xtigervncviewer ss
# TigerVNC's viewer can hang in its own exit when told to end (its decoder
# threads wait on each other): it is killed outright, before the rest goes.
viewer_pid=""
# shellcheck disable=SC2317 # run by the trap
vnc_cleanup() {
    if [ -n "$viewer_pid" ]; then
        kill -KILL "$viewer_pid" 2>/dev/null || true
        wait "$viewer_pid" 2>/dev/null || true
    fi
    xvfb_cleanup
}
trap vnc_cleanup EXIT
xvfb_start

# Dance at 300 ms a frame (3.6 s), then 2 s for any stray bytes.
xvfb_pty_record "${run[@]}" "$pty_record" 144 90 2

# The panel on Qt's VNC platform, on a port the system picks; the display
# variables are dropped so that nothing of X can help it.
(unset DISPLAY QT_QPA_PLATFORM; exec "${run[@]}" "$mibbet" -platform vnc:size=240x320:port=0) >"$work/vnc.log" 2>&1 &
vnc_pid=$!
pids+=("$vnc_pid")
port=""
for _ in $(seq 300); do
    listening="$(ss -Htlnp 2>/dev/null || true)"
    port="$(sed -n "s/.*:\([0-9][0-9]*\) .*pid=$vnc_pid,.*/\1/p" <<<"$listening")"
    port="${port%%$'\n'*}"
    [ -n "$port" ] && break
    kill -0 "$vnc_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "FAIL: the panel's VNC server never listened"
    cat "$work/vnc.log"
    exit 1
fi

# The picture through one client: the panel's size, and (the same build
# shown on the desktop's X server) the same style, font and layout.
snapshot() {
    local _
    for _ in $(seq 50); do
        if timeout 20 vncsnapshot -quiet -nocursor -quality 100 "localhost::$port" "$1" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.2
    done
    echo "FAIL: vncsnapshot took no picture from port $port"
    return 1
}
snapshot "$work/vnc.jpg"
# The first picture may be taken before the panel has drawn itself.
for _ in $(seq 100); do
    [ "$(convert "$work/vnc.jpg" -format %k info:)" -gt 16 ] && break
    sleep 0.2
    snapshot "$work/vnc.jpg"
done
size="$(identify -format %wx%h "$work/vnc.jpg")"
if [ "$size" != 240x320 ]; then
    echo "FAIL: the VNC picture is $size, not 240x320"
    exit 1
fi
xvfb_start_panel "${run[@]}" "$mibbet"
xvfb_wait_painted "$wid"
import -window "$wid" "$work/desktop.png"
differing="$(compare -metric AE -fuzz 12% "$work/vnc.jpg" "$work/desktop.png" null: 2>&1 || true)"
if [ "$differing" != 0 ]; then
    echo "FAIL: the VNC picture is not the panel as the desktop shows it ($differing pixels differ)"
    cp "$work/vnc.jpg" "${TMPDIR:-/tmp}/mibbet-vnc-failed.jpg" 2>/dev/null || true
    exit 1
fi
# That was the desktop's copy; the one served over VNC goes on.
kill "$panel_pid"

# The panel through a viewer a person would use, taps and keys and all.
xtigervncviewer -MenuKey= -AcceptClipboard=0 -SendClipboard=0 -SendPrimary=0 -RemoteResize=0 "localhost::$port" >"$work/viewer.log" 2>&1 &
viewer_pid=$!
if ! wid="$(xvfb_window 'TigerVNC$')"; then
    cat "$work/viewer.log"
    exit 1
fi
eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y, WIDTH, HEIGHT
if [ "${WIDTH}x$HEIGHT" != 240x320 ]; then
    echo "FAIL: the viewer shows a ${WIDTH}x$HEIGHT screen, not 240x320"
    exit 1
fi
xdotool windowfocus --sync "$wid"
xvfb_wait_painted "$wid"

# Types TEXT into the field at (X, Y) whose box is W x H at (LEFT, TOP):
# the click's own change (the focus frame) settles first, and the caret's
# blinking (a few pixels) is not taken for the text. A viewer that has just
# started may drop the first keys while it takes the focus: then once more.
#   type_into X Y LEFT TOP W H TEXT
type_into() {
    local try _ changed
    for try in 1 2 3; do
        xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
        xvfb_still "$work/field-before.png" "$5" "$6" "$3" "$4"
        xdotool key ctrl+a
        xdotool type --delay 20 "$7"
        for _ in $(seq 50); do
            import -window "$wid" -crop "$5x$6+$3+$4" +repage "$work/field-now.png"
            changed="$(compare -metric AE "$work/field-before.png" "$work/field-now.png" null: 2>&1 || true)"
            if [ "${changed:-0}" -gt 30 ]; then
                xvfb_still "$work/field-now.png" "$5" "$6" "$3" "$4"
                return 0
            fi
            sleep 0.1
        done
        echo "note: typing '$7' into the viewer showed nothing (try $try)" >&2
    done
    echo "FAIL: the field at ($1, $2) never showed '$7'"
    return 1
}
type_into 60 212 22 202 76 21 "$pty"
type_into 160 212 142 202 40 21 300
xdotool mousemove "$((X + 60))" "$((Y + 212))" click 1
# Idle: the viewer shows the device field with the path typed into it.
xvfb_still "$work/idle.png" 240 320 0 0
convert "$work/idle.png" -crop 140x17+50+130 +repage "$work/idle-label.png"

# Dance. The panel's thread blocks for the whole send, its VNC server with
# it: a notice the viewer shows was sent before the transmission began.
xdotool mousemove "$((X + 160))" "$((Y + 65))" click 1
seen=0
for _ in $(seq 100); do
    import -window "$wid" "$work/busy.png"
    convert "$work/busy.png" -crop 140x17+50+130 +repage "$work/busy-label.png"
    if [ "$(compare -metric AE "$work/busy-label.png" "$work/idle-label.png" null: 2>&1 || true)" != 0 ]; then
        seen=1
        break
    fi
    sleep 0.1
done

fail=0
status=0
wait "$pty_pid" || status=$?
dance="EF FF EF EF FF EF FF FF EF 00 00 00"
expected="$dance"
for _ in $(seq 11); do expected="$expected $dance"; done
received="$(sed -n 3p "$work/pty")"
if [ "$status" -ne 0 ] || [ "$received" != "$expected" ]; then
    echo "FAIL: the line saw $(sed -n 2p "$work/pty"), not Dance's 144 bytes"
    echo "expected: $expected"
    echo "received: $received"
    fail=1
fi
if [ "$seen" -ne 1 ]; then
    echo "FAIL: the viewer never showed the busy notice"
    fail=1
elif [ "$(convert "$work/busy-label.png" -format %k info:)" -lt 2 ]; then
    echo "FAIL: the notice in the viewer has no text"
    fail=1
fi
if [ "$fail" -ne 0 ]; then
    cp "$work/busy.png" "${TMPDIR:-/tmp}/mibbet-vnc-busy-failed.png" 2>/dev/null || true
    cat "$work/vnc.log" "$work/viewer.log"
    exit 1
fi
[ -n "$keep" ] && cp "$work/busy.png" "$keep"
echo "PASS: the VNC picture is the 240x320 panel; in a viewer Dance sent 12 frames with the notice shown during the send"
