#include "ImageToolFixture.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using ContainerTest = ImageToolFixture;

class Device {
public:
    Device(const std::string &path, bool direct) : m_fd(open(path.c_str(), O_RDWR | (direct ? O_DIRECT : 0))) {}
    ~Device()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    bool write(std::uint64_t offset, const std::string &data) const
    {
        return pwrite(m_fd, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size());
    }
    std::string read(std::uint64_t offset, std::size_t length) const
    {
        std::string data(length, '\0');
        const ssize_t n = pread(m_fd, data.data(), length, static_cast<off_t>(offset));
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return data;
    }

private:
    int m_fd;
};

// An independent reader with the passphrase: qemu's luks driver.
std::string decryptWithQemu(const std::string &root, const std::string &image, const std::string &passphrase)
{
    const std::string secret = root + "/secret";
    writeFile(secret, passphrase);
    const std::string raw = root + "/decrypted.raw";
    const ToolRun run = runProgram({"qemu-img", "convert", "--object", "secret,id=s,file=" + secret, "--image-opts",
                                    "driver=luks,key-secret=s,file.filename=" + image, "-O", "raw", raw});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string bytes = readFile(raw);
    unlink(raw.c_str());
    return bytes;
}

TEST_F(ContainerTest, HeaderIsStandardLuks1InASparseFile)
{
    const std::string image = createImage("Photos");
    const ToolRun dump = runProgram({"cryptsetup", "luksDump", image});
    ASSERT_EQ(dump.status, 0) << dump.err;
    for (const char *line : {"Version:       \t1", "Cipher name:   \taes", "Cipher mode:   \txts-plain64",
                             ":     \tsha256" /* the hash line */, "MK bits:       \t512", "Key Slot 0: ENABLED",
                             "Key Slot 1: DISABLED"})
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << "\n" << dump.out;
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 200 * 1024 * 1024);
    EXPECT_LT(st.st_blocks * 512, 40 * 1024 * 1024) << "sparse: space is taken only as it fills";
}

// Bytes written through the block export, aligned or not, are exactly what
// qemu decrypts from the file: same cipher, key, tweak and payload offset.
TEST_F(ContainerTest, QemuDecryptsWhatTheExportServed)
{
    const std::string image = createImage("Photos");
    const std::string disk = attachDevice(image);
    ASSERT_FALSE(disk.empty());
    struct Write {
        std::uint64_t offset;
        std::size_t length;
        bool direct;
    };
    // Starting and ending inside sectors, spanning sector and page borders,
    // one sector alone, and a large aligned run.
    const std::vector<Write> writes{
        {50 << 20, 512, true},          {(50 << 20) + 1000, 300, true}, {(50 << 20) + 510, 4, true},
        {(51 << 20) + 511, 1026, true}, {(52 << 20) - 3, 7, false},     {(60 << 20) + 1, 70001, true},
        {70 << 20, 1 << 20, false},     {(80 << 20) + 4095, 2, true},
    };
    std::vector<std::string> expected;
    {
        Device direct(disk, true), buffered(disk, false);
        ASSERT_TRUE(direct.ok() && buffered.ok());
        unsigned seed = 10;
        for (const Write &w : writes) {
            expected.push_back(pattern(w.length, seed++));
            ASSERT_TRUE((w.direct ? direct : buffered).write(w.offset, expected.back())) << w.offset;
        }
        // Bytes around an unaligned write keep their earlier values.
        EXPECT_EQ(buffered.read((50 << 20) + 1000, 300), expected[1]);
        EXPECT_EQ(buffered.read(50 << 20, 510), expected[0].substr(0, 510));
        EXPECT_EQ(direct.read((50 << 20) + 510, 4), expected[2]);
    }
    detach(disk);

    const std::string plain = decryptWithQemu(m_root, image, defaultPassphrase);
    ASSERT_GT(plain.size(), (81u << 20));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // Later writes overlap earlier ones: compare against what was last
        // written over each byte.
        std::string want = expected[i];
        for (std::size_t j = i + 1; j < writes.size(); ++j) {
            for (std::size_t k = 0; k < want.size(); ++k) {
                const std::uint64_t at = writes[i].offset + k;
                if (at >= writes[j].offset && at < writes[j].offset + writes[j].length)
                    want[k] = expected[j][at - writes[j].offset];
            }
        }
        EXPECT_EQ(plain.substr(writes[i].offset, writes[i].length), want) << "write " << i;
    }
}

// Writers that share sectors but not bytes: without the read-modify-write
// of a partial sector serialised, one writer's bytes are lost to another's
// stale copy of the sector.
TEST_F(ContainerTest, ParallelWritersOnSharedSectorsLoseNothing)
{
    const std::string image = createImage("Photos");
    const std::string disk = attachDevice(image);
    ASSERT_FALSE(disk.empty());
    constexpr int writers = 8;
    constexpr std::size_t slice = 200;  // bytes per writer: several per sector
    constexpr std::uint64_t base = (30 << 20) + 77;
    constexpr int rounds = 300;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            Device device(disk, true);
            for (int r = 0; r < rounds; ++r)
                device.write(base + w * slice, std::string(slice, static_cast<char>('A' + (r + w) % 26)));
        });
    }
    for (std::thread &t : threads)
        t.join();
    const std::string all = Device(disk, true).read(base, writers * slice);
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(all.substr(w * slice, slice), std::string(slice, static_cast<char>('A' + (rounds - 1 + w) % 26)))
            << "writer " << w;
    detach(disk);
}

// A file grown, cut to an odd size and extended again through fuse2fs reads
// back exactly, before and after a detach, on a filesystem that checks clean.
TEST_F(ContainerTest, FileGrownAndTruncatedThroughTheVolume)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    const std::string path = mountPoint + "/growing.bin";
    std::string expected = pattern(5 * 1024 * 1024 + 333, 7);
    writeFile(path, expected);
    {
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const std::string tail = pattern(100001, 8);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(expected.size())), static_cast<ssize_t>(tail.size()));
        expected += tail;
        ASSERT_EQ(ftruncate(fd, 1234567), 0);
        expected.resize(1234567);
        ASSERT_EQ(ftruncate(fd, 3000001), 0);
        expected.resize(3000001, '\0');
        const std::string middle = pattern(9999, 9);
        ASSERT_EQ(pwrite(fd, middle.data(), middle.size(), 2000003), static_cast<ssize_t>(middle.size()));
        expected.replace(2000003, middle.size(), middle);
        close(fd);
    }
    EXPECT_EQ(readFile(path), expected);
    detach(mountPoint);

    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/growing.bin"), expected);
    detach(again);
    expectFilesystemClean(image);
}

// Two files written in turns, 64 KiB at a time (each write reaches fuse2fs
// before the next starts), fragment each other until their extents no longer
// fit in the inode and fuse2fs keeps an extent tree in blocks of its own: the
// case where a slip in the metadata would corrupt data. Both read back
// exactly, deleting one frees its tree, and the filesystem checks clean.
TEST_F(ContainerTest, InterleavedWritesBuildAnExtentTreeThatStaysSound)
{
    const std::string image = createImage("Photos");
    const std::string mountPoint = attach(image);
    constexpr std::size_t chunk = 64 * 1024;
    constexpr std::size_t chunks = 96;
    std::string first;
    std::string second;
    {
        const int a = open((mountPoint + "/first.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        const int b = open((mountPoint + "/second.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::string pa = pattern(chunk, 100 + static_cast<unsigned>(i));
            const std::string pb = pattern(chunk, 500 + static_cast<unsigned>(i));
            ASSERT_EQ(write(a, pa.data(), pa.size()), static_cast<ssize_t>(pa.size()));
            ASSERT_EQ(write(b, pb.data(), pb.size()), static_cast<ssize_t>(pb.size()));
            first += pa;
            second += pb;
        }
        close(a);
        close(b);
    }
    EXPECT_EQ(readFile(mountPoint + "/first.bin"), first);
    detach(mountPoint);

    const std::string device = attachDevice(image);
    ASSERT_FALSE(device.empty());
    const ToolRun extents = runProgram({"debugfs", "-R", "ex /first.bin", device});
    detach(device);
    ASSERT_NE(extents.out.find(" 1/ 1 "), std::string::npos) << "the fixture must reach an extent tree of depth 1\n"
                                                             << extents.out;

    const std::string again = attach(image);
    EXPECT_EQ(readFile(again + "/first.bin"), first);
    EXPECT_EQ(readFile(again + "/second.bin"), second);
    ASSERT_EQ(unlink((again + "/first.bin").c_str()), 0);
    detach(again);
    expectFilesystemClean(image);
}

TEST_F(ContainerTest, VolumeNamesBecomeLabelsAndUniqueDirectories)
{
    struct Case {
        std::string name;
        std::string directory;
    };
    // ext4 labels hold 16 bytes; a character is never cut in half.
    const std::vector<Case> cases{
        {"Photos", "Photos"},
        {"Photos", "Photos 2"},
        {"Sommerferien 2024 Kreta", "Sommerferien 202"},
        {"Fotos \xC3\xA9t\xC3\xA9 \xC3\xA0 \xC3\x96l", "Fotos \xC3\xA9t\xC3\xA9 \xC3\xA0 "},
        {"\xE6\x97\x85\xE8\xA1\x8C\xE3\x81\xAE\xE5\x86\x99\xE7\x9C\x9F\xE9\x9B\x86", "\xE6\x97\x85\xE8\xA1\x8C\xE3\x81\xAE\xE5\x86\x99\xE7\x9C\x9F"},
    };
    std::vector<std::string> mounted;
    int n = 0;
    for (const Case &c : cases) {
        const std::string image = m_root + "/item" + std::to_string(n++) + ".sparseimage";
        const ToolRun made = tool({"create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname", c.name,
                                   "-fs", n % 2 ? "APFS" : "JHFS+", "-type", "SPARSE", image},
                                  defaultPassphrase + "\n");
        ASSERT_EQ(made.status, 0) << made.err;
        mounted.push_back(attach(image, true));
        EXPECT_EQ(mounted.back(), m_home + "/Vaults/" + c.directory);
    }
    for (const std::string &mountPoint : mounted)
        detach(mountPoint);
    EXPECT_NE(access((m_home + "/Vaults/Photos 2").c_str(), F_OK), 0) << "mount directories are removed";
}

} // namespace
