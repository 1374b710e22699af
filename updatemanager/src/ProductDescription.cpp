/*
 * Packs versions through Trust::PackedVersion and tests the running system's version against a
 * product's platform bounds.
 */
#include "ProductDescription.h"

#include "platform/OsVersion.h"
#include "trust/PackedVersion.h"

#include <limits>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// The largest 16-bit component, appended to the maximum so every release under it counts: a
// maximum of "12.4" becomes "12.4.65535", which 12.4.9 stays under.
constexpr uint32_t kComponentMax = std::numeric_limits<uint16_t>::max();
} // namespace

uint64_t ProductDescription::StringVersionToInt(const std::string& version)
{
    return Trust::PackedVersion(version);
}

bool ProductDescription::IsOsSupported() const
{
    return IsOsSupported(Platform::CurrentOsVersion());
}

bool ProductDescription::IsOsSupported(const Platform::OsVersion& system) const
{
    const uint64_t os =
        StringVersionToInt(std::to_string(system.mMajor) + "." + std::to_string(system.mMinor) +
                           "." + std::to_string(system.mPatch));
    // A system version that packs to 0, for example one with a component above 65535, counts as
    // supported.
    if (os == 0)
        return true;

    const bool aboveMinimum =
        mPlatformMinVersion.empty() || os >= StringVersionToInt(mPlatformMinVersion);
    const bool belowMaximum =
        mPlatformMaxVersion.empty() ||
        os <= StringVersionToInt(mPlatformMaxVersion + "." + std::to_string(kComponentMax));
    return aboveMinimum && belowMaximum;
}

} // namespace UpdateManager
} // namespace Korvane
