#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// The mount points of this process's mount namespace, as the kernel lists
// them in /proc/self/mountinfo (escapes such as "\040" decoded).
std::vector<std::string> MountPoints();

// Whether `path` (compared as given: pass a path without links) is a mount
// point now.
bool IsMountPoint(const boost::filesystem::path& path);

// The mount points at or below `directory`.
std::vector<std::string> MountPointsUnder(const boost::filesystem::path& directory);

} // namespace Platform
} // namespace Korvane
