/*
 * Runs the built tool and the system's own programs inside a fresh directory under /tmp, and
 * cleans up after them. Calls that drive the tool build an argument list and go through tool(),
 * which sets the environment and feeds the passphrase on stdin; the report that comes back is
 * searched for the mount point or device, which the test later hands to detach(). Nothing keeps a
 * list of processes or tool mounts: both are found by the path of m_root, so SetUp must have set
 * it first. Only the disks a test mounts itself are recorded, in m_disks.
 */
#include "ImageToolFixture.h"

#include "Leftovers.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void ImageToolFixture::SetUp()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lk-diskimage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    m_runtime = runtimeDirOf(m_root);
    m_home = m_root + "/home";
    ASSERT_EQ(mkdir(m_runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
}

void ImageToolFixture::TearDown()
{
    // Every test ends with its volumes detached: whatever is still mounted
    // or running now was left behind by the tool.
    std::vector<std::string> mounts = mountsLeft();
    // The test's own small disks are not the tool's to take down.
    std::erase_if(mounts, [&](const std::string &m) { return std::find(m_disks.begin(), m_disks.end(), m) != m_disks.end(); });
    const std::vector<int> helpers = helpersAlive();
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty vector.
    EXPECT_TRUE(mounts.empty()) << mounts.size() << " mounts left, first " << mounts.front();
    EXPECT_TRUE(helpers.empty()) << helpers.size() << " processes left, first pid " << helpers.front();
    // Innermost first, lazily, so a volume with open files cannot block it.
    std::sort(mounts.begin(), mounts.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    // A mount point inside another has the longer path, so sorting by length puts /tmp/x/disk0/m
    // before /tmp/x/disk0.
    for (const std::string &mount : mounts)
        runProgram({"fusermount3", "-u", "-z", mount});
    // Asked again rather than reusing helpers: the unmounting may have ended some of them, and a
    // pid that is gone can be given to a stranger.
    for (int pid : helpersAlive())
        kill(pid, SIGKILL);
    // The disks come after the tool's mounts and processes, since the images those use may lie on
    // them.
    for (const std::string &disk : m_disks)
        runProgram({"umount", "-l", disk});
    // Mount directories a test left sealed (see MountDir) must go too.
    Leftovers::makeRemovable(m_root);
    // Should an unmount above have failed, --one-file-system keeps rm from descending into what is
    // still mounted.
    runProgram({"rm", "-rf", "--one-file-system", m_root});
}

ToolRun ImageToolFixture::attachWith(const std::string &image, const std::vector<std::string> &options,
                                     const std::string &passphrase)
{
    std::vector<std::string> args{"attach", "-stdinpass", "-plist", "-owners", "on"};
    // "browse" is a word of this fixture and not passed on: it only leaves out -nobrowse. So
    // {"-grow"} becomes "-nobrowse -grow image", and {"browse"} just "image".
    if (std::find(options.begin(), options.end(), "browse") == options.end())
        args.push_back("-nobrowse");
    for (const std::string &option : options)
        if (option != "browse")
            args.push_back(option);
    args.push_back(image);
    return tool(args, passphrase + "\n");
}

std::string ImageToolFixture::smallDisk(const std::string &size)
{
    if (geteuid() != 0)
        return {};
    // Numbered by the disks mounted so far, a count shared with ext2Disk, so the two kinds never
    // get the same directory.
    const std::string dir = m_root + "/disk" + std::to_string(m_disks.size());
    if (mkdir(dir.c_str(), 0700) != 0 ||
        runProgram({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", dir}).status != 0)
        return {};
    m_disks.push_back(dir);
    return dir;
}

std::string ImageToolFixture::ext2Disk(const std::string &size)
{
    if (geteuid() != 0)
        return {};
    const std::string dir = m_root + "/disk" + std::to_string(m_disks.size());
    const std::string backing = dir + ".ext2";
    // The steps stop at the first that fails. truncate makes a sparse backing file, -F lets mkfs
    // work on a plain file instead of a device, and -m 0 reserves no blocks for root, which would
    // otherwise be missing from the available space.
    if (mkdir(dir.c_str(), 0700) != 0 || runProgram({"truncate", "-s", size, backing}).status != 0 ||
        runProgram({"mkfs.ext2", "-q", "-F", "-m", "0", backing}).status != 0 ||
        runProgram({"mount", "-o", "loop", backing, dir}).status != 0)
        return {};
    m_disks.push_back(dir);
    return dir;
}

std::uint64_t allocatedBytes(const std::string &path)
{
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the file system's block size. Holes take none,
    // so a sparse image gives far less here than its st_size.
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

std::string plistValue(const std::string &plist, const std::string &key)
{
    const std::string marker = "<key>" + key + "</key>";
    std::size_t at = plist.find(marker);
    if (at == std::string::npos)
        return {};
    // For <key>uuid</key><string>ab</string> the marker is 15 long, so the tag opens at 15 and
    // closes at 22, and the value is the 2 characters from 23. A find that starts at npos gives
    // npos again, so one check after both is enough.
    at = plist.find('<', at + marker.size());
    const std::size_t close = plist.find('>', at);
    if (at == std::string::npos || close == std::string::npos)
        return {};
    const std::string tag = plist.substr(at + 1, close - at - 1);
    // Booleans are elements without content, so the tag's name is the value, less its slash.
    if (tag == "true/" || tag == "false/")
        return tag.substr(0, tag.size() - 1);
    const std::size_t end = plist.find("</" + tag + ">", close);
    return end == std::string::npos ? std::string() : plist.substr(close + 1, end - close - 1);
}

ToolRun ImageToolFixture::tool(const std::vector<std::string> &args, const std::string &stdinText)
{
    std::vector<std::string> argv{toolPath("latchkeep-image")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + m_runtime, "HOME=" + m_home};
    env.insert(env.end(), m_extraEnv.begin(), m_extraEnv.end());
    return runProgram(argv, stdinText, env);
}

std::string ImageToolFixture::createImage(const std::string &name, const std::string &passphrase)
{
    return createImageIn(m_root, name, passphrase);
}

std::string ImageToolFixture::createImageIn(const std::string &dir, const std::string &name, const std::string &passphrase,
                                            const std::string &size)
{
    const std::string image = dir + "/." + name + ".sparseimage";
    const ToolRun run = tool({"create", "-size", size, "-encryption", "AES-256", "-stdinpass", "-volname", name, "-fs",
                              "APFS", "-type", "SPARSE", image},
                             passphrase + "\n");
    // Not an ASSERT, which can't be used in a function that returns a value: the path is returned
    // even when creating failed.
    EXPECT_EQ(run.status, 0) << run.err;
    return image;
}

std::string ImageToolFixture::mountPointFromPlist(const std::string &plist, const std::string &key)
{
    const std::string marker = "<key>" + key + "</key>";
    std::size_t at = plist.find(marker);
    if (at == std::string::npos)
        return {};
    // Takes the next string after the key, whatever stands between, so key must be one with a
    // string value; plistValue reads the other kinds. The 8 below is the length of "<string>".
    at = plist.find("<string>", at);
    const std::size_t end = plist.find("</string>", at);
    if (at == std::string::npos || end == std::string::npos)
        return {};
    return plist.substr(at + 8, end - at - 8);
}

std::string ImageToolFixture::attach(const std::string &image, bool browse, const std::string &passphrase)
{
    std::vector<std::string> args{"attach", "-stdinpass", "-plist", "-owners", "on"};
    if (!browse)
        args.push_back("-nobrowse");
    args.push_back(image);
    const ToolRun run = tool(args, passphrase + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    return mountPointFromPlist(run.out);
}

std::string ImageToolFixture::attachDevice(const std::string &image, const std::string &passphrase)
{
    const ToolRun run = tool({"attach", "-stdinpass", "-nomount", "-plist", image}, passphrase + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    return mountPointFromPlist(run.out, "dev-entry");
}

void ImageToolFixture::detach(const std::string &target)
{
    const ToolRun run = tool({"detach", target});
    EXPECT_EQ(run.status, 0) << run.err;
}

void ImageToolFixture::expectFilesystemClean(const std::string &image)
{
    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    // -f checks even a file system marked clean, and -n answers no to every question, so nothing
    // gets repaired on the way to status 0.
    const ToolRun check = runProgram({"e2fsck", "-fn", device});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    detach(device);
}

void ImageToolFixture::holdStill(const std::string &tool)
{
    const std::string dir = m_root + "/held";
    mkdir(dir.c_str(), 0700);
    // A shell runs a trap only once its foreground command ends, but a signal interrupts wait at
    // once; hence the sleep in the background. The trap kills it because its command line doesn't
    // name the test's directory, so helpersAlive would miss it. 143 is 128 + 15, the usual status
    // after SIGTERM.
    const std::string script = "#!/bin/sh\n"
                               "trap 'kill $! 2>/dev/null; echo > \"" + heldMarker(tool, "stopped") + "\"; exit 143' TERM\n"
                               "sleep 30 &\n"
                               "echo > \"" + heldMarker(tool, "started") + "\"\n"
                               "wait\n";
    writeFile(dir + "/" + tool, script);
    chmod((dir + "/" + tool).c_str(), 0700);
    const char *path = std::getenv("PATH");
    m_extraEnv.push_back("PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin"));
}

int ImageToolFixture::helperRunning(const std::string &word) const
{
    for (int pid : helpersAlive()) {
        std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        // Arguments are separated by NULs there; as spaces, word may span two of them, as in
        // "attach -stdinpass".
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(word) != std::string::npos)
            return pid;
    }
    return -1;
}

void ImageToolFixture::killSupervisors()
{
    const std::vector<int> helpers = helpersAlive();
    // Only the supervisors are killed here. Other processes of the volumes may run on for a while,
    // so a test that needs those gone too waits on helpersAlive.
    EXPECT_TRUE(Leftovers::killAndAwait(Leftovers::supervisorsAmong({helpers.begin(), helpers.end()})));
}

std::vector<int> ImageToolFixture::helpersAlive() const
{
    std::vector<int> pids;
    // With an empty root, as after a failed mkdtemp, the search below would be for "/" and match
    // nearly any process, which TearDown would then kill.
    if (m_root.empty())
        return pids;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        // Names in /proc that aren't numbers give 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(m_root + "/") != std::string::npos) {
            // A zombie has an empty command line; anything listed still runs.
            pids.push_back(pid);
        }
    }
    if (proc)
        closedir(proc);
    return pids;
}

std::vector<std::string> ImageToolFixture::mountsLeft() const
{
    std::vector<std::string> mounts;
    std::istringstream table(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, devices, root, point;
        // The mount point is the fifth field of a mountinfo line.
        fields >> id >> parent >> devices >> root >> point;
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i) {
            // Spaces and the like are written there as a backslash and three octal digits: \040 is
            // 4 * 8 = 32, a space. Adding 3 here and 1 in the loop passes over all four
            // characters.
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(point[i]);
            }
        }
        // rfind from position 0 can match only at the start, so this is a prefix test; the slash
        // leaves out m_root itself.
        if (!m_root.empty() && decoded.rfind(m_root + "/", 0) == 0)
            mounts.push_back(decoded);
    }
    return mounts;
}
