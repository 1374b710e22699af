#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

// Public keys made once with `minisign -G`, with the id minisign printed in
// the key file's comment; for tests that need keys but no signing.
struct KnownKey
{
    const char* mBase64Line;
    const char* mKeyIdText;
};
extern const KnownKey kKnownKeyA;
extern const KnownKey kKnownKeyB;

// The .pub file minisign writes for a key.
std::string PublicKeyFileText(const KnownKey& key);

// Plain base64 through OpenSSL, for tests that take signatures apart and
// put them back together.
std::vector<uint8_t> DecodeBase64Loosely(const std::string& text);
std::string EncodeBase64(const std::vector<uint8_t>& bytes);

} // namespace Testing
} // namespace Korvane
