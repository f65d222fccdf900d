#!/usr/bin/env bash
# The panel through the accessibility bus, as a screen reader sees it: a
# real window under Xvfb, the bus on a D-Bus session of its own, and a
# client that reads the controls' names and roles and presses Dance, whose
# frames must reach a pseudo-terminal; then the panel ends clean.
#   panel_accessibility.sh MIBBET PTY_RECORD
set -euo pipefail

mibbet="$1"
pty_record="$2"
here="$(dirname "$0")"

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    exec dbus-run-session -- bash "$0" "$@"
fi
for tool in Xvfb /usr/libexec/at-spi-bus-launcher /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is not installed"
        exit 1
    fi
done

# shellcheck source=script/xvfb-lib
. "$here/../../script/xvfb-lib"
xvfb_start

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/bus.log" 2>&1 &
pids+=($!)

xvfb_pty_record "${run[@]}" "$pty_record" 144 60

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
xvfb_start_panel "${run[@]}" "$mibbet"
xvfb_wait_painted "$wid"

if ! timeout 60 /usr/bin/python3 "$here/panel_accessibility.py" "$pty"; then
    cat "$work/mibbet.log"
    exit 1
fi
status=0
wait "$pty_pid" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the press on Dance sent no frames"
    cat "$work/pty"
    exit 1
fi
frame="EF FF EF EF FF EF FF FF EF 00 00 00"
expected="$frame"
for _ in $(seq 11); do expected="$expected $frame"; done
if [ "$(sed -n 3p "$work/pty")" != "$expected" ]; then
    echo "FAIL: wrong bytes: $(sed -n 3p "$work/pty")"
    exit 1
fi
# Asked to end, it ends clean: status 0, and in a sanitizer build no leak
# of ours on the accessibility path (the sanitizer fails the exit).
kill -TERM "$panel_pid"
xvfb_wait_exit "$panel_pid"
if [ "$exit_status" -ne 0 ]; then
    echo "FAIL: the panel exited with $exit_status when asked to end"
    cat "$work/mibbet.log"
    exit 1
fi
echo "PASS: a press through the accessibility bus sent Dance's 12 frames; the panel ended clean"
