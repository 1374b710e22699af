/*
 * Parses up to three dot-separated leading numbers of a release text into an OsVersion, and gives
 * the running system's version through SystemOsVersionSource. Parsing stops at a component that
 * does not start with a digit or is not followed by a dot, leaving the later components 0.
 */
#include "platform/OsVersion.h"

#include <cctype>
#include <cstdint>

namespace Korvane
{
namespace Platform
{
namespace
{
// Reads one run of decimal digits at `text`, saturating rather than wrapping.
uint32_t ReadNumber(const char*& text)
{
    // Clamping after each digit keeps the 64-bit value at most UINT32_MAX*10+9, so it never
    // overflows.
    uint64_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)))
    {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > UINT32_MAX)
            value = UINT32_MAX;
        ++text;
    }
    return static_cast<uint32_t>(value);
}
} // namespace

OsVersion ParseOsVersion(const char* release)
{
    OsVersion version;
    if (release == nullptr)
        return version;
    uint32_t* components[] = {&version.mMajor, &version.mMinor, &version.mPatch};
    const char* cursor = release;
    // "6.1.0-18-amd64" reads 6, 1, 0 and stops at '-'; "6" alone gives 6.0.0.
    for (uint32_t* component : components)
    {
        if (!std::isdigit(static_cast<unsigned char>(*cursor)))
            break;
        *component = ReadNumber(cursor);
        if (*cursor != '.')
            break;
        ++cursor;
    }
    return version;
}

OsVersion CurrentOsVersion()
{
    return SystemOsVersionSource().GetVersion();
}

} // namespace Platform
} // namespace Korvane
