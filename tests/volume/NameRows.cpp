// Names: the longest ext4 holds (255 bytes) and one byte more, in every
// operation that makes an entry and in every one that looks one up; the
// names the system resolves itself (empty, "." and ".."); bytes that are no
// text.
#include "Table.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The two differ in letter as well as in length, so a name256 cut down to 255 bytes can't pass for
// name255.
const std::string name255(255, 'a');
const std::string name256(256, 'b');
// Three bytes each: 85 of them fill 255 bytes, 86 are already 258.
const std::string wide255 = repeated("\xe5\xad\x97", 85);
// 258 bytes but only 86 characters: a limit that counted characters would let it through.
const std::string wide258 = repeated("\xe5\xad\x97", 86);

// A row for one way of making an entry: the long names that fit are made,
// the ones that don't are refused with nothing changed.
Row making(const std::string &name, std::function<void(Probe &, const std::string &)> make)
{
    return {name, {},
            [make](Probe &p) {
                // name255 has to come first: the "link" row makes its source file on that name and
                // needs it for the other three.
                for (const std::string &entry : {name255, name256, wide255, wide258})
                    make(p, entry);
                p.stat(name255);
                p.stat(name256);
                p.stat(wide255);
                p.stat(wide258);
                // Each stat above looks up one name; the listing shows what the folder really
                // holds, so an entry made under a shortened name turns up here.
                p.list();
            },
            [](Probe &p) {
                p.list();
                p.stat(name255);
                p.stat(wide255);
            }};
}

Row renaming()
{
    return {"rename to and from long names", {},
            [](Probe &p) {
                p.creat("f");
                // This refusal and the next must leave "f" where it is, since the third rename
                // moves it from there.
                p.rename("f", name256);
                p.rename("f", wide258);
                p.rename("f", name255);
                p.rename(name255, name256);
                p.creat("g");
                p.rename("g", name256, RENAME_NOREPLACE);
                p.rename("g", name256, RENAME_EXCHANGE);
                p.rename(name255, wide255, RENAME_NOREPLACE);
                // If the steps before went through, wide255 holds what began as "f"; the exchange
                // keeps both names and swaps the files, so "g" ends as the old "f".
                p.rename(wide255, "g", RENAME_EXCHANGE);
                p.mkdir("d");
                p.rename("d", name256);
                p.rename("g", "d/" + name256);
                p.rename("d", "d2/" + name256);
                p.list();
                p.list("d");
                p.stat(wide255);
            },
            [](Probe &p) {
                p.list();
                p.list("d");
            }};
}

Row lookingUp()
{
    return {"every lookup of 256 bytes", {},
            [](Probe &p) {
                p.stat(name256);
                p.open(name256, O_RDONLY);
                p.open(name256, O_WRONLY | O_CREAT, 0644);
                p.unlink(name256);
                p.rmdir(name256);
                p.chmod(name256, 0600);
                p.chown(name256, 0, 0);
                p.access(name256, 0);
                p.readlink(name256);
                p.utimens(name256, at(0), at(0));
                p.truncate(name256, 0);
                p.getxattr(name256, "user.x");
                p.setxattr(name256, "user.x", "1");
                // "x" itself would fit, so a refusal here and on the next line comes from the
                // source name alone.
                p.link(name256, "x");
                p.rename(name256, "x");
                // From here the long name is a folder on the way, refused while the path is walked
                // and not as the entry to make.
                p.stat(name256 + "/x");
                p.creat(name256 + "/x");
                p.mkdir(name256 + "/x");
                p.list();
            },
            {}};
}

Row resolvedBySystem()
{
    return {"empty, dot and dotdot", {},
            [](Probe &p) {
                p.creat("");
                p.mkdir("");
                p.mkdir(".");
                p.mkdir("..");
                p.creat(".");
                p.mknod(".", S_IFIFO | 0644);
                p.symlink("t", ".");
                p.symlink("t", "..");
                p.symlink("", "empty target");
                p.creat("f");
                p.link("f", ".");
                p.link("f", "..");
                p.link(".", "g");
                p.rename("f", ".");
                p.rename("f", "..");
                p.rename("f", "");
                p.rename(".", "g");
                p.unlink(".");
                p.unlink("..");
                p.rmdir(".");
                p.mkdir("d");
                // Linux refuses "." or ".." as the last part in rmdir, so "d" is still there for
                // the lines that follow.
                p.rmdir("d/.");
                p.rmdir("d/..");
                p.rename("d/.", "e");
                // In the middle of a path the dots are merely walked: this makes "x" inside "d",
                // the next line "y" beside "d".
                p.mkdir("d/./x");
                p.creat("d/../y");
                // A trailing slash asks for a folder: creat is refused it, while the mkdir of "z/"
                // makes "z".
                p.creat("d/x/");
                p.creat("f/");
                p.mkdir("z/");
                p.list();
                p.list("d");
            },
            {}};
}

Row oddBytes()
{
    return {"names that are no text", {},
            [](Probe &p) {
                // "\xc3\xa9" and "e\xcc\x81" look the same as text, yet they are different bytes
                // and must stay two entries.
                const std::vector<std::string> names{"new\nline", "\xff\xfe", " spaces ", "-dash", "tab\t",
                                                     "back\\slash", "\x01", "\xc3\xa9", "e\xcc\x81", "*?[]"};
                for (const std::string &name : names)
                    p.creat(name);
                p.rename("\xff\xfe", "\xfe\xff");
                p.unlink("\x01");
                p.list();
            },
            [](Probe &p) { p.list(); }};
}

Row manyLongNames()
{
    return {"a folder of long names", {},
            [](Probe &p) {
                // Fifteen 255-byte entries fill a block: this one spans twenty.
                const auto nameOf = [](int i) { return std::string(250, 'n') + std::to_string(10000 + i); };
                // 250 letters and five digits (10000 to 10299) make 255 bytes. Stopping at the
                // first failure keeps a full volume from writing hundreds of like lines.
                for (int i = 0; i < 300; ++i)
                    if (p.creat(nameOf(i)) != 0)
                        break;
                p.list();
                // Removed by the bare system call, so the 150 deletions leave no lines; the
                // listing after them shows whether they worked.
                for (int i = 0; i < 300; i += 2)
                    ::unlinkat(p.dir(), nameOf(i).c_str(), 0);
                p.list();
                // Every second gap is filled again: 75 new names beside the 150 left make 225.
                for (int i = 0; i < 300; i += 4)
                    if (p.creat(nameOf(i)) != 0)
                        break;
                p.list();
                p.stat(nameOf(299));
            },
            [](Probe &p) { p.list(); }};
}

} // namespace

std::vector<Group> nameGroups()
{
    return {{"names",
             false,
             {making("open with O_CREAT", [](Probe &p, const std::string &name) { p.creat(name); }),
              making("mkdir", [](Probe &p, const std::string &name) { p.mkdir(name); }),
              making("mknod", [](Probe &p, const std::string &name) { p.mknod(name, S_IFIFO | 0640); }),
              making("link",
                     [](Probe &p, const std::string &name) {
                         // making() passes name255 first; creat is exclusive, so making "f" again
                         // for the other names would only add failures.
                         if (name == name255)
                             p.creat("f");
                         p.link("f", name);
                     }),
              making("symlink", [](Probe &p, const std::string &name) { p.symlink("target", name); }),
              renaming(), lookingUp(), resolvedBySystem(), oddBytes(), manyLongNames()}}};
}
