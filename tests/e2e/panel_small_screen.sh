#!/usr/bin/env bash
# The panel on a screen of the handheld's size, 240 x 320: a failed send
# opens the "Send Failed" box, which must lie whole on that screen with its
# reason inside it.
#   panel_small_screen.sh MIBBET [SCREENSHOT]
# In a cross build MIBBET_EMULATOR names the emulator that runs the panel.
set -euo pipefail

mibbet="$1"
keep="${2:-}"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import convert
xvfb_start 240x320

xvfb_start_panel "${run[@]}" "$mibbet"
eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y
xvfb_wait_painted "$wid"

# A device that is not there, typed into the field at (20, 200).
xvfb_type_into "$wid" 60 212 22 202 76 21 /nonexistent/ttyS9
xdotool key Tab
# Dance: (110, 50) in the Basic Commands box at (10, 0).
xdotool mousemove "$((X + 160))" "$((Y + 65))" click 1

box="$(xvfb_window '^Send Failed$')"
xvfb_wait_painted "$box"
eval "$(xdotool getwindowgeometry --shell "$box")" # X, Y, WIDTH, HEIGHT
if ((X < 0 || Y < 0 || X + WIDTH > 240 || Y + HEIGHT > 320)); then
    echo "FAIL: the box (${WIDTH}x${HEIGHT} at $X,$Y) is not whole on the 240x320 screen"
    exit 1
fi
# The reason is drawn inside the box: its lower half, where the reason goes
# below the fixed text, holds more than a plain background.
import -window root "$work/screen.png"
colours="$(convert "$work/screen.png" -crop "${WIDTH}x$((HEIGHT / 3))+$X+$((Y + HEIGHT / 3))" +repage -format %k info:)"
if ((colours < 8)); then
    echo "FAIL: no reason can be read in the box ($colours colours)"
    exit 1
fi
[ -n "$keep" ] && cp "$work/screen.png" "$keep"
echo "PASS: the Send Failed box lies whole on a 240x320 screen (${WIDTH}x${HEIGHT} at $X,$Y)"
