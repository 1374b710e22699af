#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace Korvane
{
namespace Trust
{

// Seconds since the epoch of an RFC 3339 date-time ("2027-01-31T00:00:00Z",
// also with fractional seconds and a "+hh:mm"/"-hh:mm" offset); nullopt for
// anything else, including out-of-range fields. Never throws.
std::optional<std::time_t> ParseRfc3339(const std::string& text);

} // namespace Trust
} // namespace Korvane
