#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Korvane
{
namespace Delta
{

// What applying a patch must produce: the new payload's size and SHA-256 as
// the signed answer states them. The size bounds every byte an applier
// writes and every byte it allocates.
struct PayloadTarget
{
    std::uint64_t mSize = 0;
    // 64 lower-case hex digits; empty only where nobody vouches for the
    // result (the maker's own tools, fuzzing), and then nothing is checked.
    std::string mSha256;
};

// No payload is larger: a size above it is refused before anything is
// allocated (the largest desktop packages decompress to well under 2 GiB).
constexpr std::uint64_t kMaxPayloadSize = 4ull * 1024 * 1024 * 1024;

// 64 lower-case hex digits, as SHA-256 hashes are written here.
bool IsSha256Hex(std::string_view text);

// Empty when `payload` is what `target` describes, else the reason.
std::string CheckPayload(const std::string& payload, const PayloadTarget& target);

} // namespace Delta
} // namespace Korvane
