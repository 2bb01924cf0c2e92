/*
 * Keeps secrets in pages mapped for them alone, and reads them from a descriptor a line at a time.
 * The readers write through data() and set the length with resize() afterwards, so size() is
 * meaningful only once a read has returned. throwErrno(), used by the other files too, turns the
 * current errno into a ToolFailure.
 */
#include "SecretBuffer.h"

#include "ToolFailure.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

void throwErrno(const std::string &what, int code)
{
    throw ToolFailure(code, what + ": " + std::strerror(errno));
}

SecretBuffer::SecretBuffer(std::size_t capacity) : m_capacity(capacity)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192.
    m_mapped = (capacity + page - 1) / page * page;
    void *p = mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throwErrno("Couldn't allocate memory for key material");
    m_data = static_cast<unsigned char *>(p);
    // Locking may fail under a tight RLIMIT_MEMLOCK; the data is still wiped,
    // so go on rather than refuse to work.
    (void)mlock(m_data, m_mapped);
    (void)madvise(m_data, m_mapped, MADV_DONTDUMP);
}

SecretBuffer::~SecretBuffer()
{
    // Wipes the whole mapping, not just m_size bytes, because data may have been written before
    // resize() was called. It must come before the unmapping.
    OPENSSL_cleanse(m_data, m_mapped);
    munlock(m_data, m_mapped);
    munmap(m_data, m_mapped);
}

void SecretBuffer::resize(std::size_t size)
{
    if (size > m_capacity)
        throw ToolFailure(ExitCode::Failure, "Internal error: secret buffer too small");
    m_size = size;
}

void SecretBuffer::wipe()
{
    OPENSSL_cleanse(m_data, m_mapped);
    m_size = 0;
}

bool readSecretLine(int fd, SecretBuffer &into)
{
    std::size_t used = 0;
    bool any = false;
    for (;;) {
        char c;
        // One byte at a time, so that nothing after the line feed is consumed and the next call
        // finds the following line intact.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno("Couldn't read the passphrase from standard input", ExitCode::Usage);
        if (n == 0)
            break;
        any = true;
        if (c == '\n')
            break;
        // Checked after the line feed, so a line of exactly capacity() bytes still fits.
        if (used == into.capacity()) {
            into.wipe();
            throw ToolFailure(ExitCode::Usage, "The passphrase on standard input is too long");
        }
        into.data()[used++] = static_cast<unsigned char>(c);
    }
    into.resize(used);
    return any;
}

void readPassphraseLine(int fd, SecretBuffer &into)
{
    readSecretLine(fd, into);
    if (into.size() == 0)
        throw ToolFailure(ExitCode::Usage, "No passphrase on standard input (-stdinpass expects one line)");
}
