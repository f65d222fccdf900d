#!/usr/bin/env bash
# The panel's picture as the desktop shows it, 240 x 320, for comparing
# with what the same build draws elsewhere.
#   desktop_picture.sh MIBBET OUT.png
set -euo pipefail

mibbet="$1"
out="$2"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import
xvfb_start
xvfb_start_panel "$mibbet"
xvfb_wait_painted "$wid"
xvfb_still "$out" 240 320 0 0
