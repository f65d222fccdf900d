#!/usr/bin/env bash
# The panel on a screen of the handheld's size, 240 x 320, or on a desktop's:
# a failed send opens the "Send Failed" box, which must lie whole on the
# screen and within the panel's width, with its reason inside it.
#   panel_small_screen.sh MIBBET [SCREEN [SCREENSHOT]]    (SCREEN: 240x320)
# In a cross build MIBBET_EMULATOR names the emulator that runs the panel.
set -euo pipefail

mibbet="$1"
screen="${2:-240x320}"
keep="${3:-}"
screen_width="${screen%x*}"
screen_height="${screen#*x}"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import convert
xvfb_start "$screen"

xvfb_start_panel "${run[@]}" "$mibbet"
eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y, WIDTH
panel_width="$WIDTH"
xvfb_wait_painted "$wid"

# A device that is not there, typed into the field at (20, 200).
xvfb_type_into "$wid" 60 212 22 202 76 21 /nonexistent/ttyS9
xdotool key Tab
# Dance: (110, 50) in the Basic Commands box at (10, 0).
xdotool mousemove "$((X + 160))" "$((Y + 65))" click 1

box="$(xvfb_window '^Send Failed$')"
xvfb_wait_painted "$box"
eval "$(xdotool getwindowgeometry --shell "$box")" # X, Y, WIDTH, HEIGHT
if ((X < 0 || Y < 0 || X + WIDTH > screen_width || Y + HEIGHT > screen_height)); then
    echo "FAIL: the box (${WIDTH}x${HEIGHT} at $X,$Y) is not whole on the $screen screen"
    exit 1
fi
if ((WIDTH > panel_width)); then
    echo "FAIL: the box is ${WIDTH} px wide beside a panel of ${panel_width} px"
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
echo "PASS: the Send Failed box lies whole on a $screen screen within the panel's width (${WIDTH}x${HEIGHT} at $X,$Y)"
