#include "SystemInstaller.h"

#include "StagedCopy.h"

#include "resources/HasExtensionPredicate.h"
#include "resources/SignedAnswerCheck.h"
#include "trust/AcceptedVersionRecord.h"
#include "trust/TrustedKeyStore.h"

#include "platform/FileLock.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/MountTable.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Helper
{
namespace
{
// An installer left running by a helper that was killed still holds the
// install lock; a new install waits for it this long at most.
constexpr auto kLockWait = std::chrono::minutes(30);
constexpr char kSquashfsExtension[] = ".sqfs";

std::string LowerCaseExtension(const std::string& name)
{
    std::string extension = fs::path(name).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::vector<fs::path> Entries(const fs::path& directory)
{
    boost::system::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

// The first regular file (not a symlink) with a ".pkg" extension directly in
// `directory`; empty when there is none.
std::string FindPackage(const fs::path& directory)
{
    boost::system::error_code ec;
    const UpdateManager::HasExtensionPredicate isPackage("pkg");
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    {
        if (fs::symlink_status(it->path(), ec).type() == fs::regular_file && isPackage(*it))
            return it->path().string();
    }
    return std::string();
}
} // namespace

SystemInstaller::SystemInstaller(SystemLayout layout, std::string compiledInKey, Runner runner,
                                 std::function<std::time_t()> clock,
                                 Platform::InstallerTools squashfsTools, Logger log)
    : mLayout(std::move(layout)), mCompiledInKey(std::move(compiledInKey)),
      mRunner(std::move(runner)), mClock(std::move(clock)),
      mSquashfsTools(std::move(squashfsTools)), mLog(std::move(log))
{
}

std::string SystemInstaller::Install(const InstallRequest& request)
{
    // The rollback check and the record written after the install must see
    // the same record: installs run one after the other.
    std::lock_guard<std::mutex> lock(mInstallMutex);
    try
    {
        return InstallLocked(request);
    }
    catch (const std::exception& error)
    {
        return std::string(kFailedPrefix) + error.what();
    }
}

std::string SystemInstaller::InstallLocked(const InstallRequest& request)
{
    const Trust::TrustedKeyStore keys =
        Trust::TrustedKeyStore::Load(mLayout.KeyDirectory(), mCompiledInKey, nullptr);
    if (keys.Empty())
        return kReplyNoTrustedKey;
    const UpdateManager::SignedAnswerCheck check(keys, mLayout.RecordDirectory(), mClock);
    const UpdateManager::SignedAnswerCheck::Outcome outcome =
        check.Verify(request.mSku, request.mAnswer, request.mSignature);
    if (!outcome.mAccepted)
        return kRefusedPrefix + outcome.mReason;
    const UpdateManager::SignedAnswerCheck::SignedRelease& release = outcome.mRelease;
    const std::string extension = LowerCaseExtension(release.mFileName);
    if (extension != ".dmg" && extension != ".pkg" && extension != kSquashfsExtension)
        return std::string(kRefusedPrefix) + "the signed installer '" + release.mFileName +
               "' is neither a disk image, a package nor a squashfs image";

    const Platform::FileLock lock(mLayout.InstallLock(), kLockWait);
    if (!lock.IsHeld())
        return std::string(kFailedPrefix) + "an earlier install has not ended";
    RemoveAbandoned(lock.Descriptor());
    const StagedCopy::Result copy =
        StagedCopy::Make(request.mInstaller, mLayout.StagingDirectory(), request.mId + extension,
                         release.mSize, release.mSha256);
    if (!copy.mCopied)
        return kRefusedPrefix + copy.mReason;

    const std::string result = InstallCopy(copy.mFile, request.mId, extension, lock.Descriptor());
    boost::system::error_code ec;
    fs::remove(copy.mFile, ec);
    if (result != "ok")
        return result;

    std::string error;
    if (!Trust::AcceptedVersionRecord(mLayout.RecordDirectory())
             .Write(request.mSku, release.mVersion, error))
        return std::string(kFailedPrefix) + "installed, but the version was not recorded: " + error;
    return result;
}

void SystemInstaller::RemoveAbandoned(int lockDescriptor)
{
    // Whoever holds the install lock is the only one using the staging and
    // mount directories: what lies there was left by a helper that was
    // killed. An image still attached is detached first; only then, and only
    // when empty, does its mount point go.
    for (const fs::path& mountPoint : Entries(mLayout.MountDirectory()))
    {
        // A squashfs image is a real mount: the system's umount takes it.
        boost::system::error_code resolveError;
        const fs::path resolved = fs::canonical(mountPoint, resolveError);
        if (!resolveError && Platform::IsMountPoint(resolved))
        {
            Platform::CaptureOptions options;
            options.mTimeLimit = mSquashfsTools.mAttachTimeLimit;
            const Platform::CapturedRun run = Platform::RunProcessCapturingOutput(
                {mSquashfsTools.mUnmountTool, "--lazy", mountPoint.string()}, options);
            mLog("unmounted an image left at " + mountPoint.string() + " (status " +
                 std::to_string(run.mExitStatus) + ")");
        }
        (void)mRunner({mLayout.Path("/sbin/umount"), "-f", mountPoint.string()}, lockDescriptor);
        boost::system::error_code ec;
        fs::remove(mountPoint, ec);
    }
    for (const fs::path& file : Entries(mLayout.StagingDirectory()))
    {
        boost::system::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::directory_file)
            fs::remove(file, ec);
    }
}

std::string SystemInstaller::InstallCopy(const fs::path& copy, const std::string& id,
                                         const std::string& extension, int lockDescriptor)
{
    // The bytes decide, not the name the answer gave the file.
    if (Platform::DetectInstallerKind(copy) == Platform::InstallerKind::Squashfs)
        return InstallSquashfsImage(copy, id);
    if (extension == kSquashfsExtension)
        return std::string(kFailedPrefix) + "the signed installer is not a squashfs image";
    if (extension == ".pkg")
        return RunInstaller(copy.string(), lockDescriptor);
    return InstallDiskImage(copy, id, lockDescriptor);
}

fs::path SystemInstaller::FreeMountPoint(const std::string& id) const
{
    // A mount point left by a helper that was killed may still be in use:
    // it is left alone, and the image goes to a fresh one.
    fs::path mountPoint = mLayout.MountDirectory() / id;
    for (int counter = 1; fs::exists(fs::symlink_status(mountPoint)); ++counter)
        mountPoint = mLayout.MountDirectory() / (id + "-" + std::to_string(counter));
    return mountPoint;
}

void SystemInstaller::LogStep(const std::string& step, const Platform::InstallerStepResult& result)
{
    mLog(step + (result ? ": ok" : ": " + result.mReason));
    std::istringstream lines(result.mToolOutput);
    std::string line;
    while (std::getline(lines, line))
        mLog("  " + line);
}

std::string SystemInstaller::InstallSquashfsImage(const fs::path& copy, const std::string& id)
{
    const std::unique_ptr<Platform::IInstallerImage> image =
        Platform::InstallerImageFor(copy, mSquashfsTools);
    const Platform::InstallerStepResult attached = image->Attach(FreeMountPoint(id));
    LogStep("mount " + copy.filename().string(), attached);
    if (!attached)
        return std::string(kFailedPrefix) +
               "the squashfs image could not be attached: " + attached.mReason;

    std::string result;
    const Platform::FoundPackage package = image->FindPackage();
    if (!package.Found())
        result = std::string(kFailedPrefix) +
                 "the squashfs image holds no Debian package: " + package.mReason;
    else
    {
        const Platform::InstallerStepResult installed = image->Install(package.mPath);
        LogStep("dpkg --install " + package.mPath.filename().string(), installed);
        result = installed ? "ok" : std::string(kFailedPrefix) + installed.mReason;
    }
    // Also after a failed install: nothing stays mounted. Should the image
    // stay attached after all, the next install's clean-up takes it.
    const Platform::InstallerStepResult detached = image->Detach();
    LogStep("unmount " + copy.filename().string(), detached);
    return result;
}

std::string SystemInstaller::InstallDiskImage(const fs::path& copy, const std::string& id,
                                              int lockDescriptor)
{
    const fs::path mountPoint = FreeMountPoint(id);
    const int attached = mRunner({mLayout.Path("/usr/bin/hdiutil"), "attach", copy.string(),
                                  "-mountpoint", mountPoint.string()},
                                 lockDescriptor);
    if (attached != 0)
        return std::string(kFailedPrefix) + "the disk image could not be attached (status " +
               std::to_string(attached) + ")";
    const std::string package = FindPackage(mountPoint);
    const std::string result = package.empty()
                                   ? std::string(kFailedPrefix) + "the disk image holds no package"
                                   : RunInstaller(package, lockDescriptor);
    const int detached =
        mRunner({mLayout.Path("/sbin/umount"), "-f", mountPoint.string()}, lockDescriptor);
    // Only an empty directory goes: never what a still-attached image holds.
    boost::system::error_code ec;
    if (detached == 0)
        fs::remove(mountPoint, ec);
    return result;
}

std::string SystemInstaller::RunInstaller(const std::string& package, int lockDescriptor)
{
    const int status =
        mRunner({mLayout.Path("/usr/sbin/installer"), "-verboseR", "-target", "/", "-pkg", package},
                lockDescriptor);
    if (status == 0)
        return "ok";
    if (status < 0)
        return std::string(kFailedPrefix) + "the package installer could not be started";
    return std::string(kFailedPrefix) + "the package installer ended with status " +
           std::to_string(status);
}

} // namespace Helper
} // namespace Korvane
