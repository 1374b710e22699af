/*
 * Maps each Location to a directory text by using the enum's number as an index into a fixed
 * table, expanding a leading '~' to the home directory reported by Platform::UserDirectories.
 * ReplaceKnownLocation rewrites a path only when it opens with one of four angle-bracket markers,
 * delegating the lookup to GetLocation.
 */
#include "basictools/location.h"

#include "platform/UserDirectories.h"

namespace Korvane
{

namespace
{

// Entry order must match the enum numbers, since GetLocation indexes this table directly.
const char* const kLocationTexts[] = {
    "/Library/",    // LocationData
    "",             // LocationProgramFilesX86
    "",             // LocationProgramFiles64
    "~/Desktop/",   // LocationDesktop
    "~/Downloads/", // LocationDownloads
    "~/",           // LocationUser
    "/",            // LocationRoot
};

// Derived from the table (7 entries), so the range check in GetLocation follows the table's
// length.
constexpr int kLocationCount = static_cast<int>(sizeof(kLocationTexts) / sizeof(kLocationTexts[0]));

struct Marker
{
    const char* text;
    Location location;
};

// Compared in this order.
const Marker kMarkers[] = {
    {"<pf86>", LocationProgramFilesX86},
    {"<pf64>", LocationProgramFiles64},
    {"<data>", LocationData},
    {"<user>", LocationUser},
};

} // namespace

bool GetLocation(Location location, std::string& result)
{
    const int index = static_cast<int>(location);
    if (index < 0 || index >= kLocationCount)
        return false;

    result = kLocationTexts[index];
    if (!result.empty() && result[0] == '~')
    {
        // Example: "~/Desktop/" with home "/home/u" gives "/home/u/Desktop/"; substr(1) keeps the
        // slash after the '~'.
        const std::string home = Platform::UserDirectories::FromEnvironment().mHome.string();
        if (!home.empty())
            result = home + result.substr(1);
    }
    return true;
}

std::string ReplaceKnownLocation(std::string path)
{
    if (path.empty() || path[0] != '<')
        return path;
    // The marker ends at the first '>', so "<user>docs" yields the marker "<user>".
    const size_t end = path.find('>');
    if (end == std::string::npos)
        return path;

    const std::string marker = path.substr(0, end + 1);
    for (const Marker& known : kMarkers)
    {
        if (marker != known.text)
            continue;
        std::string text;
        // An empty location text just drops the marker: "<pf64>/App" becomes "/App".
        if (GetLocation(known.location, text))
            path.replace(0, marker.size(), text);
        return path;
    }
    // An unknown marker such as "<tmp>" leaves the path unchanged.
    return path;
}

} // namespace Korvane
