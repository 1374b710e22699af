#pragma once

#include <cstdint>
#include <string>

namespace Korvane
{
namespace Trust
{

// Packs "major.minor[.patch[.build]]" into 16 bits per component, major
// highest, so numbers compare like versions. Components after the fourth
// are ignored. 0 for text that is not a usable version (no dot, an empty,
// non-numeric or too large component). Never throws; any thread.
uint64_t PackedVersion(const std::string& version);

} // namespace Trust
} // namespace Korvane
