#include "trust/Base64.h"

#include <openssl/evp.h>

#include <climits>

namespace Korvane
{
namespace Trust
{

namespace
{
std::size_t EncodedLength(std::size_t byteCount)
{
    return (byteCount + 2) / 3 * 4;
}

std::string Encode(const std::vector<uint8_t>& bytes)
{
    std::string text(EncodedLength(bytes.size()) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}
} // namespace

std::optional<std::vector<uint8_t>> DecodeBase64Exact(const std::string& text,
                                                      std::size_t expectedSize)
{
    // The length check comes first so that nothing larger than expected is
    // ever decoded (and the size fits EVP_DecodeBlock's int).
    if (text.size() != EncodedLength(expectedSize) || text.size() > INT_MAX / 2)
        return std::nullopt;
    // EVP_DecodeBlock skips leading and trailing whitespace and counts the
    // padding as decoded zero bytes: 3 bytes per 4 characters, always.
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size())
        return std::nullopt;
    bytes.resize(expectedSize);
    // Re-encoding must give the text back: this refuses whitespace, wrong
    // padding and non-zero unused bits, which the decoder lets through.
    if (Encode(bytes) != text)
        return std::nullopt;
    return bytes;
}

} // namespace Trust
} // namespace Korvane
