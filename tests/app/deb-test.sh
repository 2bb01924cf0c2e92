#!/bin/sh
# The Debian package, made from the built tree as `make deb` makes it (into
# a temporary folder): its name, its files under /usr, its Depends and its
# maintainer scripts; then the programs unpacked from it lock a folder, open
# the item and close it again. Usage: deb-test.sh BUILD SOURCE
set -eu
build=$1
source=$2
. "$(dirname "$0")/scratch.sh"

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" > "$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$tmp/out/latchkeep_${version}_$(dpkg --print-architecture).deb"
[ -n "$version" ] && [ -f "$deb" ] || fail "no $deb; made: $(ls "$tmp/out")"

files=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in usr/bin/latchkeep usr/bin/latchkeep-cli usr/libexec/latchkeep/latchkeep-image \
         usr/share/applications/latchkeep.desktop usr/share/mime/packages/latchkeep.xml \
         usr/share/icons/hicolor/scalable/apps/latchkeep.svg \
         usr/share/icons/hicolor/scalable/mimetypes/application-x-latchkeep.svg \
         usr/share/kio/servicemenus/latchkeep-lock.desktop usr/share/kio/servicemenus/latchkeep-open.desktop usr/share/kio/servicemenus/latchkeep-rename.desktop \
         usr/share/nautilus-python/extensions/latchkeep.py; do
    echo "$files" | grep -qx "\./$f" || fail "the package lacks /$f"
done
outside=$(echo "$files" | grep -v '^\./usr/' | grep -vx '\./' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

# Depends: the shared libraries as dpkg-shlibdeps found them, and what runs
# or loads by name.
depends=$(dpkg-deb -f "$deb" Depends)
for pkg in libc6 libqt6core6 libqt6qml6 libcryptsetup12 libfuse3-3 libssl3 \
           fuse3 fuse2fs e2fsprogs coreutils xdg-utils shared-mime-info \
           qml6-module-qtquick-controls qml6-module-qtquick-dialogs libqt6svg6 fonts-material-design-icons-iconfont; do
    echo ", $depends," | grep -q ", $pkg[ ,(]" || fail "Depends lacks $pkg: $depends"
done
# What is found by name at run time, not through the shared libraries: each
# program the helper, the engine and the smart folders start comes from a
# package the .deb depends on (or, for gio's best-effort folder icon,
# recommends), and each QML module the window imports, and those Qt's own
# file dialogs import, from one it depends on. The owners are this
# machine's, a Debian 12 like the one the package is for.
recommends=$(dpkg-deb -f "$deb" Recommends)
owner() {
    # usrmerge: dpkg knows some programs by their /bin or /sbin path.
    { dpkg -S "$1" 2>/dev/null || dpkg -S "${1#/usr}" 2>/dev/null; } | head -1 | cut -d: -f1
}
listed() { echo ", $1," | grep -q ", $2[ ,(|]"; }
for tool in mkfs.ext4 e2fsck resize2fs fuse2fs fusermount3 cp xdg-open gio; do
    path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool") || fail "$tool is not installed here"
    pkg=$(owner "$path")
    [ -n "$pkg" ] || fail "no package owns $path"
    if [ "$tool" = gio ]; then
        listed "$recommends" "$pkg" || fail "Recommends lacks $pkg, which has $tool: $recommends"
    else
        listed "$depends" "$pkg" || fail "Depends lacks $pkg, which has $tool: $depends"
    fi
done
qml=$(qtpaths6 --query QT_INSTALL_QML)
modules=$( (grep -rhoE '^import [A-Za-z][A-Za-z0-9.]*' "$source/src/ui"; echo "import Qt.labs.folderlistmodel") |
    awk '{ print $2 }' | grep -v '^LatchKeep' | sort -u)
for module in $modules; do
    pkg=$(owner "$qml/$(echo "$module" | tr . /)/qmldir")
    [ -n "$pkg" ] || fail "no package holds the QML module $module"
    listed "$depends" "$pkg" || fail "Depends lacks $pkg, which holds the QML module $module: $depends"
done
# The desktop's own file dialogs, where it has them.
for pkg in qt6-xdgdesktopportal-platformtheme qt6-gtk-platformtheme; do
    listed "$recommends" "$pkg" || fail "Recommends lacks $pkg: $recommends"
done
[ "$(dpkg-deb -f "$deb" Package)" = latchkeep ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
    fail "control fields"
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst postrm; do
    [ -x "$tmp/control/$script" ] || fail "no executable $script"
    sh -n "$tmp/control/$script" || fail "$script does not parse"
    grep -q update-mime-database "$tmp/control/$script" && grep -q update-desktop-database "$tmp/control/$script" ||
        fail "$script refreshes no caches"
done

# The unpacked programs find their helper in ../libexec as they would in /usr.
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" LATCHKEEP_OPENER=/bin/true
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$tmp/work/Papers" && printf 'keep me\n' > "$tmp/work/Papers/a.txt"
cli() {
    input=$1
    shift
    printf "$input" | "$root/usr/bin/latchkeep-cli" "$@" 2>"$tmp/cli.log" || { cat "$tmp/cli.log" >&2; return 1; }
}
cli 'pw\npw\n' lock --password-stdin "$tmp/work/Papers" >/dev/null || fail "the packaged latchkeep-cli could not lock"
[ -f "$tmp/work/Papers.latchkeep" ] && [ ! -e "$tmp/work/Papers" ] || fail "no item after locking"
mounted=$(cli 'pw\n' open --password-stdin "$tmp/work/Papers.latchkeep") || fail "the packaged latchkeep-cli could not open"
[ "$(cat "$mounted/a.txt")" = "keep me" ] || fail "the opened item does not hold the file"
cli '' close "$mounted" || fail "the packaged latchkeep-cli could not close"
! grep -qF " $mounted " /proc/self/mountinfo || fail "$mounted is still mounted"
echo "debian package: ok"
