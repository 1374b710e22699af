#pragma once

#include "scanner/VersionFinder.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// Finds a product installed as a Debian package: the version dpkg's status
// file gives for the package, when its status is "install ok installed" (a
// package removed but not purged, or half installed, is not found).
class DpkgVersionFinder : public VersionFinder
{
  public:
    // dpkg's status file of a large desktop holds a few megabytes; a larger
    // one is not read (the package counts as not found).
    static constexpr size_t kMaxStatusFileSize = 64u << 20;

    // `statusFile`: dpkg's status file ("/var/lib/dpkg/status" under the
    // platform root).
    DpkgVersionFinder(std::string package, boost::filesystem::path statusFile);
    ~DpkgVersionFinder() override;

    // Found with its version when installed; not found when the package is
    // not installed, the status file is missing, a link, or too large.
    bool Get(std::string& version, bool& found) const override;

    // The version of `package` in the text of a status file, when a
    // paragraph for it says "install ok installed".
    static std::optional<std::string> InstalledVersion(const std::string& statusText,
                                                       const std::string& package);

    const std::string& Package() const { return mPackage; }
    const boost::filesystem::path& StatusFile() const { return mStatusFile; }

  private:
    std::string mPackage;
    boost::filesystem::path mStatusFile;
};

} // namespace UpdateManager
} // namespace Korvane
