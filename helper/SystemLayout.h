#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace Helper
{

// Where the system helper finds its keys and tools and keeps its state, all
// under the platform root given on its command line (empty: the real system).
struct SystemLayout
{
    std::string mRoot;

    // A platform path: "/usr/sbin/installer" becomes "<root>/usr/sbin/installer".
    std::string Path(const std::string& absolutePath) const { return mRoot + absolutePath; }

    boost::filesystem::path KeyDirectory() const { return Path("/etc/updater/trusted-keys"); }
    // Root's alone (0700): nothing below it is reachable by a user.
    boost::filesystem::path StateRoot() const { return Path("/var/lib/updater"); }
    // The highest installed version per SKU (rollback protection).
    boost::filesystem::path RecordDirectory() const { return StateRoot() / "state"; }
    // The helper's own copies of the installers it was handed.
    boost::filesystem::path StagingDirectory() const { return StateRoot() / "staging"; }
    // Where disk images are attached.
    boost::filesystem::path MountDirectory() const { return StateRoot() / "mounts"; }
    // The outcome of every install request, by request id.
    boost::filesystem::path RequestDirectory() const { return StateRoot() / "requests"; }
    // Held while an install runs, and by the installer it started.
    boost::filesystem::path InstallLock() const { return StateRoot() / "install.lock"; }
    std::string SocketPath() const { return Path("/var/run/com.Korvane.UpdaterHelper"); }
};

// Creates the state root and its directories (0700, owned by root) when
// missing. False, with a reason, when one is a symlink, not a directory or
// not root's.
bool PrepareStateDirectories(const SystemLayout& layout, std::string& error);

} // namespace Helper
} // namespace Korvane
