#!/usr/bin/env bash
# The panel as its command line and the system set it, under Xvfb: started
# with --device and --delay it sends there at once; SIGTERM or SIGINT in
# the middle of a send (systemctl stop, Ctrl-C) lets the transmission
# finish whole, sends nothing after it and ends with status 0; a delay
# typed below the range is shown corrected before anything goes out, and
# goes out as shown.
#   panel_stop.sh MIBBET PTY_RECORD
set -euo pipefail

mibbet="$1"
pty_record="$2"

# shellcheck source=script/xvfb-lib
. "$(dirname "$0")/../../script/xvfb-lib"
xvfb_need Xvfb xdotool import convert compare
xvfb_start

dance="EF FF EF EF FF EF FF FF EF 00 00 00"
expected="$dance"
for _ in $(seq 11); do expected="$expected $dance"; done

# True once the notice's label region differs from the idle panel's.
notice_shown() {
    import -window "$wid" -crop 140x17+50+130 +repage "$work/now-label.png"
    [ "$(compare -metric AE "$work/now-label.png" "$work/idle-label.png" null: 2>&1 || true)" != 0 ]
}

fail=0
for signal in TERM INT; do
    # Dance at 300 ms a frame (3.6 s), then 2 s for any stray bytes.
    xvfb_pty_record "${run[@]}" "$pty_record" 144 90 2
    xvfb_start_panel "${run[@]}" "$mibbet" --device "$pty" --delay 300
    eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y
    xvfb_wait_painted "$wid"
    import -window "$wid" -crop 140x17+50+130 +repage "$work/idle-label.png"
    # Dance, with nothing typed: the device and the delay are the options'.
    xdotool mousemove "$((X + 160))" "$((Y + 65))" click 1
    seen=0
    for _ in $(seq 200); do
        if notice_shown; then
            seen=1
            break
        fi
        sleep 0.05
    done
    if [ "$seen" -ne 1 ]; then
        echo "FAIL: the send never began"
        cat "$work/mibbet.log"
        exit 1
    fi
    kill -"$signal" "$panel_pid"
    xvfb_wait_exit "$panel_pid"
    if [ "$exit_status" -ne 0 ]; then
        echo "FAIL: SIG$signal during a send ended the panel with status $exit_status, not 0"
        cat "$work/mibbet.log"
        fail=1
    fi
    wait "$pty_pid" || true
    received="$(sed -n 3p "$work/pty")"
    if [ "$received" != "$expected" ]; then
        echo "FAIL: after SIG$signal the line saw $(sed -n 2p "$work/pty"), not Dance's 144 bytes whole"
        echo "received: $received"
        fail=1
    fi
    median="$(sed -n 's/^median interval \([0-9]*\) ms$/\1/p' "$work/pty")"
    if [ -z "$median" ] || ((median < 290)); then
        echo "FAIL: the frames came ${median:-?} ms apart, not at --delay 300"
        fail=1
    fi
done

# A delay typed below the range: what the box shows is what is sent.
xvfb_pty_record "${run[@]}" "$pty_record" 144 90 1
xvfb_start_panel "${run[@]}" "$mibbet" --device "$pty"
eval "$(xdotool getwindowgeometry --shell "$wid")" # X, Y
xvfb_wait_painted "$wid"
# The box showing 40, its focus gone, to compare with later.
xvfb_type_into "$wid" 160 212 142 202 40 21 40
xdotool key Tab
xvfb_still "$work/forty.png" 40 21 142 202
xvfb_type_into "$wid" 160 212 142 202 40 21 30
xdotool mousemove "$((X + 160))" "$((Y + 65))" click 1
wait "$pty_pid" || true
received="$(sed -n 3p "$work/pty")"
median="$(sed -n 's/^median interval \([0-9]*\) ms$/\1/p' "$work/pty")"
if [ "$received" != "$expected" ] || [ -z "$median" ] || ((median >= 60)); then
    echo "FAIL: with 30 typed, the line saw $(sed -n 2p "$work/pty") ${median:-?} ms apart, not Dance at 40 ms"
    fail=1
fi
xvfb_still "$work/after.png" 40 21 142 202
if [ "$(compare -metric AE "$work/after.png" "$work/forty.png" null: 2>&1 || true)" != 0 ]; then
    echo "FAIL: the delay box does not show the 40 it sent at"
    cp "$work/after.png" "${TMPDIR:-/tmp}/mibbet-delay-failed.png" 2>/dev/null || true
    fail=1
fi

if [ "$fail" -ne 0 ]; then
    cat "$work/mibbet.log"
    exit 1
fi
echo "PASS: --device and --delay set the fields; SIGTERM and SIGINT mid-send finished Dance whole and exited 0; 30 typed went out at 40, shown"
