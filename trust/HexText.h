#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane
{
namespace Trust
{

// Bytes as hexadecimal text, two digits per byte in the given order.
std::string LowerHex(const uint8_t* bytes, std::size_t count);
std::string UpperHex(const uint8_t* bytes, std::size_t count);

} // namespace Trust
} // namespace Korvane
