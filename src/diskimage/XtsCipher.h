#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_st EVP_CIPHER;

// AES-256-XTS over 512-byte sectors with the plain64 tweak: the sector's
// number from the start of the payload, little-endian, zero-padded to 16
// bytes, as dm-crypt and qemu's luks driver use for LUKS1 aes-xts-plain64.
class XtsCipher {
public:
    static constexpr std::size_t sectorSize = 512;
    static constexpr std::size_t keySize = 64;

    // key: 64 bytes, kept by reference; it must outlive the cipher.
    explicit XtsCipher(const unsigned char *key);
    ~XtsCipher();
    XtsCipher(const XtsCipher &) = delete;
    XtsCipher &operator=(const XtsCipher &) = delete;

    // In place, over whole sectors; false on an OpenSSL failure.
    bool encrypt(unsigned char *data, std::size_t sectors, std::uint64_t firstSector) const;
    bool decrypt(unsigned char *data, std::size_t sectors, std::uint64_t firstSector) const;

private:
    bool apply(unsigned char *data, std::size_t sectors, std::uint64_t firstSector, int encrypt) const;

    const unsigned char *m_key;
    EVP_CIPHER *m_cipher;
};
