/*
 * Gives tests two fixed public keys and the text of a public key file for either. It also gives
 * base64 decoding and encoding through OpenSSL, so tests can take signatures apart and rebuild
 * them.
 */
#include "TestKeys.h"

#include <openssl/evp.h>

namespace Korvane
{
namespace Testing
{

const KnownKey kKnownKeyA{"RWRTgMIE4KowsWYkkQ/PUmhw8qqdy+llBhMRVNQr9x3nHflc6s6j52HI",
                          "B130AAE004C28053"};
const KnownKey kKnownKeyB{"RWSElssEp/q6vu9MkH0SaJfnIYXSY5KMpEkcWqdKFY+ZTbNI0DIGDBOd",
                          "BEBAFAA704CB9684"};

std::string PublicKeyFileText(const KnownKey& key)
{
    return std::string("untrusted comment: minisign public key ") + key.mKeyIdText + "\n" +
           key.mBase64Line + "\n";
}

std::vector<uint8_t> DecodeBase64Loosely(const std::string& text)
{
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (decoded < 0)
        return {};
    std::size_t size = static_cast<std::size_t>(decoded);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' drops one byte.
    // For example, "QQ==" decodes to 3 bytes from the block, and 1 is kept.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    bytes.resize(size);
    return bytes;
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes)
{
    // The buffer holds 4 characters for each started group of 3 bytes, plus the NUL that
    // EVP_EncodeBlock writes. For 2 bytes that is 5, and the resize keeps the 4 characters
    // written.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

} // namespace Testing
} // namespace Korvane
