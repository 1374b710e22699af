/*
 * Fits a bare Debian package file into the attach, find, install and detach sequence of installer
 * images. Attach only checks that the file is a regular file and sets a flag, and FindPackage
 * returns the file itself while that flag is set. Install checks the path it is given and hands it
 * to InstallWithDpkg. Detach clears the flag.
 */
#include "platform/linux/DebianPackageInstaller.h"

#include "platform/linux/InstallerImageSupport.h"

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Platform
{

DebianPackageInstaller::DebianPackageInstaller(const fs::path& package, const InstallerTools& tools)
    : mPackage(package), mTools(tools)
{
}

InstallerStepResult DebianPackageInstaller::Attach(const fs::path&)
{
    const std::string refusal = ImageRefusal(mPackage);
    if (!refusal.empty())
        return Refused(refusal);
    mAttached = true;
    return Succeeded();
}

FoundPackage DebianPackageInstaller::FindPackage() const
{
    FoundPackage found;
    if (mAttached)
        found.mPath = mPackage;
    else
        found.mReason = "the package is not attached";
    return found;
}

InstallerStepResult DebianPackageInstaller::Install(const fs::path& package)
{
    // The path is checked again because Install may be called with a path other than mPackage.
    const std::string refusal = ImageRefusal(package);
    if (!refusal.empty())
        return Refused(refusal);
    return InstallWithDpkg(mTools, package);
}

InstallerStepResult DebianPackageInstaller::Detach()
{
    mAttached = false;
    return Succeeded();
}

InstallerStepResult DebianPackageInstaller::OpenForUser(const fs::path& file)
{
    return OpenWithDesktop(mTools, file);
}

} // namespace Platform
} // namespace Korvane
