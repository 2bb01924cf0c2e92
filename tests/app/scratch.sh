# Sourced by the shell tests here: a temporary folder in $tmp that goes at
# exit with everything mounted below it, deepest first, and fail().
tmp=$(mktemp -d)
cleanup() {
    awk -v root="$tmp/" 'index($5, root) == 1 { print length($5) " " $5 }' /proc/self/mountinfo |
        sort -rn | cut -d' ' -f2- | while IFS= read -r point; do fusermount3 -u -z "$point"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
