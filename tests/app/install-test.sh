#!/bin/sh
# `make install` into a temporary prefix: each file once, the programs, the
# helper in libexec, a valid .desktop file, the application/x-latchkeep type
# that xdg-mime resolves with LatchKeep as its handler, the icons, the
# file-manager actions; then uninstall leaves nothing of it, and in a
# ~/.local shared with other applications it takes only what is ours.
# Usage: install-test.sh BUILD SOURCE
set -eu
build=$1
source=$2
. "$(dirname "$0")/scratch.sh"
prefix="$tmp/prefix"

# Only the temporary prefix is visible to the desktop tools.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$prefix/share"
export XDG_DATA_DIRS="$prefix/share:/usr/share"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID 2>/dev/null || true
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

# Every install rule is in one of the two packages' components (nothing is
# left to a plain `cmake --install` only), and no file is installed twice.
install_components() {
    for component in latchkeep-cli latchkeep; do
        cmake --install "$build" --prefix "$1" --component $component || return 1
    done
}
cmake --install "$build" --prefix "$tmp/unspecified" --component Unspecified >/dev/null
[ -z "$(find "$tmp/unspecified" -type f 2>/dev/null)" ] || fail "install rules outside the packages' components"
install_components "$prefix" > "$tmp/install.log"
twice=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$tmp/install.log" | sort | uniq -d)
[ -z "$twice" ] || fail "installed more than once: $twice"
"$source/scripts/post-install" "$prefix" 2>/dev/null

installed="
bin/latchkeep
bin/latchkeep-cli
libexec/latchkeep/latchkeep-image
share/applications/latchkeep.desktop
share/metainfo/org.latchkeep.LatchKeep.metainfo.xml
share/mime/packages/latchkeep.xml
share/icons/hicolor/scalable/apps/latchkeep.svg
share/icons/hicolor/scalable/mimetypes/application-x-latchkeep.svg
share/kio/servicemenus/latchkeep-lock.desktop
share/kio/servicemenus/latchkeep-open.desktop
share/kio/servicemenus/latchkeep-rename.desktop
share/nautilus-python/extensions/latchkeep.py
share/man/man1/latchkeep.1
share/man/man1/latchkeep-cli.1
share/man/man1/latchkeep-image.1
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

# Dolphin's service menus: the validator knows their keys only for the
# Application type, so it checks them as that; KDE's own type may draw no
# other complaint.
for menu in lock:inode/directory:'Lock with LatchKeep':'latchkeep %f' open:application/x-latchkeep:'Open with LatchKeep':'latchkeep %f' \
            rename:application/x-latchkeep:'Rename…':'latchkeep --rename %f'; do
    file="$prefix/share/kio/servicemenus/latchkeep-${menu%%:*}.desktop"
    type=${menu#*:}
    label=${type#*:}
    exec=${label#*:}
    label=${label%%:*}
    type=${type%%:*}
    sed 's/^Type=Service$/Type=Application/' "$file" > "$tmp/as-application.desktop"
    desktop-file-validate "$tmp/as-application.desktop" || fail "desktop-file-validate rejects $file"
    complaints=$(desktop-file-validate "$file" | grep -v 'while this key is only valid for type "Application"' || true)
    [ -z "$complaints" ] || fail "$file: $complaints"
    grep -qx "MimeType=$type;" "$file" || fail "$file: MimeType line"
    grep -qx "Name=$label" "$file" || fail "$file: the action's name"
    grep -qx "Exec=$exec" "$file" || fail "$file: Exec line"
    grep -qx 'X-KDE-MaxNumberOfUrls=1' "$file" || fail "$file: one selection at a time"
done

# GNOME Files' extension, loaded by the system's Python with the real
# Nautilus bindings (python3-nautilus), bytecode kept out of the prefix.
extension="$prefix/share/nautilus-python/extensions/latchkeep.py"
/usr/bin/python3 -c 'import gi; gi.require_version("Nautilus", "4.0")' 2>/dev/null ||
    fail "python3-nautilus is missing (scripts/install-deps installs it)"
mkdir -p "$tmp/fm"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$source/tests/app/nautilus-extension-test.py" "$extension" "$prefix" "$tmp/fm" ||
    fail "the Nautilus extension"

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

# A prefix of its own: nothing at all is left, caches and folders included
# (a compiled copy of the extension as Nautilus would leave it, too).
mkdir -p "$prefix/share/nautilus-python/extensions/__pycache__"
printf 'x' > "$prefix/share/nautilus-python/extensions/__pycache__/latchkeep.cpython-311.pyc"
"$source/scripts/uninstall" "$build" "$prefix" >/dev/null
[ ! -e "$prefix" ] || fail "uninstall left $(find "$prefix" | sed "s|^$prefix||" | tr '\n' ' ')"
type=$(xdg-mime query filetype "$tmp/Photos.latchkeep")
[ "$type" != application/x-latchkeep ] || fail "the type is still known after uninstall"

# ~/.local, shared with another application: only ours goes, the caches
# stay right for the other one, and the usual folders stay.
local="$HOME/.local"
export XDG_DATA_HOME="$local/share" XDG_DATA_DIRS="$local/share:/usr/share"
mkdir -p "$local/share/applications" "$local/share/mime/packages"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other %%F\nMimeType=application/x-other;\n' \
    > "$local/share/applications/other.desktop"
cat > "$local/share/mime/packages/other.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-other"><comment>Other</comment><glob pattern="*.other"/></mime-type>
</mime-info>
EOF
install_components "$local" >/dev/null
"$source/scripts/post-install" "$local" 2>/dev/null
# Dolphin takes a user's own service menus only when they are executable.
for menu in lock open; do
    [ -x "$local/share/kio/servicemenus/latchkeep-$menu.desktop" ] || fail "the $menu service menu in ~/.local is not executable"
done
[ "$(xdg-mime query filetype "$tmp/Photos.latchkeep")" = application/x-latchkeep ] || fail "no type in ~/.local"
"$source/scripts/uninstall" "$build" "$local" >/dev/null
for f in $installed; do
    [ ! -e "$local/$f" ] || fail "$f survived uninstall from ~/.local"
done
printf 'x' > "$tmp/file.other"
[ "$(xdg-mime query filetype "$tmp/file.other")" = application/x-other ] || fail "the other type went with ours"
grep -q 'application/x-other=other.desktop' "$local/share/applications/mimeinfo.cache" ||
    fail "the other application's entry left the desktop cache"
[ "$(xdg-mime query filetype "$tmp/Photos.latchkeep")" != application/x-latchkeep ] || fail "our type stayed in ~/.local"
for d in bin share/applications; do
    [ -d "$local/$d" ] || fail "uninstall took ~/.local/$d"
done
[ ! -e "$local/libexec" ] && [ ! -e "$local/share/kio" ] || fail "our own folders stayed in ~/.local"
echo "install and uninstall: ok"
