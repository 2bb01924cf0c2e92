// Rights as an ordinary user has them: others' files and folders, the
// sticky folder, what only an owner or root may do, the set-id bits that
// writes and chown take away or a set-group-id folder hands on, and POSIX
// ACLs that grant or deny more than the mode says. Their setups run as
// root; the bodies as the user, on a volume the user attached.
#include "Table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Made as root for the user: owned by owner, then given mode (a chown
// after the chmod would take set-id bits away again).
void own(Probe &p, const std::string &name, uid_t uid, gid_t gid, mode_t mode)
{
    p.chown(name, uid, gid);
    p.chmod(name, mode);
}

Row othersFiles()
{
    const Identity me = user();
    return {"others' files and folders",
            [](Probe &p) {
                put(p, "secret", "root's own", 0600);
                put(p, "readable", "anyone may read");
                put(p, "shared", "anyone may write");
                // The user may write this file by its mode but doesn't own it, which separates the
                // rights that go with writing from those that go with owning.
                own(p, "shared", strangerUid, strangerGid, 0666);
                p.mkdir("closed", 0755);
                p.creat("closed/inside");
                p.mkdir("sticky");
                p.chmod("sticky", 01777);
                put(p, "sticky/theirs", "in the sticky folder");
                own(p, "sticky/theirs", strangerUid, strangerGid, 0666);
            },
            [me](Probe &p) {
                p.open("secret", O_RDONLY);
                p.close(static_cast<int>(p.open("readable", O_RDONLY)));
                p.open("readable", O_WRONLY);
                // Truncating needs the right to write even when the file is opened only for
                // reading.
                p.open("readable", O_RDONLY | O_TRUNC);
                const int fd = static_cast<int>(p.open("shared", O_WRONLY));
                p.pwrite(fd, "written by the user", 0);
                p.close(fd);
                // Cuts "written by the user" down to "writte", which content() then shows.
                p.truncate("shared", 6);
                p.content("shared");
                p.chmod("readable", 0666);
                p.chown("readable", me.uid, me.gid);
                // Setting both times to now takes only the right to write; giving times of one's
                // own, on the next line, takes ownership.
                p.utimens("shared", at(0, UTIME_NOW), at(0, UTIME_NOW));
                p.utimens("shared", at(1), at(2));
                p.setxattr("readable", "user.x", "1");
                p.setxattr("shared", "user.x", "1");
                p.access("secret", R_OK);
                p.access("readable", R_OK);
                p.access("readable", W_OK);
                p.access("shared", W_OK);
                p.creat("closed/new");
                // Removing or moving an entry goes by the folder's mode, which here lets the user
                // enter but change nothing; the stat needs no more than that.
                p.unlink("closed/inside");
                p.rename("closed/inside", "out");
                p.stat("closed/inside");
                // The file's mode 0666 doesn't help: in a sticky folder an entry is removed or
                // renamed only by its owner, the folder's owner or root. The user's own entry
                // below meets that rule.
                p.unlink("sticky/theirs");
                p.rename("sticky/theirs", "sticky/moved");
                p.creat("sticky/mine");
                p.rename("sticky/mine", "sticky/renamed");
                p.unlink("sticky/renamed");
                p.open("sticky/theirs", O_WRONLY);
                p.link("secret", "hard link to the secret");
                p.mknod("device", S_IFCHR | 0600, makedev(1, 3));
                p.mknod("fifo", S_IFIFO | 0600);
                p.stat("fifo");
            },
            {}};
}

Row ownersRights()
{
    const Identity me = user();
    return {"what only the owner may do", {},
            [me](Probe &p) {
                p.creat("mine", 0644);
                p.stat("mine");
                // -1 leaves that ID as it is, so this line and the next two ask for one change
                // each: another owner, root's group, the user's own group.
                p.chown("mine", strangerUid, static_cast<gid_t>(-1));
                p.chown("mine", static_cast<uid_t>(-1), 0);
                p.chown("mine", static_cast<uid_t>(-1), me.gid);
                p.chown("mine", me.uid, me.gid);
                p.setxattr("mine", "user.x", "1");
                p.setxattr("mine", "trusted.x", "1");
                p.setxattr("mine", "security.x", "1");
                p.utimens("mine", at(1000000000, 1), at(1000000000, 2));
                p.stat("mine");
                // Without the write bit the owner is refused as well, also by truncate, which
                // opens for writing; unlink goes by the folder and still works.
                p.chmod("mine", 0444);
                p.open("mine", O_WRONLY);
                p.truncate("mine", 0);
                p.unlink("mine");
                p.mkdir("own", 0700);
                p.creat("own/x");
                // Without x the folder's entries can't be reached, even by stat. 0300 below is the
                // reverse: they can be reached but not listed; 0500 lists them and keeps them from
                // being removed.
                p.chmod("own", 0600);
                p.creat("own/y");
                p.stat("own/x");
                p.chmod("own", 0300);
                p.list("own");
                p.stat("own/x");
                p.chmod("own", 0500);
                p.unlink("own/x");
                p.chmod("own", 0700);
                p.unlink("own/x");
                p.list("own");
            },
            [](Probe &p) {
                p.stat("own");
                p.list("own");
            }};
}

Row setIdBits()
{
    const Identity me = user();
    return {"set-id bits on write and chown",
            [me](Probe &p) {
                // Separate files for the separate ways of losing the bits, since a file that has
                // lost them can't show a second loss.
                for (const char *name : {"suid", "suid2", "suid3", "sgid", "sgid2"})
                    put(p, name, "#!/bin/sh\n");
                put(p, "sgid without x", "mandatory lock mark");
                own(p, "suid", me.uid, me.gid, 04755);
                own(p, "suid2", me.uid, me.gid, 04755);
                own(p, "suid3", me.uid, me.gid, 04755);
                own(p, "sgid", me.uid, me.gid, 02755);
                own(p, "sgid2", me.uid, me.gid, 02755);
                // No group x here: set-group-id then stands for mandatory locking and not for
                // running under the group, so a write may treat it differently.
                own(p, "sgid without x", me.uid, me.gid, 02745);
                put(p, "their group", "group is root's");
                own(p, "their group", me.uid, 0, 0755);
                p.mkdir("sgid folder");
                own(p, "sgid folder", 0, strangerGid, 02777);
            },
            [me](Probe &p) {
                for (const char *name : {"suid", "sgid", "sgid without x"}) {
                    const int fd = static_cast<int>(p.open(name, O_WRONLY));
                    p.pwrite(fd, "x", 0);
                    p.close(fd);
                    p.stat(name);
                }
                p.truncate("suid2", 1);
                p.stat("suid2");
                // Neither ID changes, so the stat shows whether the call alone costs the bit.
                p.chown("suid3", static_cast<uid_t>(-1), static_cast<gid_t>(-1));
                p.stat("suid3");
                p.chown("sgid2", static_cast<uid_t>(-1), me.gid);
                p.stat("sgid2");
                // For an owner outside the file's group chmod succeeds but leaves the set-group-id
                // bit out; only the stat after it tells.
                p.chmod("their group", 02755);
                p.stat("their group");
                // A folder made in here takes over the group and the set-group-id bit, a file just
                // the group.
                p.mkdir("sgid folder/sub", 0755);
                p.stat("sgid folder/sub");
                p.creat("sgid folder/plain", 0644);
                p.stat("sgid folder/plain");
                p.creat("sgid folder/wants sgid", 02755);
                p.stat("sgid folder/wants sgid");
                p.mknod("sgid folder/fifo", S_IFIFO | 0644);
                p.stat("sgid folder/fifo");
                p.symlink("x", "sgid folder/link");
                p.stat("sgid folder/link");
                p.mkdir("sgid folder/sub/deeper", 0700);
                p.stat("sgid folder/sub/deeper");
            },
            [](Probe &p) {
                p.stat("suid");
                p.stat("sgid folder/sub");
                p.stat("sgid folder/wants sgid");
            }};
}

Row grantedByAcl()
{
    const Identity me = user();
    const std::string uid = std::to_string(me.uid);
    return {"ACLs as the user",
            [uid](Probe &p) {
                put(p, "granted", "granted by an ACL", 0640);
                // The named entry is what lets the user in, since mode 0640 gives others nothing.
                // From now on the group bits of the mode show the mask, so a stat says 0660.
                p.setxattr("granted", "system.posix_acl_access", aclBytes("u::rw-,u:" + uid + ":rw-,g::r--,m::rw-,o::---"));
                put(p, "denied", "denied by an ACL", 0644);
                // The named entry is matched before the one for others, so the user is refused
                // although others may read.
                p.setxattr("denied", "system.posix_acl_access", aclBytes("u::rw-,u:" + uid + ":---,g::r--,m::r--,o::r--"));
                p.mkdir("shared folder", 0755);
                p.setxattr("shared folder", "system.posix_acl_access",
                           aclBytes("u::rwx,u:" + uid + ":rwx,g::r-x,m::rwx,o::r-x"));
                p.setxattr("shared folder", "system.posix_acl_default",
                           aclBytes("u::rwx,u:" + uid + ":rwx,g::r-x,m::rwx,o::---"));
                p.mkdir("masked", 0755);
                // The mask cuts the named rwx to r-x, so the user can enter but make nothing.
                p.setxattr("masked", "system.posix_acl_access", aclBytes("u::rwx,u:" + uid + ":rwx,g::r-x,m::r-x,o::r-x"));
            },
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("granted", O_RDWR));
                // Turns "granted by an ACL" into "GRANTED by an ACL".
                p.pwrite(fd, "GRANTED", 0);
                p.close(fd);
                p.content("granted");
                p.open("denied", O_RDONLY);
                p.access("denied", R_OK);
                p.access("granted", W_OK);
                // The default ACL takes the umask's place and is cut by 0640: the owner's rwx
                // becomes rw-, the mask's rwx becomes r--, and the user's named rwx is worth no
                // more than that mask.
                p.creat("shared folder/mine", 0640);
                p.stat("shared folder/mine");
                p.xattrs("shared folder/mine");
                p.mkdir("shared folder/sub", 0750);
                p.xattrs("shared folder/sub");
                p.creat("masked/refused");
                // Rewriting the ACL takes ownership; the write access it grants isn't enough.
                p.setxattr("granted", "system.posix_acl_access", aclBytes("u::rwx,g::rwx,o::rwx"));
                p.creat("own", 0600);
                // The mask r-- shows up as the group bits: mode 0600 becomes 0640.
                p.setxattr("own", "system.posix_acl_access",
                           aclBytes("u::rw-,u:" + std::to_string(strangerUid) + ":r--,g::---,m::r--,o::---"));
                p.stat("own");
                p.xattrs("own");
            },
            [](Probe &p) {
                p.content("granted");
                p.xattrs("shared folder/mine");
                p.stat("own");
            }};
}

} // namespace

std::vector<Group> permissionGroups()
{
    return {{"permissions", true, {othersFiles(), ownersRights(), setIdBits(), grantedByAcl()}}};
}
