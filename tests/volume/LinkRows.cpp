// Hard links across folders, and rename in every form: over files and
// folders, across folders, with RENAME_NOREPLACE and RENAME_EXCHANGE, and
// the refusals the system owes.
#include "Table.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

namespace {

// An existing file is truncated and refilled in place, so its other hard links show the new data
// too. When the open is refused, the write and close are skipped and the row goes on.
void write(Probe &p, const std::string &name, const std::string &data)
{
    const int fd = static_cast<int>(p.open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd >= 0) {
        p.pwrite(fd, data, 0);
        p.close(fd);
    }
}

Row acrossFolders()
{
    return {"hard links across folders", {},
            [](Probe &p) {
                p.mkdir("a");
                p.mkdir("b");
                write(p, "a/f", "first");
                p.link("a/f", "b/g");
                p.stat("a/f");
                p.stat("b/g");
                // This rewrites the inode a/f shares, so a/f must now read as these 23 bytes
                // instead of "first".
                write(p, "b/g", "through the second name");
                p.content("a/f");
                p.link("b/g", "b/h");
                p.stat("a/f");
                // The link count falls from 3 to 2 here, and the inode lives on through b/g and
                // b/h. The later link brings it back to 3, and the rename across folders leaves it
                // there.
                p.unlink("a/f");
                p.stat("b/g");
                p.link("b/h", "a/again");
                p.rename("a/again", "b/moved");
                p.stat("b/moved");
                p.list("a");
                p.list("b");
            },
            [](Probe &p) {
                p.stat("b/g");
                p.stat("b/h");
                p.stat("b/moved");
                p.content("b/moved");
            }};
}

Row linkRefusals()
{
    return {"what link refuses", {},
            [](Probe &p) {
                p.mkdir("d");
                p.creat("f");
                p.symlink("f", "l");
                p.link("d", "d2");
                p.link("f", "d");
                p.link("f", "l");
                p.link("missing", "m");
                p.link("f", "nowhere/f");
                p.link("f", "f/x");
                // Without the follow flag the symlink itself gains a second name. With it, f2
                // becomes a name of f, whose link count goes from 1 to 2.
                p.link("l", "l2");
                p.link("l", "f2", AT_SYMLINK_FOLLOW);
                p.stat("l2");
                p.stat("f");
                // Each subfolder's ".." counts as a link to d, so on ext4 the count goes from 2 to
                // 4 and drops to 3 after the rmdir.
                p.mkdir("d/s1");
                p.mkdir("d/s2");
                p.stat("d");
                p.rmdir("d/s1");
                p.stat("d");
                p.stat(".");
            },
            {}};
}

Row unlinkedWhileOpen()
{
    return {"a file unlinked while open", {},
            [](Probe &p) {
                write(p, "f", "kept while open");
                const int fd = static_cast<int>(p.open("f", O_RDWR));
                // The last name goes, but the open descriptor keeps the inode, now with link count
                // 0, until the close.
                p.unlink("f");
                p.fstat(fd);
                // The file held 15 bytes, so writing 24 at offset 100 leaves a hole that reads as
                // zeros from 15 to 99 and makes the size 124.
                p.pwrite(fd, "written after the unlink", 100);
                p.pread(fd, 200, 0);
                p.fstat(fd);
                p.close(fd);
                p.list();
            },
            [](Probe &p) { p.list(); }};
}

Row replacing()
{
    return {"rename over what is there", {},
            [](Probe &p) {
                write(p, "f", "source");
                write(p, "g", "replaced");
                p.rename("f", "g");
                p.content("g");
                p.stat("g");
                p.mkdir("d");
                p.mkdir("e");
                p.creat("e/inside");
                p.mkdir("empty");
                // A folder may replace an empty folder, but not e, which holds a file (ENOTEMPTY).
                // Between a file and a folder, rename fails with EISDIR or ENOTDIR.
                p.rename("d", "empty");
                p.rename("empty", "e");
                p.rename("g", "e");
                p.rename("e", "g");
                p.rename("e", "e/inside/deeper");
                p.mkdir("e/sub");
                // A folder can't move below itself: EINVAL.
                p.rename("e", "e/sub/x");
                p.rename("g", "g");
                p.link("g", "g2");
                // Both names lead to one inode, so rename succeeds without doing anything and g
                // and g2 both stay.
                p.rename("g", "g2");
                p.stat("g");
                p.stat("g2");
                p.rename("missing", "x");
                p.rename("g", "nowhere/x");
                p.rename("g2", "g/x");
                p.mkdir("p");
                p.mkdir("q");
                p.mkdir("p/moving");
                p.stat("p");
                // Moving a folder rewrites its "..", so p's link count goes from 3 to 2 and q's
                // from 2 to 3.
                p.rename("p/moving", "q/moved");
                p.stat("p");
                p.stat("q");
                p.stat("q/moved/..");
                p.list();
                p.list("e");
            },
            [](Probe &p) {
                p.list();
                p.stat("q");
                p.content("g");
            }};
}

Row noReplace()
{
    return {"rename noreplace", {},
            [](Probe &p) {
                write(p, "f", "one");
                write(p, "g", "two");
                p.mkdir("d");
                p.rename("f", "g", RENAME_NOREPLACE);
                p.rename("f", "d", RENAME_NOREPLACE);
                p.rename("d", "g", RENAME_NOREPLACE);
                p.content("f");
                p.content("g");
                p.rename("f", "h", RENAME_NOREPLACE);
                p.rename("d", "d/x", RENAME_NOREPLACE);
                // Plain rename accepts a name onto itself, but with this flag the existing target
                // gives EEXIST.
                p.rename("h", "h", RENAME_NOREPLACE);
                p.list();
            },
            {}};
}

Row exchange()
{
    return {"rename exchange", {},
            [](Probe &p) {
                write(p, "f", "one");
                write(p, "g", "two");
                p.rename("f", "g", RENAME_EXCHANGE);
                p.content("f");
                p.content("g");
                p.mkdir("a");
                p.mkdir("b");
                p.mkdir("a/sub");
                write(p, "b/file", "three");
                p.stat("a");
                p.stat("b");
                // The two sides may differ in type. The folder's ".." must now lead to b, so a's
                // link count falls to 2 and b's rises to 3.
                p.rename("a/sub", "b/file", RENAME_EXCHANGE);
                p.stat("a");
                p.stat("b");
                p.stat("a/sub");
                p.stat("b/file/..");
                p.content("a/sub");
                p.rename("f", "missing", RENAME_EXCHANGE);
                p.rename("f", "g", RENAME_EXCHANGE | RENAME_NOREPLACE);
                // a/file doesn't exist, so this ends in ENOENT. The next line names an existing
                // folder inside b and gets EINVAL instead.
                p.rename("a", "a/file", RENAME_EXCHANGE);
                p.rename("b", "b/file", RENAME_EXCHANGE);
                p.rename("f", "f", RENAME_EXCHANGE);
                p.list();
                p.list("a");
                p.list("b");
            },
            [](Probe &p) {
                p.content("f");
                p.content("a/sub");
                p.stat("a");
                p.stat("b");
                p.list("b/file");
            }};
}

} // namespace

std::vector<Group> linkGroups()
{
    // With false the bodies run as root. Rows of a group share a volume but have a folder each, so
    // names like f can recur.
    return {{"links", false, {acrossFolders(), linkRefusals(), unlinkedWhileOpen()}},
            {"rename", false, {replacing(), noReplace(), exchange()}}};
}
