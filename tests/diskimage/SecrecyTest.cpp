/*
 * Attaches an image with a known passphrase and looks for that text in /proc command lines and
 * environments and in files below the runtime directory. A second thread scans /proc while attach
 * runs, to catch processes that end before it returns. Afterwards the same scan and a file search
 * cover what stays behind during the attachment.
 */
#include "ImageToolFixture.h"

#include <atomic>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

namespace {

using SecrecyTest = ImageToolFixture;

// Every process's command line and environment that mentions the secret.
std::vector<std::string> processesShowing(const std::string &secret)
{
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        for (const char *what : {"cmdline", "environ"}) {
            const std::string path = "/proc/" + std::string(entry->d_name) + "/" + what;
            // NUL bytes separate the strings in both files, so the search has to cover the whole
            // content, not just the first string.
            if (readFile(path).find(secret) != std::string::npos)
                found.push_back(path);
        }
    }
    if (proc)
        closedir(proc);
    return found;
}

// Files under dir whose content holds the secret.
void filesShowing(const std::string &dir, const std::string &secret, std::vector<std::string> &found)
{
    DIR *d = opendir(dir.c_str());
    while (dirent *entry = d ? readdir(d) : nullptr) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat doesn't follow links, so the recursion can't leave dir through one or run in a
        // loop.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // Sockets and FIFOs are passed over, as reading one could block; so are files of 1 MiB and
        // more.
        if (S_ISDIR(st.st_mode))
            filesShowing(path, secret, found);
        else if (S_ISREG(st.st_mode) && st.st_size < (1 << 20) && readFile(path).find(secret) != std::string::npos)
            found.push_back(path);
    }
    if (d)
        closedir(d);
}

TEST_F(SecrecyTest, PassphraseNeverInCommandLinesEnvironmentsOrFiles)
{
    const std::string secret = "Zq7uN1pX0vTb4sKd9LmW2cRy8Hf=";
    const std::string image = createImage("Photos", secret);

    std::atomic<bool> attaching{true};
    std::vector<std::string> seen;
    std::thread watcher([&] {
        while (attaching) {
            for (const std::string &path : processesShowing(secret))
                seen.push_back(path);
        }
    });
    const std::string mountPoint = attach(image, false, secret);
    // The watcher loops until this is false, so it has to come before join. seen has no lock and
    // is read only after the join.
    attaching = false;
    watcher.join();
    // The streamed part is evaluated only on failure, so front() isn't called on an empty vector.
    EXPECT_TRUE(seen.empty()) << seen.front();

    // The supervisor and fuse2fs now run for the whole attachment.
    EXPECT_FALSE(helpersAlive().empty());
    EXPECT_TRUE(processesShowing(secret).empty());
    std::vector<std::string> files;
    filesShowing(m_runtime, secret, files);
    EXPECT_TRUE(files.empty()) << files.front();
    detach(mountPoint);
}

} // namespace
