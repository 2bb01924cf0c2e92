#pragma once

#include "LuksContainer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class XtsCipher;
struct fuse_session;

// Sectors in use by requests in flight. Writers hold their sectors alone, so
// the read-modify-write of a partial sector never interleaves with another
// request on it; readers share, so a read never sees half a sector's
// ciphertext.
class SectorRangeLock {
public:
    void lock(std::uint64_t first, std::uint64_t last, bool exclusive);
    void unlock(std::uint64_t first, std::uint64_t last, bool exclusive);

private:
    struct Range {
        std::uint64_t first, last;
        bool exclusive;
    };
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<Range> m_active;
};

// The decrypted payload of an image, served as the single file "disk" on a
// private FUSE mount: multi-threaded, with the kernel's writeback cache, so
// fuse2fs and mkfs see an ordinary file while every byte on disk stays
// encrypted.
class BlockExport {
public:
    BlockExport(int imageFd, LuksContainer::Layout layout, const XtsCipher &cipher);
    ~BlockExport();
    BlockExport(const BlockExport &) = delete;
    BlockExport &operator=(const BlockExport &) = delete;

    // Mounts on dir (an existing empty directory) and starts serving.
    void mount(const std::string &dir);
    std::string diskPath() const { return diskPathIn(m_dir); }
    // The file "disk" of an export mounted on dir, whoever serves it.
    static std::string diskPathIn(const std::string &dir) { return dir + "/disk"; }
    // Readable once serving has ended, whoever unmounted.
    int endedFd() const { return m_endedFd; }
    bool ended() const { return m_ended.load(); }

    // Flushes the kernel's cache into the image, unmounts, waits for the
    // serving threads and makes the image durable. lazy detaches even while
    // the file is open. Returns false with error set when the unmount was
    // refused (e.g. "Device or resource busy").
    bool unmount(bool lazy, std::string &error);

    // The payload's bytes, decrypted; used by the FUSE handlers and to read
    // the filesystem's superblock without a mount. Return 0 or an errno.
    int read(std::uint64_t offset, std::size_t length, unsigned char *out);
    int write(std::uint64_t offset, std::size_t length, const unsigned char *in);
    int sync();
    // Pushes what the kernel still caches for "disk" (the writeback cache)
    // into the image and onto the host disk; 0 or an errno.
    int flush();

    std::uint64_t size() const { return m_layout.payloadSize; }
    int imageFd() const { return m_imageFd; }
    std::uint64_t payloadOffset() const { return m_layout.payloadOffset; }
    // The first errno a write to the image failed with, or 0. The kernel
    // cannot hand a failed writeback back to fuse2fs reliably, so whoever
    // ends the attachment must report it instead of success.
    int writeError() const { return m_writeError.load(); }

private:
    void serve();

    int m_imageFd;
    LuksContainer::Layout m_layout;
    const XtsCipher &m_cipher;
    SectorRangeLock m_locks;
    std::string m_dir;
    fuse_session *m_session = nullptr;
    std::thread m_thread;
    int m_endedFd = -1;
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_writeError{0};
};
