/*
 * Derives the user's home, downloads, state and cache folders from given environment values:
 * absolute XDG values are taken as they are, and otherwise paths under home are used.
 */
#include "platform/UserDirectories.h"

#include "platform/HomeDirectory.h"

#include <cstdlib>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr const char* kApplicationFolder = "updater";
} // namespace

UserDirectories UserDirectories::From(const char* homeVariable, const char* stateHomeVariable,
                                      const char* cacheHomeVariable)
{
    UserDirectories directories;
    // HomeDirectory may give an empty path; then Downloads stays empty, and state and cache come
    // only from absolute XDG values.
    directories.mHome = HomeDirectory(homeVariable);
    if (!directories.mHome.empty())
        directories.mDownloads = directories.mHome / "Downloads";

    // Only values starting with '/' count: "/var/s" gives /var/s/updater, while "rel" with home
    // /home/a gives /home/a/.local/state/updater.
    if (stateHomeVariable != nullptr && stateHomeVariable[0] == '/')
        directories.mState = boost::filesystem::path(stateHomeVariable) / kApplicationFolder;
    else if (!directories.mHome.empty())
        directories.mState = directories.mHome / ".local" / "state" / kApplicationFolder;

    if (cacheHomeVariable != nullptr && cacheHomeVariable[0] == '/')
        directories.mCache = boost::filesystem::path(cacheHomeVariable) / kApplicationFolder;
    else if (!directories.mHome.empty())
        directories.mCache = directories.mHome / ".cache" / kApplicationFolder;
    return directories;
}

UserDirectories UserDirectories::FromEnvironment()
{
    // getenv returns null for an unset variable, which From treats as unset.
    return From(std::getenv("HOME"), std::getenv("XDG_STATE_HOME"), std::getenv("XDG_CACHE_HOME"));
}

} // namespace Platform
} // namespace Korvane
