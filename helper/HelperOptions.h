#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Korvane
{
namespace Helper
{

// The helper's command line:
//   UpdaterHelper [--user UID] [--idle-exit SECONDS] [--detach]
//   UpdaterHelper --system [--platform-root DIR] [--dpkg-root DIR]
// Per-user mode (the default) serves the user who started it (or UID) on
// that user's own socket ($XDG_RUNTIME_DIR) and runs the package installer
// with that user's rights. --detach starts it in a
// session of its own and returns once it serves (or once another helper
// does); --idle-exit ends it after that long without a connection.
// System mode runs as root and installs signed releases for any user; its
// platform root comes from --platform-root alone. --dpkg-root has dpkg keep
// its database and put the packages' files in a tree of its own (dpkg
// --root) instead of the machine's: for tests and demonstrations.
struct HelperOptions
{
    bool mSystem = false;
    std::string mPlatformRoot;
    // Empty: the machine's own dpkg database.
    std::string mDpkgRoot;
    uid_t mUser = 0;
    bool mUserGiven = false;
    unsigned mIdleExitSeconds = 0;
    bool mDetach = false;
};

// nullopt for anything it does not understand, and for options of one mode
// given with the other.
std::optional<HelperOptions> ParseHelperOptions(int argc, const char* const* argv);

} // namespace Helper
} // namespace Korvane
