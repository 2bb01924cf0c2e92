#pragma once

#include "ToolRuns.h"
#include "TreeAttributes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Waits for a condition the tool brings about asynchronously, up to 20 s.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the real latchkeep-image (built beside the test program) inside a
// private temporary directory with its own runtime directory and HOME, and
// takes down whatever a test left mounted or running, also when it failed.
class ImageToolFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // latchkeep-image with args; stdinText is written and then closed.
    ToolRun tool(const std::vector<std::string> &args, const std::string &stdinText = {});
    // create with the engine's exact arguments; asserts success.
    std::string createImage(const std::string &name = "Photos", const std::string &passphrase = defaultPassphrase);
    // The same, in dir rather than the test's directory, and of another size.
    std::string createImageIn(const std::string &dir, const std::string &name,
                              const std::string &passphrase = defaultPassphrase, const std::string &size = "200m");
    // attach -plist (-nobrowse unless browse); returns the mount point.
    std::string attach(const std::string &image, bool browse = false, const std::string &passphrase = defaultPassphrase);
    // attach -nomount; returns the decrypted device file.
    std::string attachDevice(const std::string &image, const std::string &passphrase = defaultPassphrase);
    void detach(const std::string &target);
    // e2fsck -fn on the decrypted device of a detached image.
    void expectFilesystemClean(const std::string &image);

    // attach -plist with more options (-nobrowse unless browse is among them).
    ToolRun attachWith(const std::string &image, const std::vector<std::string> &options,
                       const std::string &passphrase = defaultPassphrase);
    // A small file system of the test's own (a tmpfs of that size, e.g.
    // "100m"), in this program's private mount namespace; "" without root.
    std::string smallDisk(const std::string &size);
    // The same, as an ext2 file system on a loop device: one that can't
    // allocate ahead (no fallocate). "" without root or loop devices.
    std::string ext2Disk(const std::string &size);

    // Puts a stand-in for tool first in the tool's PATH, for the moments a
    // real one passes too quickly to be caught in: it notes that it started
    // (heldMarker(tool, "started")), then does nothing for 30 s, and notes a
    // SIGTERM (heldMarker(tool, "stopped")) and ends should one come.
    void holdStill(const std::string &tool);
    std::string heldMarker(const std::string &tool, const std::string &what) const
    {
        return m_root + "/held/" + tool + "." + what;
    }
    // The first process of this test whose command line holds word.
    int helperRunning(const std::string &word) const;

    // Kills the supervisors of this test's volumes outright (SIGKILL) and
    // waits until they are gone, their descriptors and the image's lock
    // with them.
    void killSupervisors();

    // Processes whose command line mentions this test's directory.
    std::vector<int> helpersAlive() const;
    // Mount points under this test's directory.
    std::vector<std::string> mountsLeft() const;

    static std::string runtimeDirOf(const std::string &root) { return root + "/run"; }
    static std::string mountPointFromPlist(const std::string &plist, const std::string &key = "mount-point");

    static inline const std::string defaultPassphrase = "c2VjcmV0LXBhc3NwaHJhc2UtMjAw";

    std::vector<std::string> m_extraEnv;  // more NAME=value for the tool

    std::string m_root;     // the test's directory
    std::string m_runtime;  // XDG_RUNTIME_DIR for the tool
    std::string m_home;     // HOME for the tool
    std::vector<std::string> m_disks;
};

// The bytes a file takes on its disk.
std::uint64_t allocatedBytes(const std::string &path);
// A value of the attach report ("writable" gives "true"/"false"), or "".
std::string plistValue(const std::string &plist, const std::string &key);

using TreeAttributes::pattern;
using TreeAttributes::writeFile;
