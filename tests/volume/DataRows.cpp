// File contents: sparse files and the holes SEEK_DATA/SEEK_HOLE show,
// fallocate's modes, truncation either way and O_TRUNC, the largest
// offsets, shared writable mmap, and a volume written full.
#include "Table.h"

#include "TreeAttributes.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Builds the table rows that write, allocate, map and cut file contents, and returns them in five
// groups through dataGroups. The first callback of a row changes files in the Probe's directory
// and records the results; the second looks again at what was left. Offsets and lengths are chosen
// around the edges of 4096-byte blocks and of whole MiB, so changing one usually changes which
// case is met. The row that fills the volume works mostly through direct system calls and notes
// only how each part ended.
constexpr off_t MiB = 1024 * 1024;
// The largest size an ext4 file of 4 KiB blocks may have.
constexpr off_t largestFile = 17592186040320LL;

// Each caller passes a seed of its own; keep that when adding writes, so that data from one step
// is not mistaken for data from another.
std::string bytes(std::size_t size, unsigned seed) { return TreeAttributes::pattern(size, seed); }

Row sparse()
{
    return {"sparse files and their holes", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_RDWR | O_CREAT, 0644));
                p.pwrite(fd, bytes(4096, 1), 0);
                // 5000 bytes take two blocks, so the data extent runs to 1 MiB + 8192 although the
                // written bytes end earlier.
                p.pwrite(fd, bytes(5000, 2), MiB);
                // Starts 100 bytes into a block and makes the file end at 10 MiB + 200, the offset
                // the searches below use as their limit.
                p.pwrite(fd, bytes(100, 3), 10 * MiB + 100);
                // ext4 assigns blocks only when data is flushed, so the flush comes before the
                // first look at the layout.
                p.fsync(fd);
                p.fstat(fd, true);
                p.pread(fd, 4096, 2 * MiB);
                // Begins one block before the data at 1 MiB, so the first half comes out of the
                // hole as zeros and the second half out of the written range.
                p.pread(fd, 8192, MiB - 4096);
                p.lseek(fd, 0, SEEK_DATA);
                // Offset 4096 is where the first hole starts, so the search moves on to the next
                // data at 1048576.
                p.lseek(fd, 4096, SEEK_DATA);
                p.lseek(fd, 0, SEEK_HOLE);
                // The search starts inside data. Holes are made of whole blocks, so the next one
                // begins at 1048576 + 8192 = 1056768 and not at the last written byte.
                p.lseek(fd, MiB + 100, SEEK_HOLE);
                // This offset is exactly the file's size. Neither data nor a hole can be found
                // from the end onwards, so both searches here and both at 11 MiB fail with ENXIO.
                p.lseek(fd, 10 * MiB + 200, SEEK_DATA);
                p.lseek(fd, 10 * MiB + 200, SEEK_HOLE);
                p.lseek(fd, 11 * MiB, SEEK_DATA);
                p.lseek(fd, 11 * MiB, SEEK_HOLE);
                p.lseek(fd, -1, SEEK_DATA);
                p.close(fd);
                p.holes("f");
                p.creat("empty");
                p.holes("empty");
                const int empty = static_cast<int>(p.open("empty", O_RDONLY));
                // In an empty file even offset 0 is already the end, so both searches fail with
                // ENXIO.
                p.lseek(empty, 0, SEEK_DATA);
                p.lseek(empty, 0, SEEK_HOLE);
                p.close(empty);
                // Written but not yet flushed: the data is there all the same.
                const int fresh = static_cast<int>(p.open("unflushed", O_RDWR | O_CREAT, 0644));
                p.pwrite(fresh, bytes(4096, 4), 3 * MiB);
                p.close(fresh);
                p.holes("unflushed");
                p.content("f");
            },
            [](Probe &p) {
                p.holes("f");
                p.holes("unflushed");
                p.stat("f", true);
                p.content("f");
            }};
}

Row largestOffsets()
{
    return {"the largest offsets", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_RDWR | O_CREAT, 0644));
                // The limit is 2 to the 32nd minus 1 blocks of 4096 bytes, since ext4 numbers the
                // blocks of a file with 32 bits. One byte more gives EFBIG and a negative size
                // EINVAL, both leaving the size as set here.
                p.ftruncate(fd, largestFile);
                p.ftruncate(fd, largestFile + 1);
                p.ftruncate(fd, -1);
                // Three bytes from here end exactly at the limit, so the write is accepted in
                // full.
                p.pwrite(fd, "end", largestFile - 3);
                // ext4 refuses a write at its limit at once; through a FUSE
                // writeback cache the kernel takes it and the refusal comes
                // by the time fsync returns. Nothing past the limit is stored.
                const Outcome past = outcome(::pwrite(fd, "past", 4, largestFile));
                // The flush runs whatever the write returned, because the refusal may come from
                // either call; EFBIG from one of them is enough.
                const Outcome synced = outcome(::fsync(fd));
                p.note(std::string("a write at ext4's largest offset is refused by the time fsync returns: ") +
                       ((past.value < 0 && past.error == EFBIG) || (synced.value < 0 && synced.error == EFBIG) ? "yes"
                                                                                                             : "no"));
                // Replaces the last of the three bytes written above, so the file now ends in
                // "enx".
                p.pwrite(fd, "x", largestFile - 1);
                p.pwrite(fd, "negative", -1);
                p.fsync(fd);
                p.close(fd);
            },
            [](Probe &p) {
                p.stat("f", true);
                const int fd = static_cast<int>(p.open("f", O_RDONLY));
                // Only four bytes are left from this offset although 8 are asked for: one zero
                // from before the write, then "enx".
                p.pread(fd, 8, largestFile - 4);
                // The search has to cross a hole of almost the whole file; the only data is the
                // last block, which starts at 17592186036224.
                p.lseek(fd, 0, SEEK_DATA);
                // The last byte is data, so the answer is the implied hole at the end of the file,
                // which is largestFile itself.
                p.lseek(fd, largestFile - 1, SEEK_HOLE);
                p.close(fd);
            }};
}

// libext2fs 1.47.0-1.47.2 allocate every block up to a file's first extent
// when they fill a range before it: blocks that were never written, holding
// whatever the disk had there.
Row beforeFirstBlock()
{
    return {"writes before a file's first block", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("tail first", O_RDWR | O_CREAT, 0644));
                // 20479 is the last byte of the fifth block, so the file begins with four blocks
                // that were never written. The flush right after it makes sure this extent exists
                // before the range in front is filled.
                p.pwrite(fd, bytes(1, 16), 20479);
                p.fdatasync(fd);
                // 12288 bytes fill the first three blocks. The fourth is still unwritten and lies
                // between the two ranges, where a block allocated by mistake would show.
                p.pwrite(fd, bytes(12288, 17), 0);
                p.fdatasync(fd);
                p.close(fd);
                const int allocated = static_cast<int>(p.open("allocated first", O_RDWR | O_CREAT, 0644));
                // Here the first extent is reserved, not written: two blocks at 1 MiB while the
                // size stays 0. The write that follows takes the size only to 12288, so the
                // reservation remains past the end.
                p.fallocate(allocated, FALLOC_FL_KEEP_SIZE, MiB, 8192);
                p.pwrite(allocated, bytes(12288, 18), 0);
                p.fdatasync(allocated);
                p.close(allocated);
                for (const char *name : {"tail first", "allocated first"}) {
                    p.stat(name, true);
                    p.holes(name);
                    p.content(name);
                }
            },
            [](Probe &p) {
                for (const char *name : {"tail first", "allocated first"}) {
                    p.stat(name, true);
                    p.holes(name);
                    p.content(name);
                }
            }};
}

Row allocating()
{
    return {"fallocate", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_RDWR | O_CREAT, 0644));
                // Without flags the size grows to 1 MiB. The blocks are allocated but marked
                // unwritten, so reading them gives zeros.
                p.fallocate(fd, 0, 0, MiB);
                p.fstat(fd, true);
                p.holes("f");
                p.pread(fd, 4096, 8192);
                // Reserves the second MiB behind the end of the file; the size stays at 1 MiB.
                p.fallocate(fd, FALLOC_FL_KEEP_SIZE, MiB, MiB);
                p.fstat(fd, true);
                // Runs over the first MiB, the reserved second and a third that has no blocks yet,
                // so unwritten and missing blocks are filled by the same write.
                p.pwrite(fd, bytes(3 * MiB, 5), 0);
                p.fsync(fd);
                p.fstat(fd, true);
                // Offset and length are whole blocks, so the middle MiB is given back completely.
                // The later read from one block before it crosses the new edge.
                p.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, MiB, MiB);
                p.fstat(fd, true);
                p.holes("f");
                p.pread(fd, 8192, MiB - 4096);
                // Bytes 100 to 5099 touch the first two blocks but cover neither fully, so they
                // are zeroed and no block is freed. The read of 6000 bytes shows that the data on
                // both sides survived.
                p.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 5000);
                p.pread(fd, 6000, 0);
                // Punching is only accepted together with FALLOC_FL_KEEP_SIZE; alone it is refused
                // with EOPNOTSUPP and nothing changes.
                p.fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 4096);
                // 4106 bytes cover one whole block and 10 bytes of the next, so both the full and
                // the partial case are met.
                p.fallocate(fd, FALLOC_FL_ZERO_RANGE, 2 * MiB, 4096 + 10);
                p.pread(fd, 8192, 2 * MiB);
                // The range runs 90 bytes past the end at 3 MiB. With the flag the size stays at
                // 3145728; the same range without it, below, extends the file to 3145818.
                p.fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 3 * MiB - 10, 100);
                p.fstat(fd, true);
                p.fallocate(fd, FALLOC_FL_ZERO_RANGE, 3 * MiB - 10, 100);
                p.fstat(fd, true);
                // A hole may reach beyond the end of the file: the size stays at 3145818, and its
                // last 90 bytes still read as zeros.
                p.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * MiB, 10 * MiB);
                p.fstat(fd, true);
                // A length of 0 and a negative offset both give EINVAL. The third range starts at
                // the largest size and would pass it, which gives EFBIG.
                p.fallocate(fd, 0, 0, 0);
                p.fallocate(fd, 0, -1, 10);
                p.fallocate(fd, 0, largestFile, 4096);
                // Leaves two blocks reserved far behind the end, so the file owns blocks that its
                // size does not reveal.
                p.fallocate(fd, FALLOC_FL_KEEP_SIZE, 20 * MiB, 8192);
                p.fstat(fd, true);
                p.close(fd);
                const int readOnly = static_cast<int>(p.open("f", O_RDONLY));
                // Allocation needs a descriptor open for writing, so this one gives EBADF.
                p.fallocate(readOnly, 0, 0, 4096);
                p.close(readOnly);
                p.holes("f", true);
                p.content("f");
            },
            [](Probe &p) {
                p.stat("f", true);
                p.holes("f");
                p.content("f");
            }};
}

Row truncating()
{
    return {"truncate down and up", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_RDWR | O_CREAT, 0644));
                p.pwrite(fd, bytes(10000, 6), 0);
                p.ftruncate(fd, 5000);
                p.fstat(fd, true);
                // The cut at 5000 fell inside the second block. After growing again, everything
                // from 5000 on has to read as zeros and not as the old bytes left in that block.
                p.ftruncate(fd, 20000);
                p.fstat(fd, true);
                p.pread(fd, 20000, 0);
                // Crosses the old cut in the middle: 500 bytes of data, then 500 zeros.
                p.pread(fd, 1000, 4500);
                // This cut falls on a block edge, so after the next call only the first block
                // holds data and the rest up to 3 MiB is a hole.
                p.ftruncate(fd, 4096);
                p.ftruncate(fd, 3 * MiB);
                p.holes("f");
                p.close(fd);
                p.truncate("f", 123);
                p.content("f");
                p.mkdir("d");
                // A folder cannot be truncated; the call fails with EISDIR.
                p.truncate("d", 0);
                const int readOnly = static_cast<int>(p.open("f", O_RDONLY));
                // ftruncate needs a descriptor open for writing, and Linux answers EINVAL here, so
                // the file keeps its 123 bytes.
                p.ftruncate(readOnly, 0);
                p.close(readOnly);
                p.stat("f", true);
            },
            [](Probe &p) {
                p.stat("f", true);
                p.content("f");
            }};
}

Row openTruncating()
{
    return {"O_TRUNC and O_APPEND", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_WRONLY | O_CREAT, 0644));
                p.pwrite(fd, bytes(9000, 7), 0);
                p.close(fd);
                const int again = static_cast<int>(p.open("f", O_WRONLY | O_TRUNC));
                p.fstat(again, true);
                p.pwrite(again, "short", 0);
                p.close(again);
                p.content("f");
                // POSIX leaves this combination undefined. Linux does truncate, so f is empty
                // afterwards although the descriptor can only read.
                const int readTrunc = static_cast<int>(p.open("f", O_RDONLY | O_TRUNC));
                p.fstat(readTrunc);
                p.close(readTrunc);
                p.content("f");
                const int created = static_cast<int>(p.open("g", O_WRONLY | O_CREAT | O_TRUNC, 0600));
                p.pwrite(created, "new", 0);
                p.close(created);
                const int appending = static_cast<int>(p.open("g", O_WRONLY | O_APPEND));
                // On Linux O_APPEND makes pwrite ignore its offset, so "+1" lands behind "new" and
                // not on top of it. With the plain write that follows, the file reads "new+1+2".
                p.pwrite(appending, "+1", 0);
                if (appending >= 0)
                    p.record("write +2", outcome(::write(appending, "+2", 2)));
                p.close(appending);
                p.content("g");
            },
            [](Probe &p) {
                p.content("f");
                p.content("g");
            }};
}

Row unaligned()
{
    return {"writes across block edges", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_RDWR | O_CREAT, 0644));
                p.pwrite(fd, bytes(3 * 4096, 8), 0);
                // Bytes 4090 to 4109: six in the first block and fourteen in the second.
                p.pwrite(fd, bytes(20, 9), 4090);
                // Runs from the last byte of the first block to the end of the third, 4095 to
                // 12287, and overwrites all but five bytes of the write before.
                p.pwrite(fd, bytes(8193, 10), 4095);
                // Puts one byte at the very end of the fifth block, which makes the size 20480 and
                // leaves the fourth block a hole.
                p.pwrite(fd, bytes(1, 11), 5 * 4096 - 1);
                // These 40 bytes show all three overlapping writes: 10 from the first, 5 from the
                // second and 25 from the third.
                p.pread(fd, 40, 4080);
                p.fdatasync(fd);
                p.close(fd);
                p.content("f");
                p.stat("f", true);
            },
            [](Probe &p) { p.content("f"); }};
}

Row mapped()
{
    return {"shared writable mmap", {},
            [](Probe &p) {
                const int fd = static_cast<int>(p.open("f", O_RDWR | O_CREAT, 0644));
                p.pwrite(fd, bytes(3 * 4096, 12), 0);
                // Adds two blocks without data, so the mapping below spans a hole yet stays inside
                // the file, where stores do not raise SIGBUS.
                p.ftruncate(fd, 5 * 4096);
                p.fsync(fd);
                void *map = ::mmap(nullptr, 5 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                p.note(std::string("mmap shared -> ") + (map == MAP_FAILED ? Probe::errnoName(errno) : "0"));
                if (map != MAP_FAILED) {
                    const std::string data = bytes(6000, 13);
                    std::memcpy(static_cast<char *>(map) + 1000, data.data(), data.size());
                    // The first store into the fifth block, which has no storage yet: it has to be
                    // allocated because of a page fault and not a write call.
                    std::memcpy(static_cast<char *>(map) + 4 * 4096, "in the hole", 11);
                    // Read before msync on purpose: the shared mapping and the descriptor have to
                    // show the same contents without any flush.
                    p.pread(fd, 8000, 0);
                    p.record("msync", outcome(::msync(map, 5 * 4096, MS_SYNC)));
                    p.record("munmap", outcome(::munmap(map, 5 * 4096)));
                }
                // A private mapping copies the page on the first store, so "private" must not
                // appear when the contents are read below.
                void *privateMap = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
                if (privateMap != MAP_FAILED) {
                    std::memcpy(privateMap, "private", 7);
                    ::munmap(privateMap, 4096);
                }
                p.close(fd);
                p.fstat(fd);
                p.content("f");
                p.holes("f");
                p.stat("f");
            },
            [](Probe &p) {
                p.content("f");
                p.holes("f");
            }};
}

// Writes until the volume refuses, then checks that whatever was reported
// saved reads back, that everything can still be deleted, and that the room
// comes back. How much fits differs between any two volumes; what is
// compared is how each part ended.
Row full()
{
    return {"a volume written full", {},
            [](Probe &p) {
                p.statfs();
                // Taken before anything is written, since it serves both as the bound of the
                // filling loop and as the mark the freed room is compared with at the end.
                const unsigned long long before = p.freeBlocks();
                const std::size_t chunk = MiB;
                const std::string data = bytes(chunk, 14);
                const int fd = ::openat(p.dir(), "big", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                // Writes may be taken into the page cache beyond the free
                // room and refused only when flushed: never more than twice
                // the volume.
                off_t written = 0;
                int error = 0;
                // The free room is counted in blocks of 4096 bytes. With 1000 blocks free, the
                // loop stops at the latest once 8192000 bytes have been taken.
                while (error == 0 && static_cast<unsigned long long>(written) < 2 * before * 4096) {
                    const ssize_t n = ::pwrite(fd, data.data(), chunk, written);
                    if (n < 0)
                        error = errno;
                    else
                        written += n;
                }
                const int synced = ::fsync(fd) == 0 ? 0 : errno;
                // A refusal by pwrite is reported first; the result of the flush counts only when
                // every write was taken.
                p.note("filling ends with " + Probe::errnoName(error ? error : synced));
                struct stat st {};
                ::fstat(fd, &st);
                // Every block holds what was written there, or zeros where a
                // write taken into the cache was refused at its flush: never
                // anything else.
                bool intact = true;
                std::string back(chunk, '\0');
                const std::string zeros(4096, '\0');
                for (off_t at = 0; at < st.st_size && intact; at += static_cast<off_t>(chunk)) {
                    const ssize_t n = ::pread(fd, back.data(), chunk, at);
                    // A failed read makes the result no and ends both loops.
                    intact = n >= 0;
                    for (ssize_t block = 0; intact && block < n; block += 4096) {
                        // The last piece may be shorter than a block: with n = 5000 the second
                        // pass compares only 904 bytes.
                        const std::size_t length = std::min<std::size_t>(4096, static_cast<std::size_t>(n - block));
                        intact = std::memcmp(back.data() + block, data.data() + block, length) == 0 ||
                                 std::memcmp(back.data() + block, zeros.data(), length) == 0;
                    }
                }
                p.note(std::string("every block of the full file holds what was written there, or zeros: ") +
                       (intact ? "yes" : "no"));
                ::close(fd);
                // Small files until one is refused, each flushed.
                int made = 0, refusal = 0;
                // A file refused while being written or flushed is still counted, as the increment
                // runs before the condition is tested. A refused open leaves through break and is
                // not counted.
                for (; made < 100000 && refusal == 0; ++made) {
                    const std::string name = "small" + std::to_string(made);
                    const int small = ::openat(p.dir(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (small < 0) {
                        refusal = errno;
                        break;
                    }
                    if (::pwrite(small, data.data(), 8192, 0) != 8192 || ::fsync(small) != 0)
                        refusal = errno;
                    // close can report an error too, but it must not replace the one already
                    // noted.
                    if (::close(small) != 0 && refusal == 0)
                        refusal = errno;
                }
                p.note("small files end with " + Probe::errnoName(refusal));
                p.statfs();
                p.mkdir("folder when full");
                const int oneMore = ::openat(p.dir(), "one more", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                const int moreError = oneMore < 0 || ::pwrite(oneMore, data.data(), chunk, 0) != static_cast<ssize_t>(chunk) ||
                                              ::fsync(oneMore) != 0
                                          ? errno
                                          : 0;
                p.note("a megabyte more ends with " + Probe::errnoName(moreError));
                if (oneMore >= 0)
                    ::close(oneMore);
                // All still readable: the files made before the refusal.
                bool readable = true;
                // Leaves out the last file counted, as it may be the refused one: if small7 failed
                // at its flush, made is 8 and the check ends with small6.
                for (int i = 0; i + 1 < made && readable; ++i) {
                    std::string small(8192, '\0');
                    const int in = ::openat(p.dir(), ("small" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
                    readable = in >= 0 && ::pread(in, small.data(), 8192, 0) == 8192 &&
                               std::memcmp(small.data(), data.data(), 8192) == 0;
                    if (in >= 0)
                        ::close(in);
                }
                p.note(std::string("every small file saved reads back: ") + (readable ? "yes" : "no"));
                p.unlink("big");
                p.unlink("one more");
                ::unlinkat(p.dir(), "folder when full", AT_REMOVEDIR);
                bool deleted = true;
                // Goes one past the count to include the name whose open was refused. ENOENT
                // counts as deleted, and unlinkat stands before the && so that one failure does
                // not keep the remaining files from being removed.
                for (int i = 0; i <= made; ++i)
                    deleted = (::unlinkat(p.dir(), ("small" + std::to_string(i)).c_str(), 0) == 0 || errno == ENOENT) &&
                              deleted;
                p.note(std::string("every file deleted: ") + (deleted ? "yes" : "no"));
                ::syncfs(p.dir());
                p.list();
                // Counted after the syncfs above, because ext4 returns the blocks of deleted files
                // only once its journal commits.
                const unsigned long long after = p.freeBlocks();
                // More free blocks than before is fine as well. The unsigned subtraction is
                // reached only when before is the larger number, so it cannot wrap.
                p.note(std::string("the room came back: ") + (after >= before ? "yes" : "no, " + std::to_string(before - after) + " blocks short"));
                // Shows that the returned room can be used again, and leaves one file with known
                // contents for the second callback.
                const int fresh = static_cast<int>(p.open("fresh", O_WRONLY | O_CREAT, 0644));
                p.pwrite(fresh, bytes(MiB, 15), 0);
                p.fsync(fresh);
                p.close(fresh);
            },
            [](Probe &p) {
                p.list();
                p.content("fresh");
            }};
}

} // namespace

std::vector<Group> dataGroups()
{
    return {{"sparse", false, {sparse(), largestOffsets(), beforeFirstBlock()}},
            {"fallocate", false, {allocating()}},
            {"truncate", false, {truncating(), openTruncating(), unaligned()}},
            {"mmap", false, {mapped()}},
            {"full", false, {full()}}};
}
