#pragma once

// Real parts for the installer image tests: Debian packages built with
// dpkg-deb, images built with scripts/make-image, dpkg databases in temp
// roots, and a guard that leaves nothing mounted.

#include "support/TempDirectory.h"

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

struct DemoPackage
{
    std::string mName = "korvane-demo";
    std::string mVersion = "1.2.3";
    // Path below the installation root (without the leading "/") to contents.
    std::map<std::string, std::string> mFiles;
    // The maintainer script run after unpacking; none when empty.
    std::string mPostinst;
};

// Builds the package with `dpkg-deb --build` under `workDirectory`; returns
// the .deb's path (NAME_VERSION_all.deb), empty on failure.
boost::filesystem::path BuildDeb(const DemoPackage& package,
                                 const boost::filesystem::path& workDirectory);

// scripts/make-image --deb DEB --output IMAGE.
bool MakeImage(const boost::filesystem::path& deb, const boost::filesystem::path& image);

// mksquashfs of `folder` as it is (for images that are no installer).
bool MakeSquashfsOf(const boost::filesystem::path& folder, const boost::filesystem::path& image);

// A tree where `dpkg --root=ROOT` keeps its own database: the database
// folders, and /bin/sh with its libraries, since dpkg runs maintainer scripts
// chrooted into ROOT.
bool PrepareDpkgRoot(const boost::filesystem::path& root);

// The installed version as dpkg-query reads it from the database given by
// `databaseOption` ("--root=DIR" or "--admindir=DIR"); empty when none.
std::string InstalledVersion(const std::string& databaseOption, const std::string& package);

// Why this machine cannot loop-mount a squashfs image (empty when it can):
// not root, or the mount tool fails on a fresh image (no loop devices, no
// squashfs support, mounting forbidden in this container).
std::string MountingUnavailableReason();

// The mount points at or below `directory` now, and their mount options
// ("ro,nosuid,...") when `withOptions`.
std::vector<std::string> MountsUnder(const boost::filesystem::path& directory);
std::string MountOptionsOf(const boost::filesystem::path& mountPoint);

// A temp directory that nothing stays mounted in: whatever a failing test
// left mounted below it is unmounted before the directory is removed.
class MountArea
{
  public:
    MountArea() = default;
    ~MountArea();
    MountArea(const MountArea&) = delete;
    MountArea& operator=(const MountArea&) = delete;

    const boost::filesystem::path& Path() const { return mDirectory.Path(); }
    boost::filesystem::path operator/(const std::string& name) const { return mDirectory / name; }

  private:
    TempDirectory mDirectory;
};

} // namespace Testing
} // namespace Korvane
