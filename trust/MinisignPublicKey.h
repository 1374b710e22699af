#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Korvane
{
namespace Trust
{

// A maker's Ed25519 public key in minisign's format: base64 of the algorithm
// "Ed", an 8-byte key id and the 32-byte key.
struct MinisignPublicKey
{
    using KeyId = std::array<uint8_t, 8>;

    KeyId mKeyId{};
    std::array<uint8_t, 32> mKey{};

    // The key id as minisign prints it: the bytes read as a little-endian
    // number, in upper-case hex without leading zeros (up to 16 digits).
    std::string KeyIdText() const { return KeyIdText(mKeyId); }
    static std::string KeyIdText(const KeyId& keyId);

    // From the base64 line alone. nullopt, with `error` saying why, for
    // anything else than exactly one well-formed key.
    static std::optional<MinisignPublicKey> FromBase64(const std::string& line, std::string& error);
    // From the text of a .pub file: an optional "untrusted comment:" line,
    // then the base64 line. Bounded: a text over 4 KiB is refused.
    static std::optional<MinisignPublicKey> FromFileText(const std::string& text,
                                                         std::string& error);
};

} // namespace Trust
} // namespace Korvane
