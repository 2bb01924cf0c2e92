#include "BlockExport.h"
#include "XtsCipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The export's I/O paths driven directly, many threads at once: through
// FUSE the kernel serialises direct writes to one file, so only here do
// requests on the same sectors really race.
class BlockExportIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/lk-export-io-XXXXXX";
        m_fd = mkstemp(path);
        ASSERT_GE(m_fd, 0);
        unlink(path);
        ASSERT_EQ(ftruncate(m_fd, static_cast<off_t>(m_layout.payloadOffset + m_layout.payloadSize)), 0);
        for (std::size_t i = 0; i < sizeof m_key; ++i)
            m_key[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    void TearDown() override { close(m_fd); }

    int m_fd = -1;
    LuksContainer::Layout m_layout{4096 * 512, 1 << 20};
    unsigned char m_key[XtsCipher::keySize];
};

TEST_F(BlockExportIoTest, PartialSectorWritersAndReadersOnSharedSectors)
{
    XtsCipher cipher(m_key);
    BlockExport device(m_fd, m_layout, cipher);
    constexpr int writers = 8;
    constexpr std::size_t slice = 150;  // several slices share each sector
    constexpr std::uint64_t base = 3 * 512 + 61;
    constexpr int rounds = 1500;
    const std::string zero(writers * slice, '\0');
    ASSERT_EQ(device.write(base, zero.size(), reinterpret_cast<const unsigned char *>(zero.data())), 0);

    std::atomic<bool> done{false};
    std::atomic<int> tornReads{0};
    std::thread reader([&] {
        std::vector<unsigned char> buffer(writers * slice);
        while (!done) {
            if (device.read(base, buffer.size(), buffer.data()) != 0)
                ++tornReads;
            // Each writer fills its slice with one value: a read that mixes
            // two ciphertexts of a sector decrypts to noise instead.
            for (int w = 0; w < writers; ++w) {
                for (std::size_t i = 1; i < slice; ++i) {
                    if (buffer[w * slice + i] != buffer[w * slice]) {
                        ++tornReads;
                        break;
                    }
                }
            }
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 1; r <= rounds; ++r) {
                const std::string value(slice, static_cast<char>((r + w) % 250 + 1));
                device.write(base + w * slice, slice, reinterpret_cast<const unsigned char *>(value.data()));
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    done = true;
    reader.join();

    EXPECT_EQ(tornReads.load(), 0);
    std::vector<unsigned char> final(writers * slice);
    ASSERT_EQ(device.read(base, final.size(), final.data()), 0);
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(final[w * slice], static_cast<unsigned char>((rounds + w) % 250 + 1)) << "writer " << w << " lost its last write";
}

} // namespace
