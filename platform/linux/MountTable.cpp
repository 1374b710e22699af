/*
 * Lists the mount points of the calling process from /proc/self/mountinfo. It also answers whether
 * a path is one of them and which ones lie at or below a directory. Each query rereads the table,
 * so answers reflect the mounts at call time. Paths are compared as strings after lexical
 * normalization, with no links resolved.
 */
#include "platform/linux/MountTable.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace Korvane
{
namespace Platform
{
namespace
{
// The table is a few hundred lines on a desktop; this bounds a hostile one.
constexpr size_t kMaxMountLines = 100000;

// mountinfo writes space, tab, newline and backslash in a path as "\ooo".
std::string DecodeOctalEscapes(const std::string& field)
{
    std::string decoded;
    for (size_t index = 0; index < field.size(); ++index)
    {
        // An escape needs three octal digits after the backslash; "a\040b" becomes "a b", and a
        // backslash without three such digits is kept as it is.
        const bool escape = field[index] == '\\' && index + 3 < field.size() &&
                            std::all_of(field.begin() + index + 1, field.begin() + index + 4,
                                        [](char digit) { return digit >= '0' && digit <= '7'; });
        if (escape)
        {
            decoded.push_back(static_cast<char>(std::stoi(field.substr(index + 1, 3), nullptr, 8)));
            index += 3;
        }
        else
            decoded.push_back(field[index]);
    }
    return decoded;
}

bool IsAtOrBelow(const std::string& path, const std::string& directory)
{
    // The boundary check stops "/mnt/ab" counting as below "/mnt/a"; a directory of "/" matches
    // every absolute path.
    if (path.compare(0, directory.size(), directory) != 0)
        return false;
    return path.size() == directory.size() || path[directory.size()] == '/' || directory == "/";
}
} // namespace

std::vector<std::string> MountPoints()
{
    std::vector<std::string> mountPoints;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    // The bound counts mount points kept; reading stops once it is reached.
    while (mountPoints.size() < kMaxMountLines && std::getline(table, line))
    {
        // mount id, parent id, major:minor, root, mount point, ...
        std::istringstream fields(line);
        std::string ignored;
        std::string mountPoint;
        // Lines with fewer than five fields are skipped.
        if (fields >> ignored >> ignored >> ignored >> ignored >> mountPoint)
            mountPoints.push_back(DecodeOctalEscapes(mountPoint));
    }
    return mountPoints;
}

bool IsMountPoint(const boost::filesystem::path& path)
{
    const std::vector<std::string> mountPoints = MountPoints();
    // An exact string match, so the path must be spelled as the kernel lists it.
    return std::find(mountPoints.begin(), mountPoints.end(), path.lexically_normal().string()) !=
           mountPoints.end();
}

std::vector<std::string> MountPointsUnder(const boost::filesystem::path& directory)
{
    std::string base = directory.lexically_normal().string();
    // Trailing slashes are removed, but a lone "/" stays, so the prefix test sees the bare
    // directory.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::vector<std::string> below;
    for (const std::string& mountPoint : MountPoints())
        if (IsAtOrBelow(mountPoint, base))
            below.push_back(mountPoint);
    return below;
}

} // namespace Platform
} // namespace Korvane
