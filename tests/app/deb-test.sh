#!/bin/sh
# The Debian packages, made from the built tree as `make deb` makes them
# (into a temporary folder): their names and version for this release,
# each one's files, Depends and documentation, lintian without an error or
# a warning; then the programs unpacked from them lock a folder, open the
# item and close it again. Usage: deb-test.sh BUILD SOURCE
set -eu
build=$1
source=$2
. "$(dirname "$0")/scratch.sh"

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" > "$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
upstream=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
release=$(. /etc/os-release && echo "$VERSION_ID")
version="$upstream-1~deb${release}u1"
arch=$(dpkg --print-architecture)
cli="$tmp/out/latchkeep-cli_${version}_$arch.deb"
window="$tmp/out/latchkeep_${version}_$arch.deb"
for deb in "$cli" "$window"; do
    [ -f "$deb" ] || fail "no $deb; made: $(ls "$tmp/out")"
done

files() { dpkg-deb -c "$1" | awk '{ print $1, $6 }'; }
has() {
    files "$1" | grep -q " \./$2\$" || fail "$(basename "$1") lacks /$2"
}
for f in usr/bin/latchkeep-cli usr/libexec/latchkeep/latchkeep-image \
         usr/share/man/man1/latchkeep-cli.1.gz usr/share/man/man1/latchkeep-image.1.gz; do
    has "$cli" "$f"
done
for f in usr/bin/latchkeep usr/share/man/man1/latchkeep.1.gz \
         usr/share/applications/latchkeep.desktop usr/share/mime/packages/latchkeep.xml \
         usr/share/metainfo/org.latchkeep.LatchKeep.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/latchkeep.svg \
         usr/share/icons/hicolor/scalable/mimetypes/application-x-latchkeep.svg \
         usr/share/kio/servicemenus/latchkeep-lock.desktop usr/share/kio/servicemenus/latchkeep-open.desktop usr/share/kio/servicemenus/latchkeep-rename.desktop \
         usr/share/nautilus-python/extensions/latchkeep.py; do
    has "$window" "$f"
done
for deb in "$cli" "$window"; do
    name=$(dpkg-deb -f "$deb" Package)
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version $(dpkg-deb -f "$deb" Version), not $version"
    has "$deb" "usr/share/doc/$name/copyright"
    has "$deb" "usr/share/doc/$name/changelog.Debian.gz"
    outside=$(files "$deb" | awk '{ print $2 }' | grep -v '^\./usr/' | grep -vx '\./' || true)
    [ -z "$outside" ] || fail "$name: files outside /usr: $outside"
    # Only programs are executable: service menus and the rest are data.
    loose=$(files "$deb" | awk '$1 ~ /^-..x/ { print $2 }' | grep -v '^\./usr/bin/\|^\./usr/libexec/' || true)
    [ -z "$loose" ] || fail "$name: executable data: $loose"
    changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/changelog.Debian.gz" | gzip -d)
    echo "$changelog" | head -1 | grep -q "^latchkeep ($version) $(. /etc/os-release && echo "$VERSION_CODENAME");" ||
        fail "$name: the changelog's first line: $(echo "$changelog" | head -1)"
    echo "$changelog" | grep -q "^ -- $(dpkg-deb -f "$deb" Maintainer)  " || fail "$name: the changelog's signature"
done
dpkg-deb --fsys-tarfile "$cli" | tar -xO ./usr/share/doc/latchkeep-cli/copyright |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "the copyright file is not machine-readable"

# Depends: the package of every shared library the programs link, found on
# this system (a release renames them: libqt6core6t64 on Debian 13), and
# what runs or loads by name.
cli_depends=$(dpkg-deb -f "$cli" Depends)
window_depends=$(dpkg-deb -f "$window" Depends)
recommends=$(dpkg-deb -f "$window" Recommends)
owner() {
    # usrmerge: dpkg knows some files by their /bin, /sbin or /lib path.
    { dpkg -S "$1" 2>/dev/null || dpkg -S "${1#/usr}" 2>/dev/null; } | head -1 | cut -d: -f1
}
listed() { echo ", $1," | grep -q ", $2[ ,(|]"; }
for program in "$build/bin/latchkeep-cli:$cli_depends" "$build/bin/latchkeep-image:$cli_depends" \
               "$build/bin/latchkeep:$window_depends"; do
    depends=${program#*:}
    program=${program%%:*}
    for library in $(ldd "$program" | awk '$3 ~ /^\// { print $3 }'); do
        needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
        echo "$needed" | grep -qx "$(basename "$library")" || continue
        pkg=$(owner "$(readlink -f "$library")")
        [ -n "$pkg" ] || pkg=$(owner "$library")
        [ -n "$pkg" ] || fail "no package owns $library"
        listed "$depends" "$pkg" || fail "Depends of $(basename "$program") lacks $pkg, for $library: $depends"
    done
done
# The command line's package brings no Qt Quick and no fonts.
for pkg in $(echo "$cli_depends" | tr -d ' ' | tr ',|' '\n\n' | sed 's/(.*//'); do
    case $pkg in
        qml6-* | libqt6quick* | libqt6qml* | libqt6gui* | fonts-* | latchkeep) fail "latchkeep-cli depends on $pkg" ;;
    esac
done
listed "$window_depends" latchkeep-cli || fail "latchkeep does not depend on latchkeep-cli: $window_depends"
echo ", $window_depends," | grep -q ", latchkeep-cli (= $version)," || fail "latchkeep needs latchkeep-cli $version exactly"
# What is found by name at run time, not through the shared libraries: each
# program the helper, the engine and the smart folders start comes from a
# package that latchkeep-cli depends on (cp: coreutils, which every system
# has), or for the window's tools latchkeep; gio's best-effort folder icon
# is recommended. Each QML module the window imports, and those Qt's own
# file dialogs import, comes from a package latchkeep depends on.
for tool in mkfs.ext4:cli e2fsck:cli resize2fs:cli fuse2fs:cli fusermount3:cli cp:essential \
            xdg-open:window gio:recommended; do
    kind=${tool#*:}
    tool=${tool%%:*}
    path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool") || fail "$tool is not installed here"
    pkg=$(owner "$path")
    [ -n "$pkg" ] || fail "no package owns $path"
    case $kind in
        cli) listed "$cli_depends" "$pkg" || fail "Depends of latchkeep-cli lacks $pkg, which has $tool" ;;
        window) listed "$window_depends" "$pkg" || fail "Depends of latchkeep lacks $pkg, which has $tool" ;;
        recommended) listed "$recommends" "$pkg" || fail "Recommends lacks $pkg, which has $tool" ;;
        essential) [ "$(dpkg-query -W -f='${Essential}' "$pkg")" = yes ] || fail "$pkg, which has $tool, is not essential" ;;
    esac
done
# The dictionary libpwquality checks a new password against.
dictionary=$(owner /usr/share/dict/cracklib-small)
listed "$cli_depends" "$dictionary" || fail "Depends of latchkeep-cli lacks $dictionary, the password dictionary"
svg=$(owner "$(qtpaths6 --query QT_INSTALL_PLUGINS)/imageformats/libqsvg.so")
listed "$window_depends" "$svg" || fail "Depends lacks $svg, which has the SVG image plugin: $window_depends"
qml=$(qtpaths6 --query QT_INSTALL_QML)
modules=$(grep -rhoE '^import [A-Za-z][A-Za-z0-9.]*' "$source/src/ui" |
    awk '{ print $2 }' | grep -v '^LatchKeep' | sort -u)
for module in $modules; do
    pkg=$(owner "$qml/$(echo "$module" | tr . /)/qmldir")
    [ -n "$pkg" ] || fail "no package holds the QML module $module"
    listed "$window_depends" "$pkg" || fail "Depends lacks $pkg, which holds the QML module $module: $window_depends"
done
# The desktop's own file dialogs, where it has them.
for pkg in qt6-xdgdesktopportal-platformtheme qt6-gtk-platformtheme; do
    listed "$recommends" "$pkg" || fail "Recommends lacks $pkg: $recommends"
done

# lintian of this release: no error and no warning (an override in the
# package says why it is one).
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$cli" "$window" > "$tmp/lintian.log" 2>&1 ||
        { cat "$tmp/lintian.log" >&2; fail "lintian"; }
else
    echo "skipped: lintian (not installed; scripts/install-deps installs it)"
fi

# The unpacked programs find their helper in ../libexec as they would in /usr.
root="$tmp/root"
dpkg-deb -x "$cli" "$root"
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
echo "debian packages: ok"
