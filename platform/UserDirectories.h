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

    // From the values of HOME and XDG_STATE_HOME (null: unset); the password
    // database stands in for an unset, empty or relative HOME.
    static UserDirectories From(const char* homeVariable, const char* stateHomeVariable);
    // The same from this process's environment: the one place that reads
    // HOME and XDG_STATE_HOME.
    static UserDirectories FromEnvironment();
};

} // namespace Platform
} // namespace Korvane
