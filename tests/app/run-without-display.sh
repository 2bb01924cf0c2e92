#!/bin/sh
# `make run` where there is no display: it stops at once, before it installs,
# configures or builds anything, with a sentence saying so and what to use
# instead, rather than building everything to see Qt abort.
set -u
source_dir=${1:?usage: run-without-display.sh SOURCE_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "run-without-display: $*" >&2
    exit 1
}

out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    make --no-print-directory -C "$source_dir" run BUILD="$scratch/build" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -ne 0 ] || fail "make run succeeded without a display"
case "$out" in
*"make run: there is no display to show the LatchKeep window on (neither DISPLAY nor WAYLAND_DISPLAY is set)."*"latchkeep-cli --help."*) ;;
*) fail "the sentence about the missing display is not there" ;;
esac
[ ! -e "$scratch/build" ] || fail "it configured or built before it stopped"
echo "run-without-display: ok"
