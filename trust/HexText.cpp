/*
 * Turns bytes into hexadecimal text through one shared loop; the two public functions differ only
 * in their digit table.
 */
#include "trust/HexText.h"

namespace Korvane
{
namespace Trust
{

namespace
{
std::string Hex(const uint8_t* bytes, std::size_t count, const char* digits)
{
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
    {
        // The high nibble comes first, so 0x3c gives "3c" (or "3C").
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}
} // namespace

std::string LowerHex(const uint8_t* bytes, std::size_t count)
{
    return Hex(bytes, count, "0123456789abcdef");
}

std::string UpperHex(const uint8_t* bytes, std::size_t count)
{
    return Hex(bytes, count, "0123456789ABCDEF");
}

} // namespace Trust
} // namespace Korvane
