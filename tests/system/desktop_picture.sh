#!/usr/bin/env bash
# The panel's picture as the desktop shows it, 240 x 320 times SCALE (1 if
# not given), started with the panel's OPTIONS, for comparing with what the
# same build draws elsewhere.
#   desktop_picture.sh MIBBET OUT.png [SCALE [OPTION...]]
set -euo pipefail

mibbet="$1"
out="$2"
scale="${3:-1}"
shift $(($# < 3 ? $# : 3))

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import
xvfb_start 1024x1024
xvfb_start_panel "${run[@]}" "$mibbet" --scale "$scale" "$@"
xvfb_wait_painted "$wid"
xvfb_still "$out" $((240 * scale)) $((320 * scale)) 0 0
