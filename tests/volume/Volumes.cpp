/*
 * Builds two kinds of volume behind one interface, one by making an ext4 image and mounting it
 * over loop, the other by driving the latchkeep-image command. A factory makes the folder, then
 * make() leaves the volume mounted at root(); handTo and reopen work on that mounted volume, and
 * finish comes last. Steps report failure as text, with an empty string for success, so each can
 * pass on the text of the step that stopped it. A mounted or attached flag tells the destructor
 * whether a volume given up half-way still has to be taken down.
 */
#include "Volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What latchkeep-image create -size 200m leaves for the file system once
// the container's header is taken off, and the way it makes that ext4.
constexpr off_t volumeBytes = 207618048;
// With 4096-byte blocks volumeBytes is exactly 50688 blocks. Block size, inode ratio and reserved
// share all show in the free space and inode counts, so they have to match the tool's volume for
// transcripts to agree.
const std::vector<std::string> ext4Options{"-q", "-F", "-m", "2.020", "-b", "4096", "-i", "8192",
                                           "-O", "^metadata_csum,uninit_bg", "-E", "root_owner=0:0,nodiscard"};

const std::string passphrase = "ZGzvIxDbEM70tJWxHWQcFdkbLGPcr1Q=";

std::string failure(const std::string &step, const ToolRun &run)
{
    return step + " failed (" + std::to_string(run.status) + "): " + run.err + run.out;
}

std::string checkClean(const std::string &device)
{
    // -f checks even a file system marked clean, and -n answers no to every repair, so damage is
    // reported and left as it is. Any status but 0 counts as failure. The device must be unmounted
    // by now.
    const ToolRun check = runProgram({"e2fsck", "-fn", device});
    return check.status == 0 ? std::string() : failure("e2fsck -fn", check);
}

class KernelVolume : public Volume {
public:
    explicit KernelVolume(const std::string &dir) : m_image(dir + "/ext4.img") { m_mountPoint = dir + "/mnt"; }
    ~KernelVolume() override
    {
        // Reached with the flag set when a row or step gave up before finish. -l detaches the
        // mount even while something still holds files open on it.
        if (m_mounted)
            runProgram({"umount", "-l", m_mountPoint});
    }

    std::string make()
    {
        // O_EXCL refuses an image that is already there. ftruncate gives it its full size without
        // writing any data, so blocks are allocated only as they are used.
        const int fd = ::open(m_image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, volumeBytes) != 0 || ::close(fd) != 0 || ::mkdir(m_mountPoint.c_str(), 0755) != 0)
            return "couldn't make " + m_image;
        std::vector<std::string> mkfs{"mkfs.ext4"};
        mkfs.insert(mkfs.end(), ext4Options.begin(), ext4Options.end());
        mkfs.push_back(m_image);
        if (const ToolRun made = runProgram(mkfs); made.status != 0)
            return failure("mkfs.ext4", made);
        if (std::string why = mount(); !why.empty())
            return why;
        // The tool's volumes carry no lost+found until a repair needs one.
        ::rmdir((m_mountPoint + "/lost+found").c_str());
        return {};
    }

    std::string kind() const override { return "kernel ext4"; }
    // A kernel mount is open to other users under the ordinary permission checks, so the same
    // mount serves them and nothing changes hands.
    std::string handTo(const Identity &) override { return {}; }
    std::string reopen() override
    {
        if (std::string why = unmount(); !why.empty())
            return why;
        return mount();
    }
    std::string finish() override
    {
        if (std::string why = unmount(); !why.empty())
            return why;
        return checkClean(m_image);
    }

private:
    std::string mount()
    {
        // As the volume server mounts: no devices, no set-id programs.
        const ToolRun mounted = runProgram({"mount", "-t", "ext4", "-o", "loop,nodev,nosuid", m_image, m_mountPoint});
        m_mounted = mounted.status == 0;
        return m_mounted ? std::string() : failure("mount -o loop", mounted);
    }
    std::string unmount()
    {
        const ToolRun unmounted = runProgram({"umount", m_mountPoint});
        // m_mounted stays true here, so the destructor still tries the lazy unmount.
        if (unmounted.status != 0)
            return failure("umount", unmounted);
        m_mounted = false;
        return {};
    }

    std::string m_image;
    bool m_mounted = false;
};

class ImageVolume : public Volume {
public:
    ImageVolume(const std::string &dir, const std::vector<std::string> &extra)
        : m_dir(dir), m_image(dir + "/Differential.img"), m_extra(extra)
    {
        // m_mountPoint belongs to the base class, so it can't be set in the initializer list.
        m_mountPoint = dir + "/mnt";
    }
    ~ImageVolume() override
    {
        if (m_attached)
            detach();
    }

    std::string make()
    {
        for (const char *sub : {"/run", "/home", "/mnt"})
            if (::mkdir((m_dir + sub).c_str(), std::string(sub) == "/mnt" ? 0755 : 0700) != 0)
                return "couldn't make " + m_dir + sub;
        const ToolRun made = tool({"create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname",
                                   "Differential", "-fs", "APFS", "-type", "SPARSE", m_image},
                                  passphrase + "\n");
        if (made.status != 0)
            return failure("latchkeep-image create", made);
        return attach();
    }

    std::string kind() const override { return "latchkeep-image"; }

    std::string handTo(const Identity &user) override
    {
        // Detach comes first, while m_user is still empty, so it runs with the same identity and
        // folders as the attach it undoes. With the volume gone, the chown below reaches the bare
        // mount folder and not the volume's own root.
        if (std::string why = detach(); !why.empty())
            return why;
        const std::string run = m_dir + "/run-user", home = m_dir + "/home-user";
        if (::mkdir(run.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0)
            return "couldn't make the user's folders in " + m_dir;
        for (const std::string &path : {run, home, m_mountPoint, m_image})
            if (::chown(path.c_str(), user.uid, user.gid) != 0)
                return "couldn't hand " + path + " to the user";
        m_user = user;
        return attach();
    }

    std::string reopen() override
    {
        if (std::string why = detach(); !why.empty())
            return why;
        return attach();
    }

    std::string finish() override
    {
        if (std::string why = detach(); !why.empty())
            return why;
        // Only after the detach, which had to run as the user who attached. From here the tool
        // runs with the first run and home folders again.
        m_user.reset();
        const ToolRun device = tool({"attach", "-stdinpass", "-nomount", "-plist", m_image}, passphrase + "\n");
        if (device.status != 0)
            return failure("latchkeep-image attach -nomount", device);
        const std::string marker = "<key>dev-entry</key>";
        const std::size_t key = device.out.find(marker);
        // The search starts at the key, and 8 is the length of the opening string tag it skips.
        const std::size_t start = device.out.find("<string>", key) + 8;
        const std::string path = device.out.substr(start, device.out.find("</string>", start) - start);
        const std::string problem = checkClean(path);
        // Nothing is mounted, so the device path names what to detach. This happens even when the
        // check failed, and the check's problem is then the one returned.
        const ToolRun detached = tool({"detach", path});
        if (detached.status != 0 && problem.empty())
            return failure("latchkeep-image detach of the device", detached);
        return problem;
    }

private:
    ToolRun tool(std::vector<std::string> args, const std::string &input = {})
    {
        args.insert(args.begin(), toolPath("latchkeep-image"));
        // m_user picks both the identity and the folders, so an attach and its detach must see the
        // same m_user.
        const bool user = m_user.has_value();
        return runProgram(args, input,
                          {"XDG_RUNTIME_DIR=" + m_dir + (user ? "/run-user" : "/run"),
                           "HOME=" + m_dir + (user ? "/home-user" : "/home")},
                          m_user);
    }

    std::string attach()
    {
        std::vector<std::string> args{"attach", "-stdinpass", "-plist", "-owners", "on", "-mountpoint", m_mountPoint};
        args.insert(args.end(), m_extra.begin(), m_extra.end());
        args.push_back(m_image);
        const ToolRun attached = tool(args, passphrase + "\n");
        m_attached = attached.status == 0;
        return m_attached ? std::string() : failure("latchkeep-image attach", attached);
    }

    std::string detach()
    {
        const ToolRun detached = tool({"detach", m_mountPoint});
        if (detached.status != 0)
            return failure("latchkeep-image detach", detached);
        m_attached = false;
        return {};
    }

    std::string m_dir;
    std::string m_image;
    std::vector<std::string> m_extra;
    // Empty from the start until handTo, and again once finish has detached.
    std::optional<Identity> m_user;
    bool m_attached = false;
};

} // namespace

std::unique_ptr<Volume> makeKernelVolume(const std::string &dir, std::string &whyNot)
{
    if (::mkdir(dir.c_str(), 0755) != 0) {
        whyNot = "couldn't make " + dir;
        return nullptr;
    }
    auto volume = std::make_unique<KernelVolume>(dir);
    whyNot = volume->make();
    // On failure the volume is destroyed on return, and whyNot keeps the reason; on success whyNot
    // is left empty.
    return whyNot.empty() ? std::move(volume) : nullptr;
}

std::unique_ptr<Volume> makeImageVolume(const std::string &dir, const std::vector<std::string> &extraAttachOptions,
                                        std::string &whyNot)
{
    if (::mkdir(dir.c_str(), 0755) != 0) {
        whyNot = "couldn't make " + dir;
        return nullptr;
    }
    auto volume = std::make_unique<ImageVolume>(dir, extraAttachOptions);
    whyNot = volume->make();
    return whyNot.empty() ? std::move(volume) : nullptr;
}
