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
    const std::string refusal = ImageRefusal(package);
    if (!refusal.empty())
        return Refused(refusal);
    CaptureOptions options;
    options.mTimeLimit = mTools.mInstallTimeLimit;
    options.mCleanEnvironment = true;
    return ResultOfRun(RunProcessCapturingOutput(DpkgInstallCommand(mTools, package), options),
                       "dpkg --install", mTools.mInstallTimeLimit);
}

InstallerStepResult DebianPackageInstaller::Detach()
{
    mAttached = false;
    return Succeeded();
}

InstallerStepResult DebianPackageInstaller::OpenForUser(const fs::path& file)
{
    CaptureOptions options;
    options.mTimeLimit = mTools.mOpenTimeLimit;
    options.mCleanEnvironment = false;
    return ResultOfRun(RunProcessCapturingOutput({mTools.mXdgOpen, file.string()}, options),
                       "xdg-open", mTools.mOpenTimeLimit);
}

} // namespace Platform
} // namespace Korvane
