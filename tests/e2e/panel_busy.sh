#!/usr/bin/env bash
# The panel during a long send, as a person sees it under Xvfb: the notice
# is painted before the transmission blocks, covers what lies beneath it,
# and shows its text; clicks and keys made during the send (real X events,
# queued while the thread is blocked) send nothing; a click afterwards sends.
#   panel_busy.sh MIBBET PTY_RECORD
set -euo pipefail

mibbet="$1"
pty_record="$2"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import convert compare
xvfb_start

# Dance, then Sing after the send: 288 bytes, then 2 s for any stray ones.
xvfb_pty_record "${run[@]}" "$pty_record" 288 90 2

xvfb_start_panel "${run[@]}" "$mibbet"
eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y
xvfb_wait_painted "$wid"

click() { # x y inside the panel
    xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
}
shot() {
    import -window "$wid" "$work/$1.png"
}
# Unique colours in W x H at (x, y) of a screenshot.
colours() {
    convert "$work/$1.png" -crop "$2x$3+$4+$5" +repage -format %k info:
}
pixel() {
    convert "$work/$1.png" -crop "1x1+$2+$3" +repage -format '%[pixel:p{0,0}]' info:
}

# The device field, then the delay box (120 + 20, 180 + 20 in the panel).
xvfb_type_into "$wid" 60 212 22 202 76 21 "$pty"
xvfb_type_into "$wid" 160 212 142 202 40 21 300
# Focus back in the device field: away from where the notice goes, so that
# the idle picture there changes only when the notice is drawn.
click 60 212
sleep 0.3
shot idle

# The label's part of a screenshot, against the idle panel: 0 when equal.
label_differs() {
    convert "$work/$1.png" -crop 140x17+50+130 +repage "$work/$1-label.png"
    [ "$(compare -metric AE "$work/$1-label.png" "$work/idle-label.png" null: 2>&1 || true)" != 0 ]
}
convert "$work/idle.png" -crop 140x17+50+130 +repage "$work/idle-label.png"

# Dance: a 3.6 s send at 300 ms a frame. The notice shows once the click is
# taken (at once natively, later under emulation) and only if it was drawn
# before the transmission blocked the thread.
click 160 65
seen=0
for _ in $(seq 100); do
    shot busy
    if label_differs busy; then
        seen=1
        break
    fi
    sleep 0.1
done
if [ "$seen" -ne 1 ]; then
    echo "FAIL: no notice was drawn during the send"
    cat "$work/mibbet.log"
    exit 1
fi
# Taps and keys while the thread is blocked: Sing, Sleep, Space and Return
# on the focused Dance button.
click 160 95
click 160 35
xdotool key space Return
shot still
if ! label_differs still; then
    echo "FAIL: the send was over before the taps were made; the check proves nothing"
    exit 1
fi
# Once the notice has gone (its label region no longer shows it) the send
# is over: then Sing.
for _ in $(seq 150); do
    shot after
    convert "$work/after.png" -crop 140x17+50+130 +repage "$work/after-label.png"
    [ "$(compare -metric AE "$work/after-label.png" "$work/busy-label.png" null: 2>&1 || true)" != 0 ] && break
    sleep 0.1
done
sleep 0.5
click 160 95

fail=0
status=0
wait "$pty_pid" || status=$?
dance="EF FF EF EF FF EF FF FF EF 00 00 00"
sing="EF EF FF FF EF FF EF EF FF 00 00 00"
expected="$dance"
for _ in $(seq 11); do expected="$expected $dance"; done
for _ in $(seq 12); do expected="$expected $sing"; done
received="$(sed -n 3p "$work/pty")"
if [ "$status" -ne 0 ] || [ "$received" != "$expected" ]; then
    echo "FAIL: the line saw $(sed -n 2p "$work/pty"), not Dance then Sing (288 bytes)"
    echo "expected: $expected"
    echo "received: $received"
    fail=1
fi

# The notice at (40, 120), 160 x 38: inside its sunken frame, around the
# label at (50, 130), 140 x 17, nothing but the window background.
strips=("154 7 43 123" "154 5 43 148" "7 18 43 130" "6 18 191 130")
background="$(pixel busy 45 125)"
for strip in "${strips[@]}"; do
    read -r w h x y <<<"$strip"
    n="$(colours busy "$w" "$h" "$x" "$y")"
    c="$(pixel busy "$x" "$y")"
    if [ "$n" != 1 ] || [ "$c" != "$background" ]; then
        echo "FAIL: controls show through the notice at ${w}x${h}+${x}+${y} ($n colours)"
        fail=1
    fi
done
# The same strips on the idle panel are not plain, or the check above
# proves nothing.
plain=0
for strip in "${strips[@]}"; do
    read -r w h x y <<<"$strip"
    [ "$(colours idle "$w" "$h" "$x" "$y")" = 1 ] && plain=$((plain + 1))
done
if [ "$plain" -eq "${#strips[@]}" ]; then
    echo "FAIL: the idle panel is plain where the notice goes; the check cannot tell"
    fail=1
fi
# The label's text is drawn: more than one colour, and not the idle panel.
if [ "$(colours busy-label 140 17 0 0)" -lt 2 ]; then
    echo "FAIL: the notice's label is blank"
    fail=1
fi
if [ "$(compare -metric AE "$work/busy-label.png" "$work/idle-label.png" null: 2>&1 || true)" = 0 ]; then
    echo "FAIL: the notice was not drawn before the transmission blocked"
    fail=1
fi

if [ "$fail" -ne 0 ]; then
    cp "$work/busy.png" "${TMPDIR:-/tmp}/mibbet-busy-failed.png" 2>/dev/null || true
    cat "$work/mibbet.log"
    exit 1
fi
echo "PASS: notice opaque and drawn during the send; taps and keys during it sent nothing; Sing afterwards sent"
