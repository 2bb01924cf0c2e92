/*
 * Serves libext2fs's block and byte requests from the encrypted payload, through a table of
 * callbacks that find their ImageChannel in the channel's private_data. Single-block requests go
 * through a least-recently-used cache that writes straight through, while larger and direct
 * requests go to the payload and are then reconciled with the cache by overlay for reads and
 * refresh for writes. An entry turns dirty only when its write to the payload failed, and
 * eviction, flush or a change of block size tries it again. m_mutex guards the entries, their
 * order, the dirty count and the block size.
 */
#include "ImageChannel.h"

#include "BlockExport.h"
#include "Ext2fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

// libext2fs opens the channel by name through a manager without a context:
// the one channel of this process is found here.
ImageChannel *current = nullptr;

// Works only for channels that open made, since that is where private_data is set to the
// ImageChannel.
ImageChannel *of(io_channel channel)
{
    return static_cast<ImageChannel *>(channel->private_data);
}

// An errno passes through with its value unchanged, as libext2fs's error codes leave the small
// numbers to errno.
errcode_t toErrcode(int error)
{
    return error == 0 ? 0 : static_cast<errcode_t>(error);
}

// Value-initialized first, so callbacks not set here stay null. The lambdas capture nothing and so
// convert to the plain function pointers the table holds.
struct_io_manager managerTable = [] {
    struct_io_manager m{};
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "LatchKeep image";
    m.open = [](const char *, int, io_channel *channel) -> errcode_t {
        return current ? current->open(channel) : EXT2_ET_BAD_DEVICE_NAME;
    };
    m.close = [](io_channel channel) { return of(channel)->close(channel); };
    m.set_blksize = [](io_channel channel, int size) { return of(channel)->setBlockSize(channel, size); };
    m.read_blk = [](io_channel channel, unsigned long block, int count, void *data) {
        return of(channel)->readBlocks(channel, block, count, data);
    };
    m.write_blk = [](io_channel channel, unsigned long block, int count, const void *data) {
        return of(channel)->writeBlocks(channel, block, count, data);
    };
    m.flush = [](io_channel channel) { return toErrcode(of(channel)->flush()); };
    m.write_byte = [](io_channel channel, unsigned long offset, int count, const void *data) {
        return of(channel)->writeBytes(offset, count, data);
    };
    m.set_option = [](io_channel, const char *, const char *) -> errcode_t { return EXT2_ET_INVALID_ARGUMENT; };
    m.read_blk64 = [](io_channel channel, unsigned long long block, int count, void *data) {
        return of(channel)->readBlocks(channel, block, count, data);
    };
    m.write_blk64 = [](io_channel channel, unsigned long long block, int count, const void *data) {
        return of(channel)->writeBlocks(channel, block, count, data);
    };
    return m;
}();

} // namespace

ImageChannel::ImageChannel(BlockExport &payload, std::size_t cacheBytes) : m_payload(payload), m_cacheBytes(cacheBytes)
{
    current = this;
}

ImageChannel::~ImageChannel()
{
    // Frees the entries without writing them: whatever is still dirty has to go out through flush
    // or close before this.
    for (auto &[block, entry] : m_entries)
        delete entry;
    // A channel constructed later may have taken the slot, and it keeps it.
    if (current == this)
        current = nullptr;
}

io_manager ImageChannel::manager()
{
    return &managerTable;
}

int ImageChannel::writeError() const
{
    return m_payload.writeError();
}

std::uint64_t ImageChannel::payloadSize() const
{
    return m_payload.size();
}

errcode_t ImageChannel::open(io_channel *channel)
{
    // Allocated with calloc and strdup because close gives both back with free.
    io_channel io = static_cast<io_channel>(calloc(1, sizeof(struct_io_channel)));
    if (!io)
        return EXT2_ET_NO_MEMORY;
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = &managerTable;
    io->name = strdup("image");
    // Matches m_blockSize below; from here on setBlockSize changes the two together.
    io->block_size = 1024;
    io->refcount = 1;
    io->private_data = this;
    m_blockSize = 1024;
    *channel = io;
    return 0;
}

errcode_t ImageChannel::close(io_channel channel)
{
    // Other holders of the channel remain, so neither the flush nor the freeing happens yet.
    if (--channel->refcount > 0)
        return 0;
    // The channel is freed even when the flush fails, so the error is kept to be returned
    // afterwards.
    const int error = flush();
    free(channel->name);
    free(channel);
    return toErrcode(error);
}

errcode_t ImageChannel::setBlockSize(io_channel channel, int blockSize)
{
    if (blockSize <= 0 || blockSize % 512 != 0)
        return EXT2_ET_INVALID_ARGUMENT;
    std::lock_guard guard(m_mutex);
    if (static_cast<std::size_t>(blockSize) != m_blockSize) {
        // Cached blocks are numbered in the old size: write them out and
        // start again.
        std::vector<Entry *> all;
        for (auto &[block, entry] : m_entries)
            all.push_back(entry);
        // Calls writeOut and not flush, which would lock m_mutex a second time. On an error the
        // old size and all entries stay, so the cached block numbers still mean what they did.
        if (const int error = writeOut(all))
            return toErrcode(error);
        for (Entry *entry : all)
            forget(entry);
        m_blockSize = static_cast<std::size_t>(blockSize);
    }
    channel->block_size = blockSize;
    return 0;
}

errcode_t ImageChannel::readBlocks(io_channel, unsigned long long block, int count, void *data)
{
    std::lock_guard guard(m_mutex);
    // A negative count is a length in bytes, a positive one a number of blocks: with 4096-byte
    // blocks, 3 means 12288 bytes and -1024 means 1024 bytes.
    const std::size_t length = count < 0 ? static_cast<std::size_t>(-count) : static_cast<std::size_t>(count) * m_blockSize;
    const std::uint64_t offset = block * m_blockSize;
    if (offset + length > m_payload.size())
        return EXT2_ET_SHORT_READ;
    auto *out = static_cast<unsigned char *>(data);
    if (count == 1) {
        const auto found = m_entries.find(block);
        if (found != m_entries.end()) {
            // splice moves the list node without invalidating the iterator stored in the entry.
            m_lru.splice(m_lru.begin(), m_lru, found->second->lru);
            std::memcpy(out, found->second->data.data(), m_blockSize);
            return 0;
        }
        if (const int error = m_payload.read(offset, length, out))
            return toErrcode(error);
        evictIfFull();
        auto *entry = new Entry{block, std::vector<unsigned char>(out, out + m_blockSize), false, {}};
        m_lru.push_front(entry);
        // The iterator exists only once the entry is in the list. Later moves and forget use it to
        // reach the node without a search.
        entry->lru = m_lru.begin();
        m_entries.emplace(block, entry);
        return 0;
    }
    if (const int error = m_payload.read(offset, length, out))
        return toErrcode(error);
    // Where an earlier write failed, the cache is newer than the payload, so cached bytes replace
    // the ones just read.
    overlay(offset, length, out);
    return 0;
}

errcode_t ImageChannel::writeBlocks(io_channel, unsigned long long block, int count, const void *data)
{
    std::lock_guard guard(m_mutex);
    const std::size_t length = count < 0 ? static_cast<std::size_t>(-count) : static_cast<std::size_t>(count) * m_blockSize;
    const std::uint64_t offset = block * m_blockSize;
    if (offset + length > m_payload.size())
        return EXT2_ET_SHORT_WRITE;
    const auto *in = static_cast<const unsigned char *>(data);
    if (count == 1) {
        auto found = m_entries.find(block);
        Entry *entry;
        if (found != m_entries.end()) {
            entry = found->second;
            m_lru.splice(m_lru.begin(), m_lru, entry->lru);
        } else {
            // Room is made before the new entry exists, so a failed write-out returns with this
            // block neither cached nor written.
            if (const int error = evictIfFull())
                return toErrcode(error);
            entry = new Entry{block, std::vector<unsigned char>(m_blockSize), false, {}};
            m_lru.push_front(entry);
            entry->lru = m_lru.begin();
            m_entries.emplace(block, entry);
        }
        std::memcpy(entry->data.data(), in, m_blockSize);
        // Written through at once: what libext2fs has written reaches the
        // image (the host's page cache) as it did through the block export,
        // so that a killed server loses no metadata it had written and a
        // sync(1) of the host keeps it. The cache serves the reads.
        if (const int error = m_payload.write(offset, m_blockSize, in)) {
            // The entry keeps the new data for a later attempt. A block that fails twice in a row
            // is counted in m_dirty only once.
            if (!entry->dirty) {
                entry->dirty = true;
                ++m_dirty;
            }
            return toErrcode(error);
        }
        // This write also settles an earlier failed one for the same block.
        if (entry->dirty) {
            entry->dirty = false;
            --m_dirty;
        }
        return 0;
    }
    if (const int error = m_payload.write(offset, length, in))
        return toErrcode(error);
    // Comes after the write, so when that fails the cached copies keep what they held.
    refresh(offset, length, in);
    return 0;
}

errcode_t ImageChannel::writeBytes(unsigned long offset, int count, const void *data)
{
    if (count < 0)
        return EXT2_ET_INVALID_ARGUMENT;
    std::lock_guard guard(m_mutex);
    const auto *in = static_cast<const unsigned char *>(data);
    if (offset + static_cast<std::size_t>(count) > m_payload.size())
        return EXT2_ET_SHORT_WRITE;
    // A dirty cached copy would later write the old bytes over these.
    refresh(offset, static_cast<std::size_t>(count), in);
    return toErrcode(m_payload.write(offset, static_cast<std::size_t>(count), in));
}

int ImageChannel::readDirect(std::uint64_t offset, std::size_t length, unsigned char *out)
{
    if (offset + length > m_payload.size())
        return EIO;
    if (const int error = m_payload.read(offset, length, out))
        return error;
    // The lock covers only the overlay, so payload reads from several threads don't wait for each
    // other here.
    std::lock_guard guard(m_mutex);
    overlay(offset, length, out);
    return 0;
}

int ImageChannel::writeDirect(std::uint64_t offset, std::size_t length, const unsigned char *in)
{
    if (offset + length > m_payload.size())
        return ENOSPC;
    {
        // A block that held metadata before it was freed and given to a
        // file must not come back from the cache over the file's data.
        std::lock_guard guard(m_mutex);
        // Done before the payload write, and the lock is released again before that write starts.
        refresh(offset, length, in);
    }
    return m_payload.write(offset, length, in);
}

void ImageChannel::overlay(std::uint64_t offset, std::size_t length, unsigned char *out)
{
    if (m_entries.empty() || length == 0)
        return;
    const std::uint64_t first = offset / m_blockSize;
    // The -1 keeps a range that ends on a block boundary out of the next block. With 1024-byte
    // blocks, offset 1536 and length 1536 touch blocks 1 and 2, not 3.
    const std::uint64_t last = (offset + length - 1) / m_blockSize;
    const auto copy = [&](Entry *entry) {
        // Clips the block to the requested range. In that example block 1 gives its bytes 512 to
        // 1023 to the start of out, and block 2 gives all 1024 bytes to out + 512.
        const std::uint64_t start = std::max<std::uint64_t>(offset, entry->block * m_blockSize);
        const std::uint64_t end = std::min<std::uint64_t>(offset + length, (entry->block + 1) * m_blockSize);
        std::memcpy(out + (start - offset), entry->data.data() + (start - entry->block * m_blockSize), end - start);
    };
    // Walks whichever is smaller: a request over 1000 blocks with 200 cached entries checks the
    // 200 entries, while a short request looks up its few blocks.
    if (last - first + 1 > m_entries.size()) {
        for (auto &[block, entry] : m_entries)
            if (block >= first && block <= last)
                copy(entry);
    } else {
        for (std::uint64_t b = first; b <= last; ++b) {
            const auto found = m_entries.find(b);
            if (found != m_entries.end())
                copy(found->second);
        }
    }
}

// The counterpart of overlay, with the copy going into the cache. It adds no entries and leaves
// their dirty flags and their place in m_lru alone.
void ImageChannel::refresh(std::uint64_t offset, std::size_t length, const unsigned char *in)
{
    if (m_entries.empty() || length == 0)
        return;
    const std::uint64_t first = offset / m_blockSize;
    const std::uint64_t last = (offset + length - 1) / m_blockSize;
    const auto update = [&](Entry *entry) {
        const std::uint64_t start = std::max<std::uint64_t>(offset, entry->block * m_blockSize);
        const std::uint64_t end = std::min<std::uint64_t>(offset + length, (entry->block + 1) * m_blockSize);
        std::memcpy(entry->data.data() + (start - entry->block * m_blockSize), in + (start - offset), end - start);
    };
    if (last - first + 1 > m_entries.size()) {
        for (auto &[block, entry] : m_entries)
            if (block >= first && block <= last)
                update(entry);
    } else {
        for (std::uint64_t b = first; b <= last; ++b) {
            const auto found = m_entries.find(b);
            if (found != m_entries.end())
                update(found->second);
        }
    }
}

// Takes the list by value because it filters and sorts it; callers such as evictIfFull still need
// their own list whole. On an error the runs already written are clean, and the failed run and
// those after it stay dirty.
int ImageChannel::writeOut(std::vector<Entry *> entries)
{
    std::erase_if(entries, [](const Entry *e) { return !e->dirty; });
    std::sort(entries.begin(), entries.end(), [](const Entry *a, const Entry *b) { return a->block < b->block; });
    // Neighbouring blocks go out as one encrypted write.
    std::vector<unsigned char> run;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i + 1;
        // Extends the run while block numbers follow each other, up to 256 blocks. Dirty blocks 5,
        // 6, 7 and 9 become one write of three blocks at 5 * m_blockSize and one of a single
        // block.
        while (j < entries.size() && entries[j]->block == entries[j - 1]->block + 1 && j - i < 256)
            ++j;
        run.resize((j - i) * m_blockSize);
        for (std::size_t k = i; k < j; ++k)
            std::memcpy(run.data() + (k - i) * m_blockSize, entries[k]->data.data(), m_blockSize);
        if (const int error = m_payload.write(entries[i]->block * m_blockSize, run.size(), run.data()))
            return error;
        for (std::size_t k = i; k < j; ++k) {
            entries[k]->dirty = false;
            --m_dirty;
        }
        i = j;
    }
    return 0;
}

int ImageChannel::evictIfFull()
{
    // Counts the entry about to be added. With 1024-byte blocks and 8192 cache bytes, seven
    // entries leave room for one more, and eight make one go.
    if ((m_entries.size() + 1) * m_blockSize <= m_cacheBytes)
        return 0;
    // The oldest eighth goes at once, dirty ones written out together.
    std::vector<Entry *> victims;
    auto it = m_lru.end();
    const std::size_t count = std::max<std::size_t>(1, m_entries.size() / 8);
    while (victims.size() < count && it != m_lru.begin())
        victims.push_back(*--it);
    // Victims are forgotten only after this succeeds, so a failed write-out loses no cached data.
    if (const int error = writeOut(victims))
        return error;
    for (Entry *entry : victims)
        forget(entry);
    return 0;
}

void ImageChannel::forget(Entry *entry)
{
    if (entry->dirty)
        --m_dirty;
    // Both erases read the entry, so it is deleted last.
    m_lru.erase(entry->lru);
    m_entries.erase(entry->block);
    delete entry;
}

int ImageChannel::flush()
{
    std::lock_guard guard(m_mutex);
    // The usual case, since blocks are written through as they come.
    if (m_dirty == 0)
        return 0;
    std::vector<Entry *> all;
    all.reserve(m_entries.size());
    for (auto &[block, entry] : m_entries)
        all.push_back(entry);
    return writeOut(all);
}

int ImageChannel::sync()
{
    // Cached blocks have to reach the image first, or the sync below would not cover them.
    if (const int error = flush())
        return error;
    return m_payload.sync();
}

void ImageChannel::punch(std::uint64_t offset, std::uint64_t length)
{
    // fallocate refuses a zero length.
    if (length == 0)
        return;
    // Payload offsets start after the image's header area, so payloadOffset turns them into file
    // offsets. KEEP_SIZE leaves the file's length as it is.
    fallocate(m_payload.imageFd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(m_payload.payloadOffset() + offset), static_cast<off_t>(length));
}
