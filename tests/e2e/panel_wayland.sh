#!/usr/bin/env bash
# The panel on Wayland, natively, under a headless compositor, against the
# X picture of the same build:
#   desktop  weston's desktop: the panel's client area, in Qt's own frame,
#            as under X
#   kiosk    cage, as the Wayland kiosk runs it (--kiosk): centred on black
#            at the largest whole scale that fits, also on a screen turned a
#            quarter, and at a scale the command line sets
# cage refuses to run as root, so as root the compositors and the panel run
# as nobody, from a copy of the panel in a folder nobody may read.
#   panel_wayland.sh MIBBET desktop|kiosk
set -euo pipefail

mibbet="$1"
mode="$2"
here="$(dirname "$0")"

# shellcheck source=script/xvfb-lib
. "$here/../../script/xvfb-lib"
case "$mode" in
desktop) tools=(weston weston-screenshooter) ;;
kiosk) tools=(cage grim Xwayland) ;;
*)
    echo "FAIL: unknown mode '$mode'"
    exit 1
    ;;
esac
for tool in "${tools[@]}" Xvfb xdotool import identify python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is not installed"
        exit 1
    fi
done

chmod 0755 "$work"
install -m 0755 "$mibbet" "$work/mibbet"
as_user=()
if [ "$(id -u)" = 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
runtime="$work/runtime"
mkdir -m 0700 "$runtime"
[ "$(id -u)" = 0 ] && chown nobody:nogroup "$runtime"
# A sanitizer build's options go along, its suppressions copied where the
# user may read them.
if [ -n "${LSAN_OPTIONS:-}" ]; then
    suppressions="$(tr ':' '\n' <<<"$LSAN_OPTIONS" | sed -n 's/^suppressions=//p')"
    if [ -n "$suppressions" ]; then
        install -m 0644 "$suppressions" "$work/lsan.supp"
        LSAN_OPTIONS="${LSAN_OPTIONS/$suppressions/$work/lsan.supp}"
    fi
fi
wayland_env=(env -i PATH=/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=wayland
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"}
    ${QEMU_LD_PREFIX:+QEMU_LD_PREFIX="$QEMU_LD_PREFIX"})
fail=0

# The picture of the whole screen, once two in a row agree (10 s at most).
#   still_screen OUT
still_screen() {
    local _
    for _ in $(seq 50); do
        shoot "$1"
        shoot "$work/again.png"
        if [ "$(compare -metric AE "$1" "$work/again.png" null: 2>&1 || true)" = 0 ]; then
            return 0
        fi
        sleep 0.2
    done
}

# Waits until the X picture PART is shown on the screen and sets at to
# "X Y DIFFERING" (60 s at most: an emulated build starts slowly).
#   wait_shown PART
wait_shown() {
    local _
    at=""
    for _ in $(seq 120); do
        still_screen "$work/screen.png"
        if at="$(python3 "$here/find_picture.py" "$work/screen.png" "$1")"; then
            return 0
        fi
        sleep 0.5
    done
    at=""
    return 1
}

# The panel's X picture at each scale the checks need.
for scale in 1 2 3; do
    bash "$here/../system/desktop_picture.sh" "$mibbet" "$work/x$scale.png" "$scale"
done

if [ "$mode" = desktop ]; then
    shoot() {
        (cd "$runtime" && rm -f wayland-screenshot-*.png &&
            "${as_user[@]}" "${wayland_env[@]}" WAYLAND_DISPLAY=wl-test weston-screenshooter &&
            mv wayland-screenshot-*.png "$1")
    }
    # --debug: weston then lets a client take a picture of the screen.
    "${as_user[@]}" "${wayland_env[@]}" weston --backend=headless-backend.so --width=800 --height=600 \
        --use-pixman --debug --socket=wl-test --idle-time=0 >"$work/weston.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        [ -S "$runtime/wl-test" ] && break
        sleep 0.1
    done
    "${as_user[@]}" "${wayland_env[@]}" WAYLAND_DISPLAY=wl-test "${run[@]}" "$work/mibbet" >"$work/mibbet.log" 2>&1 &
    pids+=($!)
    if ! wait_shown "$work/x1.png"; then
        echo "FAIL: weston never showed the panel's X picture"
        cat "$work/weston.log" "$work/mibbet.log"
        cp "$work/screen.png" "${MIBBET_PICTURES:-/tmp}/wayland-desktop-failed.png" 2>/dev/null || true
        exit 1
    fi
    read -r x y differing <<<"$at"
    if [ "$differing" != 0 ]; then
        echo "FAIL: the panel's client area differs from X's in $differing pixels"
        fail=1
    fi
    if grep -qi 'xcb\|XWayland' "$work/mibbet.log"; then
        echo "FAIL: the panel did not run on Qt's Wayland platform:"
        cat "$work/mibbet.log"
        fail=1
    fi
    [ "$fail" = 0 ] && echo "PASS: on weston the panel draws natively what it draws under X, at ($x, $y)"
    exit "$fail"
fi

# cage, on wlroots' headless backend with its software renderer. Two
# outputs side by side: on one alone, a window of exactly its size goes to
# it without being composed (direct scan-out), and the headless screen's
# picture then never shows it; across two it is composed as a person's
# screen shows it. The kiosk is centred across both.
shoot() {
    "${as_user[@]}" "${wayland_env[@]}" WAYLAND_DISPLAY=wayland-0 grim - >"$1"
}
# Starts cage with options $1 around the panel with the rest, and waits
# for its socket.
start_cage() {
    local options="$1" _
    shift
    rm -f "$runtime"/wayland-0*
    # shellcheck disable=SC2086 # the options are split on purpose
    "${as_user[@]}" "${wayland_env[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
        WLR_HEADLESS_OUTPUTS=2 cage $options -- "${run[@]}" "$work/mibbet" "$@" >"$work/cage.log" 2>&1 &
    cage_pid=$!
    pids+=("$cage_pid")
    for _ in $(seq 100); do
        [ -S "$runtime/wayland-0" ] && return 0
        sleep 0.1
    done
    echo "FAIL: cage did not start:"
    cat "$work/cage.log"
    exit 1
}
stop_cage() {
    kill "$cage_pid" 2>/dev/null || true
    wait "$cage_pid" 2>/dev/null || true
}

# What: cage's options, the panel's options, the X picture's scale, and
# the screen's size in the picture (two outputs, turned or not).
while IFS='|' read -r what options args scale size; do
    if [ -n "${MIBBET_EMULATOR:-}" ] && [ -z "$args" ]; then
        # The largest scale is taken by the panel starting itself once
        # more, which user-mode emulation cannot do without a binfmt
        # handler on this machine: there the scale is given.
        echo "note: $what: --scale $scale given, since the emulated panel cannot start itself again"
        args="--scale $scale"
    fi
    # shellcheck disable=SC2086 # the panel's options are split on purpose
    start_cage "$options" --kiosk $args
    if ! wait_shown "$work/x$scale.png"; then
        echo "FAIL: $what: cage never showed the panel at scale $scale"
        cat "$work/cage.log"
        fail=1
        stop_cage
        continue
    fi
    read -r x y differing <<<"$at"
    read -r width height <<<"$(identify -format '%w %h' "$work/screen.png")"
    want_x=$(((${size%x*} - 240 * scale) / 2))
    want_y=$(((${size#*x} - 320 * scale) / 2))
    # Centred to the pixel of the scaled screen (Qt places it in whole
    # pixels of its own, a scale's worth).
    if [ "${width}x$height" != "$size" ] || ((x < want_x - scale || x > want_x + scale)) ||
        ((y < want_y - scale || y > want_y + scale)); then
        echo "FAIL: $what: the panel is at ($x, $y) of ${width}x$height, not centred at ($want_x, $want_y) of $size"
        fail=1
    fi
    if [ "$differing" != 0 ]; then
        echo "FAIL: $what: the panel differs from X's at scale $scale in $differing pixels"
        fail=1
    fi
    # Black all around it: no frame, no title bar.
    convert "$work/screen.png" -fill black -draw "rectangle $x,$y $((x + 240 * scale - 1)),$((y + 320 * scale - 1))" \
        "$work/around.png"
    lit="$(convert "$work/around.png" -threshold 0 -format '%[fx:int(mean*w*h+0.5)]' info:)"
    if [ "$lit" != 0 ]; then
        echo "FAIL: $what: $lit pixels around the panel are not black"
        cp "$work/screen.png" "${MIBBET_PICTURES:-/tmp}/wayland-kiosk-failed.png" 2>/dev/null || true
        fail=1
    fi
    [ "$fail" = 0 ] && echo "ok: $what: at scale $scale, centred at ($x, $y) of $size, as X draws it"
    stop_cage
done <<'CASES'
two 1280 x 720 screens|-d||2|2560x720
the same turned a quarter clockwise|-d -r||3|1440x1280
a scale set on the command line|-d|--scale 1|1|2560x720
CASES

[ "$fail" = 0 ] && echo "PASS: under cage the kiosk fills the screen: centred, scaled, turned, as X draws it"
exit "$fail"
