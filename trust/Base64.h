#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvane
{
namespace Trust
{

// Decodes standard base64 (RFC 4648, "+/" alphabet, "=" padding) that must
// be the canonical encoding of exactly `expectedSize` bytes: no whitespace,
// no missing or extra padding, no stray bits in the last character. A key or
// signature has exactly one spelling, so anything else is refused.
std::optional<std::vector<uint8_t>> DecodeBase64Exact(const std::string& text,
                                                      std::size_t expectedSize);

} // namespace Trust
} // namespace Korvane
