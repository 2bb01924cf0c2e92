#!/bin/sh
# `make install` into a temporary prefix: the programs, the helper in
# libexec, a valid .desktop file, the application/x-latchkeep type that
# xdg-mime resolves with LatchKeep as its handler, the icons; then
# uninstall leaves none of it. Usage: install-test.sh BUILD SOURCE
set -eu
build=$1
source=$2
tmp=$(mktemp -d)
cleanup() {
    # Anything the tools left mounted below the temporary folder, deepest first.
    awk -v root="$tmp/" 'index($5, root) == 1 { print length($5) " " $5 }' /proc/self/mountinfo |
        sort -rn | cut -d' ' -f2- | while IFS= read -r point; do fusermount3 -u -z "$point"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
prefix="$tmp/prefix"

# Only the temporary prefix is visible to the desktop tools.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$prefix/share"
export XDG_DATA_DIRS="$prefix/share:/usr/share"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID 2>/dev/null || true
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --component latchkeep >/dev/null
"$source/scripts/post-install" "$prefix" 2>/dev/null

installed="
bin/latchkeep
bin/latchkeep-cli
libexec/latchkeep/latchkeep-image
share/applications/latchkeep.desktop
share/mime/packages/latchkeep.xml
share/icons/hicolor/scalable/apps/latchkeep.svg
share/icons/hicolor/scalable/mimetypes/application-x-latchkeep.svg
"
for f in $installed; do
    [ -f "$prefix/$f" ] || fail "$f was not installed"
done
for f in bin/latchkeep bin/latchkeep-cli libexec/latchkeep/latchkeep-image; do
    [ -x "$prefix/$f" ] || fail "$f is not executable"
done

desktop="$prefix/share/applications/latchkeep.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the .desktop file"
grep -qx 'Exec=latchkeep %F' "$desktop" || fail "Exec line"
grep -qx 'MimeType=application/x-latchkeep;' "$desktop" || fail "MimeType line"

printf 'x' > "$tmp/Photos.latchkeep"
printf 'x' > "$tmp/Loud.LATCHKEEP"
for item in "$tmp/Photos.latchkeep" "$tmp/Loud.LATCHKEEP"; do
    type=$(xdg-mime query filetype "$item")
    [ "$type" = application/x-latchkeep ] || fail "xdg-mime gives '$type' for $item"
done
handler=$(xdg-mime query default application/x-latchkeep)
[ "$handler" = latchkeep.desktop ] || fail "default handler is '$handler'"
grep -qx 'application/x-latchkeep:application-x-latchkeep' "$prefix/share/mime/icons" ||
    fail "the type has no icon in the MIME database"

# The installed programs find their helper in libexec: lock a folder and
# turn it back with the installed command-line tool.
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$tmp/work/Papers" && printf 'keep me\n' > "$tmp/work/Papers/a.txt"
run_cli() {
    input=$1
    shift
    printf "$input" | "$prefix/bin/latchkeep-cli" "$@" >/dev/null 2>"$tmp/cli.log" || { cat "$tmp/cli.log" >&2; return 1; }
}
run_cli 'pw\npw\n' lock --password-stdin "$tmp/work/Papers" || fail "the installed latchkeep-cli could not lock"
[ -f "$tmp/work/Papers.latchkeep" ] || fail "no item after locking"
run_cli 'pw\n' remove --password-stdin "$tmp/work/Papers.latchkeep" ||
    fail "the installed latchkeep-cli could not remove the password"
[ "$(cat "$tmp/work/Papers/a.txt")" = "keep me" ] || fail "the folder did not come back"

"$source/scripts/uninstall" "$build" "$prefix" >/dev/null
for f in $installed; do
    [ ! -e "$prefix/$f" ] || fail "$f survived uninstall"
done
[ ! -d "$prefix/libexec/latchkeep" ] || fail "libexec/latchkeep survived uninstall"
type=$(xdg-mime query filetype "$tmp/Photos.latchkeep")
[ "$type" != application/x-latchkeep ] || fail "the type is still known after uninstall"
echo "install and uninstall: ok"
