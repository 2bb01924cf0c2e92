// File data through the volume server where libext2fs or the kernel's
// cache would get it wrong on their own: blocks given out before a file's
// first ones, unwritten ranges written piece by piece, and a write that
// reaches past the largest file ext4 holds.
#include "ImageToolFixture.h"

#include <fcntl.h>
#include <functional>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t KiB = 1024;
constexpr off_t MiB = 1024 * KiB;

class ServerDataTest : public ImageToolFixture {
protected:
    std::string open(const std::string &image)
    {
        const ToolRun run = attachWith(image, {"-server"});
        EXPECT_EQ(run.status, 0) << run.err;
        return mountPointFromPlist(run.out);
    }
};

// What a file holds as data, as SEEK_DATA and SEEK_HOLE tell it.
std::string dataRanges(int fd)
{
    std::string ranges;
    for (off_t at = 0;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            return ranges + (errno == ENXIO ? "end" : "error " + std::to_string(errno));
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        ranges += std::to_string(data) + "-" + std::to_string(hole) + " ";
        at = hole;
    }
}

struct Shape {
    off_t size;
    blkcnt_t blocks;  // of 512 bytes
    std::string ranges;
    std::string content;
};

Shape shapeOf(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    Shape shape{st.st_size, st.st_blocks, dataRanges(fd), {}};
    close(fd);
    shape.content = readFile(path);
    return shape;
}

void write(int fd, const std::string &data, off_t at)
{
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    // Each write reaches the server on its own, in this order.
    ASSERT_EQ(fdatasync(fd), 0);
}

// libext2fs up to 1.47.2 gives a range that lies before a file's first
// blocks every block up to them: never written, they read as whatever the
// disk held, and a sparse file fills up. Whatever order writes and
// allocations come in, a file takes only the blocks it was given.
TEST_F(ServerDataTest, BlocksGivenBeforeAFilesFirstOnesAreOnlyThoseAskedFor)
{
    struct Case {
        const char *name;
        std::function<void(int)> steps;
        std::string content;  // the file's bytes
        blkcnt_t blocks;
        std::string ranges;
    };
    const std::string head = pattern(12 * KiB, 1), page = pattern(4 * KiB, 2);
    const std::string gap(4 * KiB, '\0'), far(MiB - 4 * KiB, '\0');
    const std::vector<Case> cases = {
        {"the last block first",
         [&](int fd) {
             write(fd, "z", 20 * KiB - 1);
             write(fd, head, 0);
         },
         head + gap + std::string(4 * KiB - 1, '\0') + "z", 32, "0-12288 16384-20480 end"},
        {"a block a megabyte on first",
         [&](int fd) {
             write(fd, page, MiB);
             write(fd, page, 0);
         },
         page + far + page, 16, "0-4096 1048576-1052672 end"},
        {"unwritten blocks past the end first",
         [&](int fd) {
             ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, MiB, 8 * KiB), 0);
             write(fd, page, 0);
         },
         page, 24, "0-4096 end"},
        {"room allocated in front",
         [&](int fd) {
             write(fd, page, MiB);
             ASSERT_EQ(fallocate(fd, 0, 0, 4 * KiB), 0);
         },
         std::string(4 * KiB, '\0') + far + page, 16, "1048576-1052672 end"},
    };
    const std::string image = createImage("Data");
    std::string mountPoint = open(image);
    ASSERT_FALSE(mountPoint.empty());
    for (const Case &c : cases) {
        const int fd = ::open((mountPoint + "/" + c.name).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        c.steps(fd);
        close(fd);
    }
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            const Shape shape = shapeOf(mountPoint + "/" + c.name);
            EXPECT_EQ(shape.size, static_cast<off_t>(c.content.size())) << c.name;
            EXPECT_TRUE(shape.content == c.content) << c.name;
            EXPECT_EQ(shape.blocks, c.blocks) << c.name;
            EXPECT_EQ(shape.ranges, c.ranges) << c.name;
        }
        detach(mountPoint);
        if (round == 0)
            mountPoint = open(image);
    }
    expectFilesystemClean(image);
}

// Room allocated ahead and then written in pieces, last piece first, as a
// download or a disk image fills it: it ends as written blocks with no more
// extents than ext4 would keep, so no block of the file's own goes to an
// extent tree.
TEST_F(ServerDataTest, UnwrittenRoomWrittenInPiecesEndsAsFewExtents)
{
    const std::string image = createImage("Data");
    const std::string mountPoint = open(image);
    ASSERT_FALSE(mountPoint.empty());
    const std::string path = mountPoint + "/filled";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, 0, 0, MiB), 0);
    std::string expected(MiB, '\0');
    const off_t piece = 64 * KiB;
    for (off_t at = MiB - piece; at >= 0; at -= piece) {
        const std::string data = pattern(piece, static_cast<unsigned>(at / piece));
        expected.replace(at, piece, data);
        write(fd, data, at);
    }
    close(fd);
    detach(mountPoint);
    const std::string again = open(image);
    const Shape shape = shapeOf(again + "/filled");
    EXPECT_TRUE(shape.content == expected);
    EXPECT_EQ(shape.blocks, 2048);
    detach(again);
    expectFilesystemClean(image);
}

// A write from the kernel's cache that reaches past ext4's largest file
// is refused (fsync says so), but what lies below the limit is kept.
TEST_F(ServerDataTest, AWritePastTheLargestFileKeepsWhatFits)
{
    constexpr off_t largest = 17592186040320LL;  // 2^32 - 1 blocks of 4 KiB
    const std::string image = createImage("Data");
    const std::string mountPoint = open(image);
    ASSERT_FALSE(mountPoint.empty());
    const std::string path = mountPoint + "/huge";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, largest), 0);
    ASSERT_EQ(pwrite(fd, "end", 3, largest - 3), 3);
    const ssize_t past = pwrite(fd, "past", 4, largest);
    const int synced = fsync(fd) == 0 ? 0 : errno;
    EXPECT_TRUE(past < 0 ? errno == EFBIG : synced == EFBIG) << past << " " << synced;
    close(fd);
    detach(mountPoint);
    const std::string again = open(image);
    const int back = ::open((again + "/huge").c_str(), O_RDONLY);
    ASSERT_GE(back, 0);
    char tail[8] = {};
    EXPECT_EQ(pread(back, tail, sizeof tail, largest - 3), 3);
    EXPECT_EQ(std::string(tail, 3), "end");
    struct stat st {};
    fstat(back, &st);
    EXPECT_EQ(st.st_size, largest);
    close(back);
    detach(again);
    expectFilesystemClean(image);
}

} // namespace
