#pragma once

#include <boost/filesystem/path.hpp>

namespace Korvane
{
namespace Platform
{

// The folders of the user that the updater reads and writes. Built once at
// the program's edge and handed to the engine, so that the engine never reads
// the environment itself. A folder that cannot be known is empty: whoever
// uses it then writes nothing rather than guessing a relative path.
struct UserDirectories
{
    boost::filesystem::path mHome;
    // <home>/Downloads: where installers go.
    boost::filesystem::path mDownloads;
    // <state home>/updater, the state home being XDG_STATE_HOME when it is an
    // absolute path (relative values are ignored, as the XDG base directory
    // rules say), else <home>/.local/state.
    boost::filesystem::path mState;
    // <cache home>/updater, the cache home being XDG_CACHE_HOME when it is an
    // absolute path, else <home>/.cache: where the payload of the package
    // last installed is kept for later patches (see Delta::SeedStore).
    boost::filesystem::path mCache;

    // From the values of HOME, XDG_STATE_HOME and XDG_CACHE_HOME (null:
    // unset); the password database stands in for an unset, empty or
    // relative HOME.
    static UserDirectories From(const char* homeVariable, const char* stateHomeVariable,
                                const char* cacheHomeVariable = nullptr);
    // The same from this process's environment: the one place that reads
    // HOME, XDG_STATE_HOME and XDG_CACHE_HOME.
    static UserDirectories FromEnvironment();
};

} // namespace Platform
} // namespace Korvane
