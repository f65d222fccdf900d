#!/bin/bash
# Completion and manual pages that cannot fall behind the programs: every
# option a program's --help prints completes and is in its manual page;
# every option that takes a file completes file names; mibbet-send
# completes the routines of the file on its line. Runs the built programs
# as a person's shell would, under the emulator in a cross build.
# usage: check_completion.sh COMPLETION MANUAL_DIR PROGRAM...
set -euo pipefail

completion="$1"
manuals="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0

# The programs under their own names, as the shell finds them on PATH.
mkdir "$work/bin" "$work/files"
for program in "$@"; do
    printf '#!/bin/sh\nexec %s %q "$@"\n' "${MIBBET_EMULATOR:-}" "$program" >"$work/bin/$(basename "$program")"
    chmod +x "$work/bin/$(basename "$program")"
done
export PATH="$work/bin:$PATH"
: >"$work/files/chosen-file"
printf '[routines]\nshow = ["dance", "sing"]\nwake-up = [14]\n' >"$work/files/routines.toml"

# What the completion offers for the line, the last word being completed.
complete_line() {
    (cd "$work/files" && bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));
        _mibbet "${COMP_WORDS[0]}"; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@")
}

for program in "$@"; do
    name="$(basename "$program")"
    help="$("$name" --help)"
    # Every option named anywhere in the help.
    mapfile -t options < <(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
    if [ "${#options[@]}" -lt 3 ]; then
        echo "FAIL: $name --help names ${#options[@]} options"
        fail=1
    fi
    offered="$(complete_line "$name" --)"
    page="$(sed 's/\\-/-/g; s/\\f[BRIP]//g' "$manuals/$name.1")"
    for option in "${options[@]}"; do
        if ! grep -qx -- "$option" <<<"$offered"; then
            echo "FAIL: $name does not complete $option"
            fail=1
        fi
        if ! grep -qE -- "$option([^a-z0-9-]|\$)" <<<"$page"; then
            echo "FAIL: $name's manual page does not name $option"
            fail=1
        fi
    done
    # The synopsis names every option.
    synopsis="$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' <<<"$page")"
    for option in "${options[@]}"; do
        if ! grep -qE -- "$option([^a-z0-9-]|\$)" <<<"$synopsis"; then
            echo "FAIL: $name's synopsis leaves out $option"
            fail=1
        fi
    done
    # A file after every option that takes one, with a space or an '='.
    while read -r option; do
        for line in "$option ch" "$option = ch"; do
            read -ra words <<<"$name $line"
            got="$(complete_line "${words[@]}")"
            if [ "$got" != "chosen-file" ]; then
                echo "FAIL: $name $line completes '$got', not chosen-file"
                fail=1
            fi
        done
    done < <(grep -oE -- '--[a-z][a-z0-9-]*=(FILE|SOCKET)' <<<"$help" | cut -d= -f1 | sort -u)
done

# The sender's words: commands, codes and the routines of the file named on
# the line, in either form of --routines.
while IFS='|' read -r words want; do
    read -ra line <<<"$words"
    got="$(complete_line "${line[@]}" | tr '\n' ' ')"
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$words' completes '$got', not '$want'"
        fail=1
    fi
done <<'EOT'
mibbet-send da|dance 
mibbet-send --routines routines.toml s|sing sleep sneeze show 
mibbet-send -r routines.toml dance w|wake-up 
mibbet-send --routines = routines.toml wa|wake-up 
mibbet-send --delay 30|300 
mibbet-serve --listen o|off 
EOT

[ "$fail" -eq 0 ] && echo "PASS: completion and manual pages of $(for p in "$@"; do basename "$p"; done | tr '\n' ' ')"
exit "$fail"
