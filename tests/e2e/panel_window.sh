#!/usr/bin/env bash
# The panel as a real window under Xvfb: point the device field at a
# pseudo-terminal, click Dance, check the frames that arrive, then close
# the window and check the exit status.
#   panel_window.sh MIBBET PTY_RECORD X11_CLOSE
# In a cross build MIBBET_EMULATOR names the emulator that runs all three.
set -euo pipefail

mibbet="$1"
pty_record="$2"
x11_close="$3"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool xprop import compare
xvfb_start

xvfb_pty_record "${run[@]}" "$pty_record" 144 90

xvfb_start_panel "${run[@]}" "$mibbet"
mibbet_pid="$panel_pid"
eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y

# A proper desktop window: the class of its desktop entry, an icon, and no
# maximise function or button for a window that cannot change size.
class="$(xprop -id "$wid" WM_CLASS)"
if [ "$class" != 'WM_CLASS(STRING) = "mibbet", "mibbet"' ]; then
    echo "FAIL: window class: $class"
    exit 1
fi
# Read whole, then matched: a reader that left early would fail the
# pipeline under pipefail.
icon="$(xprop -id "$wid" -notype _NET_WM_ICON)"
if [[ "$icon" != *'Icon ('* ]]; then
    echo "FAIL: the window carries no icon"
    exit 1
fi
read -r _ _ flags functions decorations _ < <(xprop -id "$wid" _MOTIF_WM_HINTS | tr -d ,)
if (((flags & 1) == 0 || (functions & 0x10) || ((flags & 2) && (decorations & 0x40)))); then
    echo "FAIL: the fixed-size window offers to maximise: $(xprop -id "$wid" _MOTIF_WM_HINTS)"
    exit 1
fi
# Mapped is not yet painted and ready for input.
xvfb_wait_painted "$wid"

click() { # x y inside the panel
    xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
}

# The device field sits at (20, 200) in the panel, 80 x 25.
xvfb_type_into "$wid" 60 212 22 202 76 21 "$pty"
# Dance: (110, 50) in the Basic Commands box at (10, 0), 83 x 30.
click 160 65

status=0
wait "$pty_pid" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the frames did not arrive"
    cat "$work/pty" "$work/mibbet.log"
    exit 1
fi

frame="EF FF EF EF FF EF FF FF EF 00 00 00"
expected="$frame"
for _ in $(seq 11); do expected="$expected $frame"; done
received="$(sed -n 3p "$work/pty")"
if [ "$received" != "$expected" ]; then
    echo "FAIL: wrong bytes"
    echo "expected: $expected"
    echo "received: $received"
    exit 1
fi
settings="$(sed -n 4p "$work/pty")"
if [ "$settings" != "speed 9600 cflag 0x8FD iflag 0x4 oflag 0x0 lflag 0x0 vmin 0 vtime 0" ]; then
    echo "FAIL: line settings: $settings"
    exit 1
fi

# Close the window as a window manager would; the process ends with 0.
"${run[@]}" "$x11_close" "$wid"
xvfb_wait_exit "$mibbet_pid"
if [ "$exit_status" -ne 0 ]; then
    echo "FAIL: mibbet exited with $exit_status after its window was closed"
    cat "$work/mibbet.log"
    exit 1
fi
echo "PASS: Dance sent 12 frames of code 9 at 9600 8N2; closing the window exited 0"
