#include "platform/linux/SquashfsInstaller.h"

#include "platform/linux/InstallerImageSupport.h"
#include "platform/linux/MountTable.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Platform
{
namespace
{
// Read-only, and nothing on the image can act with more rights than a
// plain file: no set-user-id programs, no device nodes, nothing executed
// from it (dpkg only reads the package).
constexpr char kMountOptions[] = "loop,ro,nosuid,nodev,noexec";

// The mount table names the mount point with every link resolved.
fs::path ResolvedPath(const fs::path& path)
{
    boost::system::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}
} // namespace

SquashfsInstaller::SquashfsInstaller(const fs::path& image, const InstallerTools& tools)
    : mImage(image), mTools(tools)
{
}

SquashfsInstaller::~SquashfsInstaller()
{
    if (IsAttached())
        Detach();
}

CapturedRun SquashfsInstaller::RunTool(const std::vector<std::string>& arguments,
                                       std::chrono::seconds timeLimit) const
{
    CaptureOptions options;
    options.mTimeLimit = timeLimit;
    options.mCleanEnvironment = true;
    return RunProcessCapturingOutput(arguments, options);
}

bool SquashfsInstaller::IsMounted() const
{
    return IsMountPoint(mMountedAs);
}

InstallerStepResult SquashfsInstaller::Attach(const fs::path& mountPoint)
{
    if (IsAttached())
        return Refused("the image is already attached at " + mMountPoint.string());
    std::string refusal = ImageRefusal(mImage);
    if (refusal.empty())
        refusal = MountPointRefusal(mountPoint);
    if (!refusal.empty())
        return Refused(refusal);
    // mkdir fails when anything, even a dangling link, took the name since
    // the check: the folder mounted on is always the one made here.
    if (::mkdir(mountPoint.c_str(), 0700) != 0)
        return Refused("cannot make the mount point " + mountPoint.string() + ": " +
                       std::strerror(errno));
    mMountPoint = mountPoint;
    mMountedAs = ResolvedPath(mountPoint);

    InstallerStepResult mounted =
        ResultOfRun(RunTool({mTools.mMountTool, "-t", "squashfs", "-o", kMountOptions,
                             mImage.string(), mountPoint.string()},
                            mTools.mAttachTimeLimit),
                    "mount", mTools.mAttachTimeLimit);
    if (mounted && !IsMounted())
        mounted =
            Refused("mount reported success but " + mMountedAs.string() + " is not a mount point");
    if (!mounted)
    {
        // The tool may have mounted before it failed or was stopped. Should
        // that stay mounted, the image stays attached for a later Detach.
        const InstallerStepResult cleanup = Detach();
        if (!cleanup)
            mounted.mReason += "; " + cleanup.mReason;
    }
    return mounted;
}

FoundPackage SquashfsInstaller::FindPackage() const
{
    if (!IsAttached())
    {
        FoundPackage none;
        none.mReason = "the image is not attached";
        return none;
    }
    return FirstPackageAtTopLevel(mMountPoint, "deb");
}

InstallerStepResult SquashfsInstaller::Install(const fs::path& package)
{
    const std::string refusal = ImageRefusal(package);
    if (!refusal.empty())
        return Refused(refusal);
    return InstallWithDpkg(mTools, package);
}

InstallerStepResult SquashfsInstaller::Unmount()
{
    InstallerStepResult unmounted =
        ResultOfRun(RunTool({mTools.mUnmountTool, mMountPoint.string()}, mTools.mAttachTimeLimit),
                    "umount", mTools.mAttachTimeLimit);
    if (!IsMounted())
        return Succeeded(unmounted.mToolOutput);
    // Busy (a file on it still open): take it out of the tree now; the
    // kernel lets the loop device go when the last user closes it.
    const InstallerStepResult lazily = ResultOfRun(
        RunTool({mTools.mUnmountTool, "--lazy", mMountPoint.string()}, mTools.mAttachTimeLimit),
        "umount --lazy", mTools.mAttachTimeLimit);
    unmounted.mToolOutput += lazily.mToolOutput;
    if (IsMounted())
    {
        unmounted.mOk = false;
        unmounted.mReason = mMountPoint.string() + " is still mounted";
        return unmounted;
    }
    return Succeeded(unmounted.mToolOutput);
}

InstallerStepResult SquashfsInstaller::Detach()
{
    if (!IsAttached())
        return Succeeded();
    InstallerStepResult detached = Succeeded();
    if (IsMounted())
    {
        detached = Unmount();
        if (!detached)
            return detached; // still attached: a later Detach tries again
    }
    if (::rmdir(mMountPoint.c_str()) != 0 && errno != ENOENT)
    {
        detached.mOk = false;
        detached.mReason =
            "cannot remove the mount point " + mMountPoint.string() + ": " + std::strerror(errno);
    }
    mMountPoint.clear();
    mMountedAs.clear();
    return detached;
}

InstallerStepResult SquashfsInstaller::OpenForUser(const fs::path& file)
{
    return OpenWithDesktop(mTools, file);
}

} // namespace Platform
} // namespace Korvane
