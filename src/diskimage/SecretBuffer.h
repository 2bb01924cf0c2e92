#pragma once

#include <cstddef>
#include <string_view>

// Holds key material and passphrases in memory that is locked (never swapped
// out), left out of core dumps and wiped before it is released.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t capacity);
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    unsigned char *data() { return m_data; }
    const unsigned char *data() const { return m_data; }
    char *chars() { return reinterpret_cast<char *>(m_data); }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    void resize(std::size_t size);
    void wipe();
    std::string_view view() const { return {reinterpret_cast<const char *>(m_data), m_size}; }

private:
    unsigned char *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_mapped = 0;
};

// Reads one line from fd (the trailing line feed is not part of it). Throws
// ToolFailure when there is no line or it is longer than the buffer holds.
void readPassphraseLine(int fd, SecretBuffer &into);
// The same for a line that may be empty or missing: false at the end of the
// input, with into empty.
bool readSecretLine(int fd, SecretBuffer &into);
