#!/bin/sh
# The window through a screen reader's eyes: runs atspi_tree_test.py on a
# private X server, a private session bus and the accessibility bus that
# at-spi-bus-launcher starts on it, against latchkeep-a11y-probe.
# Usage: run-atspi-test.sh <probe>. Exit 77 (skipped) without those tools.
set -eu
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
for tool in xvfb-run dbus-run-session /usr/libexec/at-spi-bus-launcher "$python"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "ui.accessibility: $tool is missing (see scripts/deps.txt); skipped" >&2
        exit 77
    fi
done
if ! "$python" -c 'import pyatspi' 2>/dev/null; then
    echo "ui.accessibility: python3-pyatspi is missing (see scripts/deps.txt); skipped" >&2
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/latchkeep-a11y.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# A home of its own, where the terms were never accepted: the gate is the
# first thing checked. Nothing of the user's is read or written.
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/runtime" "$work/fixture/Holiday Photos"
chmod 700 "$work/runtime"
printf 'notes\n' > "$work/fixture/Holiday Photos/notes.txt"
head -c 65536 /dev/zero > "$work/fixture/Taxes.latchkeep"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
    XDG_RUNTIME_DIR="$work/runtime" \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$python" "${A11Y_SCRIPT:-$here/atspi_tree_test.py}" "$probe" "$work/fixture"
