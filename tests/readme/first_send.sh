#!/usr/bin/env bash
# Runs the README's first send without hardware as it stands there, with
# this build's programs, and checks that both transmissions were read back
# whole.
#   first_send.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir="$1"
build_dir="$2"

# The first shell block after the section's heading.
recipe="$(awk '/^## A first send, without hardware/ {section = 1}
    section && /^```sh$/ {block = 1; next}
    block && /^```$/ {exit}
    block {print}' "$source_dir/README.md")"
if [ -z "$recipe" ]; then
    echo "FAIL: the README has no first-send recipe"
    exit 1
fi
# Its lines that are output, not commands, start with '#'.
script="$(grep -v '^#' <<<"$recipe" | sed "s|build/default/|$build_dir/|g")"
out="$(cd "$source_dir" && timeout 60 bash -euo pipefail -c "$script" 2>&1)" || {
    echo "FAIL: the recipe failed: $out"
    exit 1
}
fail=0
for heard in 'dance (9)  12 of 12 frames' 'sneeze (14)  12 of 12 frames'; do
    if ! grep -qF -- "$heard" <<<"$out"; then
        echo "FAIL: the listener did not say '$heard':"
        echo "$out"
        fail=1
    fi
done
# What the README shows it prints is what it prints, but for the time.
shown="$(grep '^# ' <<<"$recipe" | sed 's/^# [^ ]*  //')"
said="$(awk '{ sub(/^[^ ]*  /, ""); print }' <<<"$out")"
if [ "$shown" != "$said" ]; then
    echo "FAIL: the README shows other lines than it prints:"
    diff <(echo "$shown") <(echo "$said") || true
    fail=1
fi
[ "$fail" -eq 0 ] && echo "PASS: the README's first send"
exit "$fail"
