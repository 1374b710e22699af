/*
 * Packs a dotted version string into one 64-bit number, 16 bits per component with the first
 * component in the top bits, so versions compare as plain integers. PackedVersion splits the text
 * on dots and hands each piece to ParseComponent. Any bad piece makes the whole result 0.
 */
#include "trust/PackedVersion.h"

#include <limits>
#include <string_view>

namespace Korvane
{
namespace Trust
{
namespace
{
constexpr size_t kVersionComponents = 4;
constexpr uint32_t kComponentMax = std::numeric_limits<uint16_t>::max();

// One component: decimal digits after at most one sign, at most 65535; a
// negative value wraps modulo 65536.
bool ParseComponent(std::string_view text, uint16_t& value)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    uint32_t number = 0;
    for (const char digit : text)
    {
        if (digit < '0' || digit > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(digit - '0');
        if (number > kComponentMax)
            return false;
    }
    // The negation happens in unsigned arithmetic: "-1" gives 0u - 1, which the cast to 16 bits
    // turns into 65535.
    value = static_cast<uint16_t>(negative ? (0u - number) : number);
    return true;
}
} // namespace

uint64_t PackedVersion(const std::string& version)
{
    const std::string_view text(version);
    // A lone component such as "3" gives 0, so at least a major and a minor part are needed.
    if (text.find('.') == std::string_view::npos)
        return 0;

    uint64_t packed = 0;
    size_t start = 0;
    // `start <= text.size()` lets a trailing dot produce an empty last piece, which ParseComponent
    // refuses, so "1." gives 0. The index bound stops after four pieces, so any further text is
    // never read.
    for (size_t index = 0; index < kVersionComponents && start <= text.size(); ++index)
    {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string_view::npos ? text.size() : dot;
        uint16_t component = 0;
        if (!ParseComponent(text.substr(start, end - start), component))
            return 0;
        // Component i lands at bit 48 - 16*i. For example, "1.2.3" gives 0x0001000200030000, and a
        // missing build component stays zero.
        packed |= static_cast<uint64_t>(component) << (16 * (kVersionComponents - 1 - index));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return packed;
}

} // namespace Trust
} // namespace Korvane
