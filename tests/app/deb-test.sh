#!/bin/sh
# The Debian package, made from the built tree as `make deb` makes it (into
# a temporary folder): its name, its files under /usr, its Depends and its
# maintainer scripts; then the programs unpacked from it lock a folder, open
# the item and close it again. Usage: deb-test.sh BUILD
set -eu
build=$1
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
         usr/share/kio/servicemenus/latchkeep-lock.desktop usr/share/kio/servicemenus/latchkeep-open.desktop \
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
