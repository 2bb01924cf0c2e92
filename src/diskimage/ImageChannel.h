#pragma once

#include "Ext2fs.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

class BlockExport;

// The decrypted payload of an image as libext2fs's I/O channel: every byte
// on disk stays encrypted (AES-XTS with plain64 IVs, as the block export
// and dm-crypt do). Metadata blocks that libext2fs reads and writes one at
// a time are kept in a bounded cache (written through); file data goes past
// it (readDirect, writeDirect) in large requests.
class ImageChannel {
public:
    // payload: the encrypted reads and writes (an export that need not be
    // mounted).
    ImageChannel(BlockExport &payload, std::size_t cacheBytes);
    ~ImageChannel();
    ImageChannel(const ImageChannel &) = delete;
    ImageChannel &operator=(const ImageChannel &) = delete;

    // The manager to hand to ext2fs_open; it opens this channel whatever
    // name it is given. One channel per process.
    io_manager manager();

    // Bytes of the payload; 0 or an errno. Safe from any thread.
    int readDirect(std::uint64_t offset, std::size_t length, unsigned char *out);
    int writeDirect(std::uint64_t offset, std::size_t length, const unsigned char *in);
    // Writes every dirty cached block; 0 or an errno.
    int flush();
    // flush, then the image onto the host disk.
    int sync();
    // Punches the host file's room for the payload range (free blocks
    // after a clean close). Best effort.
    void punch(std::uint64_t offset, std::uint64_t length);
    // The first errno a write to the image failed with, or 0.
    int writeError() const;
    std::uint64_t payloadSize() const;

    // The channel operations, for the manager's callbacks.
    errcode_t open(io_channel *channel);
    errcode_t close(io_channel channel);
    errcode_t setBlockSize(io_channel channel, int blockSize);
    errcode_t readBlocks(io_channel channel, unsigned long long block, int count, void *data);
    errcode_t writeBlocks(io_channel channel, unsigned long long block, int count, const void *data);
    errcode_t writeBytes(unsigned long offset, int count, const void *data);

private:
    struct Entry {
        std::uint64_t block;
        std::vector<unsigned char> data;
        bool dirty = false;
        std::list<Entry *>::iterator lru;
    };
    // Caller holds m_mutex.
    void overlay(std::uint64_t offset, std::size_t length, unsigned char *out);
    void refresh(std::uint64_t offset, std::size_t length, const unsigned char *in);
    int writeOut(std::vector<Entry *> entries);
    int evictIfFull();
    void forget(Entry *entry);

    BlockExport &m_payload;
    std::size_t m_cacheBytes;
    std::mutex m_mutex;
    std::size_t m_blockSize = 1024;
    std::unordered_map<std::uint64_t, Entry *> m_entries;
    std::list<Entry *> m_lru;  // most recent first
    std::size_t m_dirty = 0;
};
