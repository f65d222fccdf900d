#!/usr/bin/env bash
# The panel on Qt's framebuffer platform, as on a handheld without X: a
# framebuffer device (a file that a preloaded helper presents as one, since
# build machines have none) gets the whole panel, 240 x 320, drawn as the
# desktop draws it: the same style, font and layout.
#   panel_framebuffer.sh MIBBET FAKE_FRAMEBUFFER_LIBRARY [SCREENSHOT]
# SCREENSHOT, when given, gets the framebuffer's picture.
set -euo pipefail

mibbet="$1"
fake="$2"
keep="${3:-}"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import convert compare

# The panel on the framebuffer, with no X and no input devices of this
# machine's (the platform would read them).
(
    unset DISPLAY WAYLAND_DISPLAY
    export MIBBET_FAKE_FB_DEVICE=/dev/fb-mibbet-test MIBBET_FAKE_FB_FILE="$work/fb.raw"
    export QT_QPA_PLATFORM=linuxfb:fb=/dev/fb-mibbet-test:nographicsmodeswitch QT_QPA_FB_DISABLE_INPUT=1
    # Under user-mode emulation the helper is preloaded into the emulated
    # program, not into the emulator.
    if [ -n "${MIBBET_EMULATOR:-}" ]; then
        exec "$MIBBET_EMULATOR" -E LD_PRELOAD="$fake" "$mibbet"
    fi
    export LD_PRELOAD="$fake"
    exec "$mibbet"
) >"$work/fb.log" 2>&1 &
fb_pid=$!
pids+=("$fb_pid")

# The picture once it is drawn and has stopped changing.
picture() {
    convert -size 240x320 -depth 8 "bgra:$work/fb.raw" -alpha off "$1"
}
drawn=0
for _ in $(seq 300); do
    if [ -s "$work/fb.raw" ]; then
        picture "$work/fb.png"
        if [ "$(convert "$work/fb.png" -format %k info:)" -gt 16 ]; then
            picture "$work/fb-again.png"
            if [ "$(compare -metric AE "$work/fb.png" "$work/fb-again.png" null: 2>&1 || true)" = 0 ]; then
                drawn=1
                break
            fi
        fi
    fi
    kill -0 "$fb_pid" 2>/dev/null || break
    sleep 0.1
done
if [ "$drawn" -ne 1 ]; then
    echo "FAIL: nothing was drawn on the framebuffer"
    cat "$work/fb.log"
    exit 1
fi

# The same build in a window of the desktop's.
xvfb_start
xvfb_start_panel "${run[@]}" "$mibbet"
xvfb_wait_painted "$wid"
import -window "$wid" "$work/desktop.png"
differing="$(compare -metric AE -fuzz 12% "$work/fb.png" "$work/desktop.png" null: 2>&1 || true)"
if [ "$differing" != 0 ]; then
    echo "FAIL: the framebuffer's picture is not the panel as the desktop shows it ($differing pixels differ)"
    cp "$work/fb.png" "${TMPDIR:-/tmp}/mibbet-framebuffer-failed.png" 2>/dev/null || true
    cat "$work/fb.log"
    exit 1
fi
[ -n "$keep" ] && cp "$work/fb.png" "$keep"
echo "PASS: on the framebuffer platform the panel fills 240x320 as the desktop draws it"
