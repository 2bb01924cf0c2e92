/*
 * Encrypts and decrypts runs of 512-byte sectors in place through OpenSSL. The constructor fetches
 * the algorithm and the destructor releases it; both directions share one loop, told apart by a
 * flag. The tweak is rebuilt from the sector number each time, so a range can be processed without
 * the sectors before it.
 */
#include "XtsCipher.h"

#include "ToolFailure.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

XtsCipher::XtsCipher(const unsigned char *key)
    : m_key(key), m_cipher(EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr))
{
    if (!m_cipher)
        throw ToolFailure(ExitCode::Failure, "OpenSSL offers no AES-256-XTS");
}

XtsCipher::~XtsCipher()
{
    EVP_CIPHER_free(m_cipher);
}

bool XtsCipher::encrypt(unsigned char *data, std::size_t sectors, std::uint64_t firstSector) const
{
    return apply(data, sectors, firstSector, 1);
}

bool XtsCipher::decrypt(unsigned char *data, std::size_t sectors, std::uint64_t firstSector) const
{
    return apply(data, sectors, firstSector, 0);
}

bool XtsCipher::apply(unsigned char *data, std::size_t sectors, std::uint64_t firstSector, int encrypt) const
{
    // A context per call: the key schedule is set up once per request, and
    // each sector only changes the tweak, so threads share nothing mutable.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Sets cipher and key but no IV. The calls in the loop pass null for both, which keeps the key
    // schedule and replaces only the tweak.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), m_cipher, m_key, nullptr, encrypt, nullptr) != 1)
        return false;
    unsigned char iv[16];
    for (std::size_t i = 0; i < sectors; ++i) {
        const std::uint64_t sector = firstSector + i;
        std::memset(iv, 0, sizeof iv);
        // Low byte first: sector 258 (0x102) gives iv[0] = 2, iv[1] = 1 and zeros after.
        for (int b = 0; b < 8; ++b)
            iv[b] = static_cast<unsigned char>(sector >> (8 * b));
        unsigned char *block = data + i * sectorSize;
        int produced = 0;
        // On failure the sectors before this one are already transformed in place.
        if (EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, iv, encrypt, nullptr) != 1 ||
            EVP_CipherUpdate(ctx.get(), block, &produced, block, static_cast<int>(sectorSize)) != 1 ||
            produced != static_cast<int>(sectorSize))
            return false;
    }
    return true;
}
