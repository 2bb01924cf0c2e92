/*
 * Gives lost+found and all that is reachable in it to the owner of the volume's root folder, and
 * counts the files there. It works on the ext2 structures through libext2fs rather than on a
 * mounted tree. A first pass opens the volume without write access and only looks; just when some
 * inode has another owner is the volume opened again for writing and the same walk repeated with
 * changes on. Each pass looks up the folder and the wanted owner anew from its own handle.
 */
#include "LostFound.h"

#include "Ext2Volume.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace LostFound {

namespace {

constexpr char name[] = "lost+found";

// Callers pass the start of a sentence that " lost+found" completes, as in "Couldn't read
// lost+found".
[[noreturn]] void failed(const std::string &what, errcode_t error) { Ext2Volume::fail(what + " lost+found", error); }

// Callback of ext2fs_dir_iterate2. It leaves out unused entries (inode 0) and the links to the
// folder itself and its parent; following ".." would lead the walk out of lost+found.
int collectEntry(ext2_ino_t, int, ext2_dir_entry *dirent, int, int, char *, void *entries)
{
    // Names in directory entries carry a length and no terminating zero, so the length is tested
    // before the characters.
    const int length = ext2fs_dirent_name_len(dirent);
    const bool dot = length == 1 && dirent->name[0] == '.';
    const bool dotDot = length == 2 && dirent->name[0] == '.' && dirent->name[1] == '.';
    if (dirent->inode != 0 && !dot && !dotDot)
        static_cast<std::vector<ext2_ino_t> *>(entries)->push_back(dirent->inode);
    // Zero lets the iteration go on to the next entry.
    return 0;
}

// Walks lost+found (the inode at its top), counting its files; with fix,
// every inode not owned by uid and gid is given to them. Whether any was
// not.
bool walk(ext2_filsys fs, ext2_ino_t top, uid_t uid, gid_t gid, bool fix, Rescue &rescue)
{
    bool foreign = false;
    // A damaged directory may list one of its parents: each folder once.
    std::unordered_set<ext2_ino_t> seen;
    // Folders still to be read; an explicit stack, so deep nesting doesn't use up the call stack.
    std::vector<ext2_ino_t> pending;
    const auto visit = [&](ext2_ino_t ino) {
        ext2_inode inode{};
        if (const errcode_t e = ext2fs_read_inode(fs, ino, &inode))
            failed("Couldn't read", e);
        if (inode_uid(inode) != uid || inode_gid(inode) != gid) {
            foreign = true;
            if (fix) {
                // An ext2 inode keeps each id in two 16-bit halves: uid 100000 is stored as 34464
                // low and 1 high (65536 + 34464).
                inode.i_uid = static_cast<__u16>(uid);
                ext2fs_set_i_uid_high(inode, static_cast<__u16>(uid >> 16));
                inode.i_gid = static_cast<__u16>(gid);
                ext2fs_set_i_gid_high(inode, static_cast<__u16>(gid >> 16));
                if (const errcode_t e = ext2fs_write_inode(fs, ino, &inode))
                    failed("Couldn't change the owners in", e);
            }
        }
        // Folders aren't counted, and other inodes count once per entry, so a file with two names
        // here adds 2.
        if (!LINUX_S_ISDIR(inode.i_mode))
            rescue.files += 1;
        else if (seen.insert(ino).second)
            pending.push_back(ino);
    };
    // The top folder goes through the same check, so its own owner is compared and changed too.
    visit(top);
    while (!pending.empty()) {
        const ext2_ino_t directory = pending.back();
        pending.pop_back();
        std::vector<ext2_ino_t> entries;
        if (const errcode_t e = ext2fs_dir_iterate2(fs, directory, 0, nullptr, collectEntry, &entries))
            failed("Couldn't read", e);
        for (const ext2_ino_t entry : entries)
            visit(entry);
    }
    return foreign;
}

// An ino of 0 means there is no lost+found folder. The ids are those of the root folder, the owner
// to give to, not those lost+found has now.
struct Found {
    ext2_ino_t ino = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

Found find(ext2_filsys fs)
{
    Found found;
    ext2_ino_t ino = 0;
    // Any failed lookup counts as no lost+found, while a failure to read an inode afterwards
    // throws.
    if (ext2fs_lookup(fs, EXT2_ROOT_INO, name, sizeof name - 1, nullptr, &ino) != 0)
        return found;
    ext2_inode folder{};
    ext2_inode root{};
    if (const errcode_t e = ext2fs_read_inode(fs, ino, &folder))
        failed("Couldn't read", e);
    if (const errcode_t e = ext2fs_read_inode(fs, EXT2_ROOT_INO, &root))
        failed("Couldn't read the volume's top folder beside", e);
    // Something other than a folder under that name is left alone and reported as not present.
    if (!LINUX_S_ISDIR(folder.i_mode))
        return found;
    found.ino = ino;
    found.uid = inode_uid(root);
    found.gid = inode_gid(root);
    return found;
}

} // namespace

Rescue giveToOwner(const std::string &device)
{
    Rescue rescue;
    {
        // Lives only in this block, so the look-only handle is gone before the volume is opened
        // for writing.
        Ext2Volume look(device, 0, "Couldn't open the volume to look at lost+found");
        const Found found = find(look.get());
        if (!found.ino)
            return rescue;
        rescue.present = true;
        // With nothing to change, the count from this pass is already the answer and the volume is
        // never opened for writing.
        if (!walk(look.get(), found.ino, found.uid, found.gid, false, rescue))
            return rescue;
    }
    Ext2Volume change(device, EXT2_FLAG_RW, "Couldn't open the volume to change lost+found");
    const Found found = find(change.get());
    // Starts the count again, since the second walk adds to it: 3 files would otherwise come out
    // as 6.
    rescue = Rescue{true, 0};
    walk(change.get(), found.ino, found.uid, found.gid, true, rescue);
    change.close("Couldn't write the owners of lost+found");
    return rescue;
}

} // namespace LostFound
