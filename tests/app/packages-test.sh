#!/bin/sh
# Run inside a fresh Debian system of the packages' release (scripts/container
# --bare, as `make test-packages` does): apt installs latchkeep-cli from the
# archive's packages alone, without Qt Quick or fonts; an ordinary user locks
# a folder, opens the item, closes it and removes the password; latchkeep
# installs on top and starts; purging both leaves nothing of theirs.
# Usage: packages-test.sh DIR (holding the two .deb files)
set -eu
dir=$(cd "$1" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
cli=$(ls "$dir"/latchkeep-cli_*.deb)
window=$(ls "$dir"/latchkeep_*.deb)

apt-get update -qq
apt-get install -y -qq --no-install-recommends "$cli" >/dev/null || fail "apt could not install $cli"
heavy=$(dpkg-query -W -f '${Package}\n' | grep -E '^(qml6-|libqt6quick|libqt6qml|fonts-|latchkeep$)' || true)
[ -z "$heavy" ] || fail "latchkeep-cli brought in: $(echo $heavy)"

useradd --create-home --shell /bin/sh tester
as_tester() { runuser -u tester -- env -i PATH=/usr/bin:/bin HOME=/home/tester LANG=C.UTF-8 sh -euc "$1"; }
as_tester '
    mkdir "$HOME/Papers" && printf "keep me\n" > "$HOME/Papers/a.txt"
    printf "pw\npw\n" | latchkeep-cli lock --password-stdin "$HOME/Papers" > /dev/null
    [ -f "$HOME/Papers.latchkeep" ] && [ ! -e "$HOME/Papers" ]
    mounted=$(printf "pw\n" | latchkeep-cli open --password-stdin "$HOME/Papers.latchkeep")
    [ "$(cat "$mounted/a.txt")" = "keep me" ]
    latchkeep-cli close "$mounted"
    ! grep -qF " $mounted " /proc/self/mountinfo
    printf "pw\n" | latchkeep-cli remove --password-stdin "$HOME/Papers.latchkeep" > /dev/null
    [ "$(cat "$HOME/Papers/a.txt")" = "keep me" ] && [ ! -e "$HOME/Papers.latchkeep" ]
' || fail "the ordinary user's lock, open, close and remove"
man -w latchkeep-cli >/dev/null 2>&1 || [ -f /usr/share/man/man1/latchkeep-cli.1.gz ] || fail "no manual page"

apt-get install -y -qq --no-install-recommends "$window" >/dev/null || fail "apt could not install $window"
missing=$(ldd /usr/bin/latchkeep | grep 'not found' || true)
[ -z "$missing" ] || fail "latchkeep lacks libraries: $missing"
as_tester 'latchkeep --version | grep -q "^latchkeep "' || fail "latchkeep --version"
# The desktop knows items and the window that opens them, through the
# triggers of shared-mime-info and desktop-file-utils.
grep -q ':application/x-latchkeep:\*\.latchkeep' /usr/share/mime/globs2 || fail "the item type is unknown after installing"
grep -q '^application/x-latchkeep=latchkeep.desktop' /usr/share/applications/mimeinfo.cache ||
    fail "the desktop doesn't know latchkeep.desktop opens items"
# The window itself starts and draws, without a display of its own.
as_tester 'status=0; QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$(mktemp -d) timeout -s TERM 8 latchkeep 2>"$HOME/window.log" || status=$?; [ $status -eq 124 ]' ||
    fail "the window did not keep running: $(cat /home/tester/window.log)"
errors=$(grep -iE 'error|is not installed|failed to load|module .* not' /home/tester/window.log || true)
[ -z "$errors" ] || fail "the window complained: $errors"

apt-get purge -y -qq latchkeep latchkeep-cli >/dev/null || fail "apt could not purge the packages"
left=$(ls -d /usr/bin/latchkeep* /usr/libexec/latchkeep /usr/share/doc/latchkeep* 2>/dev/null || true)
[ -z "$left" ] || fail "left after purging: $left"
echo "packages on $(. /etc/os-release && echo "$PRETTY_NAME"): ok"
