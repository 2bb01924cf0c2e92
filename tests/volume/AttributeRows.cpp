// What an entry carries besides its contents: times to the nanosecond and
// which operation changes which, fifos, sockets and devices, symbolic
// links short and long, extended attributes and POSIX ACLs.
#include "Table.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Builds the table rows that exercise what an inode carries apart from its data, and returns them
// in three groups through attributeGroups. Each row pairs a title with a callback that performs
// operations through a Probe; most add a second callback that only looks again at what the first
// one left, so the names used in both have to match. The steps of a callback share one directory
// and build on each other, so their order matters. Where more than one result is acceptable, or
// the clock decides, a row reads the raw values itself and notes just yes or no.
Row settingTimes()
{
    return {"times set to the nanosecond", {},
            [](Probe &p) {
                p.creat("f");
                p.mkdir("d");
                p.symlink("f", "l");
                p.mknod("p", S_IFIFO | 0644);
                // The first timespec is the access time and the second the modification time, in
                // the order utimensat takes them.
                p.utimens("f", at(1234567890, 123456789), at(987654321, 1));
                p.stat("f");
                // Nanoseconds count forward even from a negative second, so -2 with 500000000
                // means one and a half seconds before 1970, not two and a half.
                p.utimens("f", at(-2, 500000000), at(-1000000000, 999999999));  // before 1970
                p.stat("f");
                // 2147483648 is 2 to the 31st, one more than a signed 32-bit second can hold, so
                // ext4 needs its extra epoch bits from here on.
                p.utimens("f", at(2147483648LL, 5), at(4102444800LL, 999999999));  // past 2038
                p.stat("f");
                // Two epoch bits add at most three times 2 to the 32nd to a signed 32-bit second:
                // 12884901888 + 2147483647 = 15032385535. The lower end has no such extension and
                // stays at -2147483648.
                p.utimens("f", at(15032385535LL, 999999999), at(-2147483648LL, 0));  // the ends of ext4's range
                p.stat("f");
                // Beyond them: clamped by ext4 at once; through a FUSE writeback
                // cache the kernel may show mtime as given until it forgets
                // the inode. Stored clamped either way (seen after reopening).
                p.creat("beyond");
                // The access time lies above the upper end and the modification time one second
                // below the lower end, so both directions of clamping are met in one call.
                const timespec beyondA = at(17179869184LL, 7), beyondM = at(-2147483649LL, 7);
                p.utimens("beyond", beyondA, beyondM);
                struct stat st {};
                p.rawStat("beyond", st);
                // Seconds and nanoseconds have to match the same candidate: the given second with
                // the clamped nanoseconds counts as neither.
                const auto oneOf = [](const timespec &t, const timespec &given, const timespec &clamped) {
                    return (t.tv_sec == given.tv_sec && t.tv_nsec == given.tv_nsec) ||
                           (t.tv_sec == clamped.tv_sec && t.tv_nsec == clamped.tv_nsec);
                };
                p.note(std::string("times beyond ext4's range read back as given or clamped: ") +
                       (oneOf(st.st_atim, beyondA, at(15032385535LL)) && oneOf(st.st_mtim, beyondM, at(-2147483648LL))
                            ? "yes"
                            : "no"));
                // UTIME_OMIT stands in the nanoseconds and makes the kernel ignore the seconds, so
                // the 5 is not stored. The access time stays and the modification time becomes
                // 1600000000 seconds and 42 nanoseconds.
                p.utimens("f", at(5, UTIME_OMIT), at(1600000000, 42));
                p.stat("f");
                // The other way round: the access time takes the current clock and the
                // modification time keeps the value set just before.
                p.utimens("f", at(5, UTIME_NOW), at(5, UTIME_OMIT));
                p.stat("f");
                // Apart from the two UTIME_ values, nanoseconds have to lie between 0 and
                // 999999999. Both 1000000000 and -1 are refused with EINVAL, and the times of f
                // stay as they were.
                p.utimens("f", at(0, 1000000000), at(0, 0));
                p.utimens("f", at(0, -1), at(0, 0));
                p.utimens("d", at(1111111111, 111), at(1222222222, 222));
                // These values differ from those of f, the link's target, so looking at both
                // afterwards tells which of the two was changed.
                p.utimens("l", at(1333333333, 333), at(1444444444, 444));
                p.utimens("p", at(1555555555, 555), at(1666666666, 666));
                p.stat("d");
                p.stat("l");
                p.stat("p");
                p.stat("f");
            },
            [](Probe &p) {
                p.stat("f");
                p.stat("beyond");
                p.stat("d");
                p.stat("l");
                p.stat("p");
            }};
}

// Each step gives p.touches a label, the entries to watch and a lambda that performs the
// operation. The tree changes from step to step: new later replaces d/f, g is exchanged with d/f,
// and d moves into e. Before moving a step, check which names exist at that point and which inode
// they stand for.
Row whatChangesTimes()
{
    return {"which operation changes which time", {},
            [](Probe &p) {
                put(p, "f", "some content");
                p.mkdir("d");
                // The parent folder is watched as well, since adding a name modifies it. The name
                // new does not exist until the lambda has run.
                p.touches("creat", {".", "new"}, [&] { p.creat("new"); });
                p.touches("write", {"f"}, [&] {
                    // Opening and closing lie inside the lambda, so whatever they cause counts
                    // towards the step too.
                    const int fd = ::openat(p.dir(), "f", O_WRONLY | O_CLOEXEC);
                    // Four bytes at offset 3 end within the 12 already there, so the write changes
                    // contents but not the size.
                    p.pwrite(fd, "more", 3);
                    ::close(fd);
                });
                p.touches("read", {"f"}, [&] { p.content("f"); });
                p.touches("open and close", {"f"}, [&] {
                    const int fd = ::openat(p.dir(), "f", O_RDWR | O_CLOEXEC);
                    ::close(fd);
                });
                p.touches("ftruncate", {"f"}, [&] {
                    const int fd = ::openat(p.dir(), "f", O_WRONLY | O_CLOEXEC);
                    // Cuts 12 bytes down to 4, which lets the following step ask for 4 again and
                    // so meet a call that changes no size.
                    p.ftruncate(fd, 4);
                    ::close(fd);
                });
                p.touches("ftruncate to the same size", {"f"}, [&] {
                    const int fd = ::openat(p.dir(), "f", O_WRONLY | O_CLOEXEC);
                    p.ftruncate(fd, 4);
                    ::close(fd);
                });
                // Leaves f empty, which the next step depends on: there O_TRUNC finds nothing to
                // cut.
                p.touches("O_TRUNC", {"f"}, [&] { ::close(::openat(p.dir(), "f", O_WRONLY | O_TRUNC | O_CLOEXEC)); });
                p.touches("O_TRUNC of an empty file", {"f"},
                          [&] { ::close(::openat(p.dir(), "f", O_WRONLY | O_TRUNC | O_CLOEXEC)); });
                put(p, "f", "again");
                p.touches("chmod", {"f"}, [&] { p.chmod("f", 0600); });
                p.touches("chown", {"f"}, [&] { p.chown("f", 0, 0); });
                // A new link raises the link count in the inode of f and adds a name to d, so both
                // are watched.
                p.touches("link", {"f", "d"}, [&] { p.link("f", "d/f2"); });
                p.touches("unlink of one of two names", {"f", "d"}, [&] { p.unlink("d/f2"); });
                // Both parents are watched because one loses the name and the other gains it. The
                // old name f no longer exists once the lambda has run.
                p.touches("rename", {"f", ".", "d"}, [&] { p.rename("f", "d/f"); });
                // Afterwards d/f names the inode created as new, and the inode that was there
                // before has lost its last name.
                p.touches("rename over", {"d/f", "d", "new"}, [&] { p.rename("new", "d/f"); });
                put(p, "g", "x");
                // Both names survive with their inodes swapped, so the later steps on g work on
                // the inode that was created as new.
                p.touches("rename exchange", {"g", "d/f", ".", "d"}, [&] { p.rename("g", "d/f", RENAME_EXCHANGE); });
                p.touches("mkdir", {"."}, [&] { p.mkdir("sub"); });
                p.touches("rmdir", {"."}, [&] { p.rmdir("sub"); });
                p.mkdir("e");
                // The move goes to a different parent on purpose: the folder's own ".." entry then
                // has to change, which a rename within one parent leaves alone.
                p.touches("rename a folder", {"d", ".", "e", "e/d"}, [&] { p.rename("d", "e/d"); });
                p.touches("symlink", {"."}, [&] { p.symlink("target", "l"); });
                p.touches("readlink", {"l"}, [&] { p.readlink("l"); });
                p.touches("mknod", {"."}, [&] { p.mknod("fifo", S_IFIFO | 0644); });
                p.touches("list", {"e"}, [&] { p.list("e"); });
                p.touches("setxattr", {"g"}, [&] { p.setxattr("g", "user.a", "1"); });
                p.touches("removexattr", {"g"}, [&] { p.removexattr("g", "user.a"); });
                p.touches("utimens now", {"g"}, [&] { p.utimens("g", at(0, UTIME_NOW), at(0, UTIME_NOW)); });
                // With both halves omitted nothing is requested, and Linux returns success without
                // touching the inode, not even its change time.
                p.touches("utimens omit", {"g"}, [&] { p.utimens("g", at(0, UTIME_OMIT), at(0, UTIME_OMIT)); });
                p.touches("fallocate", {"g"}, [&] {
                    const int fd = ::openat(p.dir(), "g", O_WRONLY | O_CLOEXEC);
                    // Extends g to 65536 bytes. The next step reserves up to 131072 but keeps the
                    // size, so its additional blocks lie past the end of the file.
                    p.fallocate(fd, 0, 0, 65536);
                    ::close(fd);
                });
                p.touches("fallocate keep size", {"g"}, [&] {
                    const int fd = ::openat(p.dir(), "g", O_WRONLY | O_CLOEXEC);
                    p.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 131072);
                    ::close(fd);
                });
                p.touches("punch hole", {"g"}, [&] {
                    const int fd = ::openat(p.dir(), "g", O_WRONLY | O_CLOEXEC);
                    p.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096);
                    ::close(fd);
                });
                p.touches("write through mmap", {"g"}, [&] {
                    const int fd = ::openat(p.dir(), "g", O_RDWR | O_CLOEXEC);
                    // The first fallocate made g 65536 bytes long, so this page lies inside the
                    // file. A store to a page wholly beyond the end would raise SIGBUS.
                    void *map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (map != MAP_FAILED) {
                        static_cast<char *>(map)[0] = 'm';
                        ::msync(map, 4096, MS_SYNC);
                        ::munmap(map, 4096);
                    }
                    ::close(fd);
                });
                p.touches("fsync", {"g"}, [&] {
                    const int fd = ::openat(p.dir(), "g", O_RDONLY | O_CLOEXEC);
                    p.fsync(fd);
                    ::close(fd);
                });
                p.touches("unlink", {"."}, [&] { p.unlink("g"); });
            },
            {}};
}

// Under relatime a read leaves a recent access time alone when it is newer
// than the last change, and moves an older one.
Row relatime()
{
    return {"access times under relatime", {},
            [](Probe &p) {
                put(p, "f", "read me");
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                // utimensat itself sets the change time to the present, and relatime compares the
                // access time with that as well as with the modification time. An hour ahead is
                // newer than both; an hour behind keeps the modification time out of the way.
                const timespec ahead{now.tv_sec + 3600, 0}, behind{now.tv_sec - 3600, 0};
                const timespec times[2] = {ahead, behind};
                ::utimensat(p.dir(), "f", times, 0);
                p.content("f");
                struct stat st {};
                p.rawStat("f", st);
                p.note(std::string("access time newer than the change kept by a read: ") +
                       (st.st_atim.tv_sec == ahead.tv_sec && st.st_atim.tv_nsec == 0 ? "yes" : "no"));
                // Three days are 259200 seconds. That is older than the modification time an hour
                // back and also past the 24 hours after which relatime moves an access time in any
                // case.
                const timespec old[2] = {{now.tv_sec - 3 * 86400, 0}, behind};
                ::utimensat(p.dir(), "f", old, 0);
                p.content("f");
                p.rawStat("f", st);
                // The limit leaves a minute of slack, since file times come from a coarser clock
                // than the one sampled at the start. An access time that was not moved is 259200
                // seconds back and clearly fails.
                p.note(std::string("access time of three days ago moved by a read: ") +
                       (st.st_atim.tv_sec > now.tv_sec - 60 ? "yes" : "no"));
                p.mkdir("d");
                const timespec dirTimes[2] = {{now.tv_sec - 3 * 86400, 0}, behind};
                ::utimensat(p.dir(), "d", dirTimes, 0);
                p.list("d");
                p.rawStat("d", st);
                p.note(std::string("a folder's old access time moved by a listing: ") +
                       (st.st_atim.tv_sec > now.tv_sec - 60 ? "yes" : "no"));
            },
            {}};
}

// Makes each kind of node, reads it back, and then uses the fifo for real while the devices are
// only opened to see the refusal. Creating device nodes needs CAP_MKNOD, so the row has to run
// with privileges.
Row specialFiles()
{
    return {"fifos, sockets and devices", {},
            [](Probe &p) {
                p.mknod("fifo", S_IFIFO | 0640);
                p.mknod("socket node", S_IFSOCK | 0755);
                p.mknod("null", S_IFCHR | 0666, makedev(1, 3));
                p.mknod("loop", S_IFBLK | 0660, makedev(7, 200));
                // These are the largest numbers that fit the kernel's 12 bits for the major and 20
                // for the minor. They exceed the 8 bits each of the old encoding, which ext4 still
                // uses for small pairs such as 1 and 3.
                p.mknod("big numbers", S_IFCHR | 0600, makedev(4095, 1048575));
                p.mknod("plain", S_IFREG | 0600);
                // Linux does not make folders through mknod and answers EPERM, which is why this
                // name is missing from the loop below.
                p.mknod("folder", S_IFDIR | 0755);
                for (const char *name : {"fifo", "socket node", "null", "loop", "big numbers", "plain"})
                    p.stat(name);
                p.bindSocket("bound");
                p.stat("bound");
                // nodev: devices are stored, never opened.
                p.open("null", O_RDONLY);
                p.open("loop", O_RDONLY);
                // The reader has to come first: a non-blocking open for reading succeeds at once,
                // while one for writing fails with ENXIO as long as nobody reads.
                const int reader = static_cast<int>(p.open("fifo", O_RDONLY | O_NONBLOCK));
                const int writer = static_cast<int>(p.open("fifo", O_WRONLY | O_NONBLOCK));
                if (writer >= 0) {
                    p.record("write to the fifo", outcome(::write(writer, "through", 7)));
                    ::close(writer);
                }
                if (reader >= 0) {
                    // A fifo has no offsets, so pread fails with ESPIPE and takes nothing out; the
                    // 7 bytes are still there for the read that follows.
                    p.pread(reader, 16, 0);
                    char got[16];
                    // The writer is closed by now, but the bytes stay in the pipe while the reader
                    // holds it open. The read returns the 7 available, not the 16 asked for.
                    p.record("read from the fifo", outcome(::read(reader, got, sizeof got)));
                    ::close(reader);
                }
                // The reader has been closed, so this open fails with ENXIO; without O_NONBLOCK it
                // would wait for a reader.
                p.open("fifo", O_WRONLY | O_NONBLOCK);
                p.rename("fifo", "fifo2");
                p.link("null", "null2");
                p.stat("null2");
                p.unlink("loop");
                p.chown("bound", 1, 2);
                p.chmod("null", 0600);
                p.list();
            },
            [](Probe &p) {
                // The first callback renamed fifo to fifo2 and deleted loop, so this list differs
                // from the one used there.
                for (const char *name : {"fifo2", "socket node", "null", "big numbers", "bound"})
                    p.stat(name);
                p.list();
            }};
}

Row symlinks()
{
    return {"symbolic links short and long", {},
            [](Probe &p) {
                // PATH_MAX is 4096 including the terminating zero, so a target of 4095 characters
                // is the longest accepted and 4096 gives ENAMETOOLONG.
                const std::string slow(100, 's'), longest(4095, 'x'), tooLong(4096, 'y');
                p.creat("f");
                p.symlink("f", "fast");
                // ext4 keeps a short target in the inode's 60-byte block area together with a
                // terminating zero. 59 characters just fit; the 60 of the next link need a block
                // of their own.
                p.symlink(std::string(59, 'q'), "fast59");
                p.symlink(std::string(60, 'q'), "slow60");
                p.symlink(slow, "slow");
                p.symlink(longest, "longest");
                p.symlink(tooLong, "too long");
                // Linux refuses an empty target with ENOENT, so this name never comes to exist and
                // is not looked at below.
                p.symlink("", "empty");
                for (const char *name : {"fast", "fast59", "slow60", "slow", "longest"}) {
                    p.readlink(name);
                    p.stat(name, true);
                }
                // Each of the two points at the other, so resolving either one never ends and the
                // open gives up with ELOOP.
                p.symlink("loop2", "loop1");
                p.symlink("loop1", "loop2");
                p.open("loop1", O_RDONLY);
                p.open("fast", O_RDONLY | O_NOFOLLOW);
                // The target does not exist yet. O_CREAT without O_EXCL follows the link and
                // creates the file under the target's name, where the stat then finds it.
                p.symlink("made through the link", "dangling");
                p.open("dangling", O_WRONLY | O_CREAT, 0600);
                p.stat("made through the link");
                // Link and target are both looked at afterwards, which shows which of them took
                // owner 7 and group 8.
                p.chown("fast", 7, 8);
                p.stat("fast");
                p.stat("f");
                p.record("chmod of a link itself", outcome(::fchmodat(p.dir(), "fast", 0600, AT_SYMLINK_NOFOLLOW)));
                p.utimens("fast", at(1500000000, 5), at(1500000001, 6));
                p.stat("fast");
                p.readlink("f");
                p.list();
            },
            [](Probe &p) {
                for (const char *name : {"fast", "fast59", "slow60", "slow", "longest"}) {
                    p.readlink(name);
                    p.stat(name, true);
                }
            }};
}

Row extendedAttributes()
{
    return {"extended attributes", {},
            [](Probe &p) {
                p.creat("f");
                p.setxattr("f", "user.a", "one");
                // user.a exists, so XATTR_CREATE fails with EEXIST and the value stays "one". The
                // next call is the opposite case: XATTR_REPLACE finds no user.b and fails with
                // ENODATA.
                p.setxattr("f", "user.a", "two", XATTR_CREATE);
                p.setxattr("f", "user.b", "three", XATTR_REPLACE);
                p.setxattr("f", "user.empty", "");
                // The length is passed explicitly because the value starts with a zero byte; built
                // from the literal alone, the string would be empty.
                p.setxattr("f", "user.binary", std::string("\0\x01\xff", 3));
                // A whole name may have 255 bytes. The prefix "user." takes 5, so 250 more reach
                // the limit and the 251 of the next call exceed it.
                p.setxattr("f", "user." + std::string(250, 'k'), "longest name");
                p.setxattr("f", "user." + std::string(251, 'k'), "name too long");
                p.setxattr("f", "user.", "no name");
                p.setxattr("f", "unknown.x", "no such namespace");
                p.setxattr("f", "trusted.t", "root only");
                p.setxattr("f", "security.s", "for the modules");
                p.getxattr("f", "user.a");
                // The value has three bytes, so a buffer of 2 is too small and gives ERANGE, while
                // a size of 0 in the next call asks only for the length.
                p.getxattr("f", "user.a", 2);
                p.getxattr("f", "user.a", 0);
                p.getxattr("f", "user.missing");
                p.removexattr("f", "user.missing");
                p.xattrs("f");
                // 3000 and 4000 bytes together exceed one block of 4096, where ext4 keeps
                // attributes that have no inode of their own. The 70000 after them exceed the
                // 65536 bytes Linux allows for any value.
                p.setxattr("f", "user.big", std::string(3000, 'v'));
                p.setxattr("f", "user.bigger", std::string(4000, 'w'));
                p.setxattr("f", "user.huge", std::string(70000, 'z'));
                p.getxattr("f", "user.big");
                p.removexattr("f", "user.a");
                p.xattrs("f");
                p.symlink("f", "l");
                p.setxattr("l", "user.on a link", "1");
                p.setxattr("l", "trusted.on a link", "1");
                p.mknod("fifo", S_IFIFO | 0644);
                // Linux takes user attributes only on regular files and folders, so the fifo
                // refuses this one and d accepts its own.
                p.setxattr("fifo", "user.on a fifo", "1");
                p.mkdir("d");
                p.setxattr("d", "user.on a folder", "1");
                p.xattrs("d");
                p.xattrs("l");
                p.stat("f");
            },
            [](Probe &p) {
                p.xattrs("f");
                p.xattrs("d");
                p.xattrs("l");
            }};
}

Row accessControlLists()
{
    return {"POSIX ACLs", {},
            [](Probe &p) {
                // Entries for a named user and a named group cannot be expressed in mode bits, and
                // they require the mask entry m that limits them.
                const std::string named = "u::rw-,u:" + std::to_string(strangerUid) + ":rw-,g::r--,g:" +
                                          std::to_string(strangerGid) + ":r-x,m::rwx,o::---";
                p.creat("f", 0644);
                p.setxattr("f", "system.posix_acl_access", aclBytes(named));
                // With a mask present, the group bits of the mode show the mask and not the g::
                // entry: rw-, rwx and --- read as 0670.
                p.stat("f");
                p.xattrs("f");
                // For the same reason chmod changes the mask: 0640 turns it into r--, so the named
                // user's rw- stays listed but only grants reading.
                p.chmod("f", 0640);
                p.xattrs("f");
                // These three entries say no more than the mode 0744 does, so the mode is set and
                // no separate ACL remains.
                p.setxattr("f", "system.posix_acl_access", aclBytes("u::rwx,g::r--,o::r--"));
                p.stat("f");
                p.xattrs("f");
                p.setxattr("f", "system.posix_acl_access", std::string("broken"));
                // A default ACL only makes sense for a folder, whose new entries inherit it; on a
                // regular file it is refused with EACCES.
                p.setxattr("f", "system.posix_acl_default", aclBytes("u::rwx,g::r-x,o::r-x"));
                p.mkdir("d", 0755);
                p.setxattr("d", "system.posix_acl_default",
                           aclBytes("u::rwx,u:" + std::to_string(strangerUid) + ":rwx,g::r-x,m::rwx,o::---"));
                // The inherited ACL is cut down by the requested mode and the umask is not
                // applied. 0666 reduces owner and mask from rwx to rw-, and others keep ---, which
                // gives 0660.
                p.creat("d/inherits", 0666);
                // 0777 takes nothing away, so the mode becomes 0770. A folder also receives the
                // default ACL itself and passes it on to what is created inside it.
                p.mkdir("d/sub", 0777);
                p.stat("d/inherits");
                p.stat("d/sub");
                p.xattrs("d/inherits");
                p.xattrs("d/sub");
                p.symlink("f", "l");
                p.setxattr("l", "system.posix_acl_access", aclBytes("u::rwx,g::r--,o::r--"));
                p.creat("g", 0644);
                p.setxattr("g", "system.posix_acl_access", aclBytes(named));
                // Removing the ACL does not restore the earlier mode: the former mask stays behind
                // as the group bits, so g remains at 0670.
                p.removexattr("g", "system.posix_acl_access");
                p.stat("g");
                p.xattrs("g");
            },
            [](Probe &p) {
                p.xattrs("f");
                p.xattrs("d");
                p.xattrs("d/inherits");
                p.xattrs("d/sub");
                p.stat("d/sub");
            }};
}

Row setIdAsRoot()
{
    return {"set-id bits as root", {},
            [](Probe &p) {
                for (const char *name : {"suid", "suid2", "sgid"})
                    put(p, name, "#!/bin/sh\n");
                p.chmod("suid", 04755);
                p.chmod("suid2", 04755);
                p.chmod("sgid", 02755);
                const int fd = static_cast<int>(p.open("suid", O_WRONLY));
                // A write normally clears the set-user-ID bit, but root holds CAP_FSETID and the
                // bit stays.
                p.pwrite(fd, "written by root", 0);
                p.close(fd);
                p.stat("suid");
                // Unlike a write, chown clears the bit on a regular file even for root, and even
                // when owner and group stay the same.
                p.chown("suid2", 0, 0);
                p.stat("suid2");
                p.chown("sgid", 1, 1);
                p.stat("sgid");
                p.mkdir("sgid folder");
                p.chown("sgid folder", 0, 5);
                p.chmod("sgid folder", 02775);
                // A folder keeps its set-group-ID bit through chown, unlike the files above. The
                // bit has to be set before this call for that to show.
                p.chown("sgid folder", 0, 6);
                p.stat("sgid folder");
                p.creat("sgid folder/f", 02755);
                // Entries made in a set-group-ID folder take its group, here 6. A folder also
                // inherits the bit itself, so the requested 0700 becomes 02700.
                p.mkdir("sgid folder/d", 0700);
                p.stat("sgid folder/f");
                p.stat("sgid folder/d");
            },
            [](Probe &p) {
                p.stat("suid");
                p.stat("sgid folder/d");
            }};
}

} // namespace

std::vector<Group> attributeGroups()
{
    return {{"times", false, {settingTimes(), whatChangesTimes(), relatime()}},
            {"special", false, {specialFiles(), symlinks(), setIdAsRoot()}},
            {"xattrs", false, {extendedAttributes(), accessControlLists()}}};
}
