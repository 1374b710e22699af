/*
 * Parses minisign public keys. FromFileText checks the size and line shape of a .pub file's text
 * and hands the last line to FromBase64. FromBase64 decodes exactly 42 bytes, checks the "Ed" tag
 * and splits off the 8-byte key id and the 32-byte key. KeyIdText formats a key id for display.
 */
#include "trust/MinisignPublicKey.h"

#include "trust/Base64.h"
#include "trust/HexText.h"
#include "trust/TextLines.h"

#include <algorithm>

namespace Korvane
{
namespace Trust
{

namespace
{
constexpr std::size_t kPublicKeySize = 2 + 8 + 32;
constexpr std::size_t kMaxFileTextSize = 4096;
const std::string kUntrustedCommentPrefix = "untrusted comment:";
} // namespace

std::string MinisignPublicKey::KeyIdText(const KeyId& keyId)
{
    // The id is stored little-endian, so it is reversed to print the most significant byte first.
    // For example, bytes 01 00 00 00 00 00 00 00 give "0000000000000001", which is trimmed to "1".
    KeyId reversed = keyId;
    std::reverse(reversed.begin(), reversed.end());
    // minisign prints the id as a number ("%" PRIX64): no leading zeros.
    const std::string digits = UpperHex(reversed.data(), reversed.size());
    const size_t first = digits.find_first_not_of('0');
    // An all-zero id keeps one digit, "0", instead of becoming an empty string.
    return first == std::string::npos ? "0" : digits.substr(first);
}

std::optional<MinisignPublicKey> MinisignPublicKey::FromBase64(const std::string& line,
                                                               std::string& error)
{
    const auto bytes = DecodeBase64Exact(line, kPublicKeySize);
    if (!bytes)
    {
        error = "public key is not base64 of 42 bytes";
        return std::nullopt;
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    {
        error = "public key is not an Ed25519 minisign key";
        return std::nullopt;
    }
    MinisignPublicKey key;
    // After the 2-byte tag, the key id sits at offsets 2 to 9 and the key at offsets 10 to 41.
    std::copy_n(bytes->begin() + 2, key.mKeyId.size(), key.mKeyId.begin());
    std::copy_n(bytes->begin() + 2 + key.mKeyId.size(), key.mKey.size(), key.mKey.begin());
    error.clear();
    return key;
}

std::optional<MinisignPublicKey> MinisignPublicKey::FromFileText(const std::string& text,
                                                                 std::string& error)
{
    if (text.size() > kMaxFileTextSize)
    {
        error = "public key file is over 4 KiB";
        return std::nullopt;
    }
    const std::vector<std::string> lines = SplitLines(text);
    if (lines.empty() || lines.size() > 2)
    {
        error = "public key file is not one base64 line after an optional comment";
        return std::nullopt;
    }
    // A single line needs no comment check. With two lines, only the prefix of the first is
    // tested, and the rest of that line is not used.
    if (lines.size() == 2 &&
        lines[0].compare(0, kUntrustedCommentPrefix.size(), kUntrustedCommentPrefix) != 0)
    {
        error = "public key file's first line is not an \"untrusted comment:\"";
        return std::nullopt;
    }
    return FromBase64(lines.back(), error);
}

} // namespace Trust
} // namespace Korvane
