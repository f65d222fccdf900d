#!/usr/bin/env bash
# mibbet where no display can be opened: a clear word and status 1, no
# abort; --help and --version answer without a display.
#   panel_without_display.sh MIBBET
set -euo pipefail

run=()
if [ -n "${MIBBET_EMULATOR:-}" ]; then
    run=("$MIBBET_EMULATOR")
fi
mibbet="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
expected="mibbet: cannot open a display (DISPLAY/WAYLAND_DISPLAY unset or unreachable); run it under a desktop session, or use mibbet-send"

# No display named, and one named that is not there.
for display in "" ":97"; do
    status=0
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" timeout 30 "${run[@]}" "$mibbet" \
        >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 1 ]; then
        echo "FAIL: DISPLAY='$display': status $status, not 1"
        cat "$work/err"
        fail=1
    fi
    said="$(cat "$work/err")"
    if ! grep -qxF "$expected" <<<"$said" || [[ "$said" == *Reinstalling* ]]; then
        echo "FAIL: DISPLAY='$display': it said:"
        cat "$work/err"
        fail=1
    fi
done

for option in --help --version; do
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 "${run[@]}" "$mibbet" "$option" \
        >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 0 ] || [ ! -s "$work/out" ] || [ -s "$work/err" ]; then
        echo "FAIL: $option: status $status"
        cat "$work/out" "$work/err"
        fail=1
    fi
done
grep -qx 'mibbet [0-9.]*' "$work/out" || { echo "FAIL: --version printed: $(cat "$work/out")"; fail=1; }

[ "$fail" -eq 0 ] && echo "PASS: without a display it says so and exits 1; --help and --version need none"
exit "$fail"
