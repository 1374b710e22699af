/*
 * Drives a disk image through the external tools named in InstallerTools. Attach checks the image
 * and the mount point, runs the attach tool, and records the mount point only once a real folder
 * exists there. FindPackage looks under that folder for the first regular .pkg file, and Install
 * and OpenForUser run further tools. Detach force-unmounts and clears the mount point only once it
 * is gone. A non-empty mMountPoint is the only attached state, and the destructor detaches an
 * image still attached.
 */
#include "platform/linux/DiskImageInstaller.h"

#include "platform/linux/InstallerImageSupport.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Platform
{

DiskImageInstaller::DiskImageInstaller(const fs::path& image, const InstallerTools& tools)
    : mImage(image), mTools(tools)
{
}

DiskImageInstaller::~DiskImageInstaller()
{
    if (IsAttached())
        Detach();
}

// Every tool call passes through here, so each step has the same time-limit handling and the same
// mapping of exit status to reason. OpenForUser is the only caller that keeps the user's
// environment.
InstallerStepResult DiskImageInstaller::RunTool(const std::vector<std::string>& arguments,
                                                const std::string& what,
                                                std::chrono::seconds timeLimit,
                                                bool cleanEnvironment) const
{
    CaptureOptions options;
    options.mTimeLimit = timeLimit;
    options.mCleanEnvironment = cleanEnvironment;
    return ResultOfRun(RunProcessCapturingOutput(arguments, options), what, timeLimit);
}

InstallerStepResult DiskImageInstaller::Attach(const fs::path& mountPoint)
{
    if (IsAttached())
        return Refused("the image is already attached at " + mMountPoint.string());
    std::string refusal = ImageRefusal(mImage);
    if (refusal.empty())
        refusal = MountPointRefusal(mountPoint);
    if (!refusal.empty())
        return Refused(refusal);
    // The tool makes the mount point itself and refuses one that exists.
    InstallerStepResult attached = RunTool(
        {mTools.mDiskImageTool, "attach", mImage.string(), "-mountpoint", mountPoint.string()},
        "hdiutil attach", mTools.mAttachTimeLimit, true);
    // An exit status of 0 is not trusted alone. symlink_status does not follow links, so a link or
    // nothing at the mount point turns the success into a failure, and mMountPoint then stays
    // empty.
    boost::system::error_code error;
    if (attached && fs::symlink_status(mountPoint, error).type() != fs::directory_file)
    {
        attached.mOk = false;
        attached.mReason =
            "hdiutil attach reported success but made no folder at " + mountPoint.string();
    }
    if (attached)
        mMountPoint = mountPoint;
    return attached;
}

FoundPackage DiskImageInstaller::FindPackage() const
{
    if (!IsAttached())
    {
        FoundPackage none;
        none.mReason = "the image is not attached";
        return none;
    }
    return FirstPackageAtTopLevel(mMountPoint, "pkg");
}

InstallerStepResult DiskImageInstaller::Install(const fs::path& package)
{
    const std::string refusal = ImageRefusal(package);
    if (!refusal.empty())
        return Refused(refusal);
    return RunTool(
        {mTools.mPackageInstaller, "-verboseR", "-target", "/", "-pkg", package.string()},
        "installer", mTools.mInstallTimeLimit, true);
}

InstallerStepResult DiskImageInstaller::Detach()
{
    if (!IsAttached())
        return Succeeded();
    InstallerStepResult detached =
        RunTool({mTools.mDiskImageDetachTool, "-f", mMountPoint.string()}, "umount -f",
                mTools.mAttachTimeLimit, true);
    boost::system::error_code error;
    // Any answer other than file_not_found, including a failed check, keeps mMountPoint, so
    // IsAttached stays true.
    if (fs::symlink_status(mMountPoint, error).type() != fs::file_not_found)
    {
        detached.mOk = false;
        if (detached.mReason.empty())
            detached.mReason = mMountPoint.string() + " is still there after umount -f";
        return detached; // still attached: a later Detach tries again
    }
    // Once the mount point is gone, this counts as detached even if the tool itself reported a
    // failure. Only the tool's output is carried into the fresh success.
    mMountPoint.clear();
    return Succeeded(detached.mToolOutput);
}

InstallerStepResult DiskImageInstaller::OpenForUser(const fs::path& file)
{
    return RunTool({mTools.mOpenTool, "-W", file.string()}, "open -W", mTools.mOpenTimeLimit,
                   false);
}

} // namespace Platform
} // namespace Korvane
