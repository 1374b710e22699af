#include "SystemInstaller.h"

#include "StagedCopy.h"
#include "SystemKeys.h"

#include "trust/AcceptedVersionRecord.h"

#include "platform/DebianPackages.h"
#include "platform/FileLock.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/MountTable.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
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
// At start-up the clean-up waits less: the helper must come to serve.
constexpr auto kStartUpLockWait = std::chrono::seconds(10);

bool HasExtension(const std::string& name, const std::string& extension)
{
    std::string lower = fs::path(name).extension().string();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == extension;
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
    std::vector<fs::path> entries = Entries(directory);
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries)
    {
        boost::system::error_code ec;
        if (fs::symlink_status(entry, ec).type() == fs::regular_file &&
            HasExtension(entry.filename().string(), ".pkg"))
            return entry.string();
    }
    return std::string();
}

// Runs `action` when it goes out of scope.
class ScopeExit
{
  public:
    explicit ScopeExit(std::function<void()> action) : mAction(std::move(action)) {}
    ~ScopeExit() { mAction(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    std::function<void()> mAction;
};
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
    try
    {
        std::string refusal;
        const Trust::SignedAnswerCheck::Outcome outcome = Verify(request, refusal);
        if (!refusal.empty())
            return refusal;
        return CopyAndInstall(request, outcome.mRelease);
    }
    catch (const std::exception& error)
    {
        return std::string(kFailedPrefix) + error.what();
    }
}

Trust::SignedAnswerCheck::Outcome SystemInstaller::Verify(const InstallRequest& request,
                                                          std::string& refusal) const
{
    // The keys are read for every request: a key the administrator added or
    // removed counts at once, and so does a key directory gone astray.
    const SystemKeys keys = SystemKeys::Load(mLayout, mCompiledInKey);
    Trust::SignedAnswerCheck::Outcome outcome;
    if (!keys.mRefusal.empty())
        refusal = kRefusedPrefix + keys.mRefusal;
    else if (!keys.mKeys.RequiresSignatures())
        refusal = kReplyNoTrustedKey;
    if (!refusal.empty())
        return outcome;
    const Trust::SignedAnswerCheck check(keys.mKeys, mLayout.RecordDirectory(), mClock);
    outcome = check.Verify(request.mSku, request.mAnswer, request.mSignature);
    if (!outcome.mAccepted)
        refusal = kRefusedPrefix + outcome.mReason;
    return outcome;
}

bool SystemInstaller::StartCopy(uid_t caller, int64_t size, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(mCopyMutex);
    if (mCopying.count(caller) != 0)
    {
        refusal = kReplyCopyUnderWay;
        return false;
    }
    const std::string space = StagedCopy::SpaceRefusal(mLayout.StagingDirectory(), size, mReserved);
    if (!space.empty())
    {
        refusal = kRefusedPrefix + space;
        return false;
    }
    mCopying.insert(caller);
    mReserved += size;
    return true;
}

void SystemInstaller::EndCopy(uid_t caller, int64_t size)
{
    std::lock_guard<std::mutex> lock(mCopyMutex);
    mCopying.erase(caller);
    mReserved -= size;
}

SystemInstaller::ExpectedCopy
SystemInstaller::ExpectedCopyOf(int installer,
                                const Trust::SignedAnswerCheck::SignedRelease& release)
{
    // The caller hands either the installer or the package a patch built
    // from it (the release's payload): its size tells which one it claims
    // to be, and the copy must then have that one's signed SHA-256. Any
    // other size is judged as the installer, and refused as today.
    ExpectedCopy expected{release.mSize, release.mSha256, false};
    struct stat status
    {
    };
    if (release.mPayloadSize >= 0 && release.mPayloadSize != release.mSize &&
        fstat(installer, &status) == 0 && status.st_size == release.mPayloadSize)
        expected = ExpectedCopy{release.mPayloadSize, release.mPayloadSha256, true};
    return expected;
}

std::string SystemInstaller::CopyAndInstall(const InstallRequest& request,
                                            const Trust::SignedAnswerCheck::SignedRelease& release)
{
    const ExpectedCopy expected = ExpectedCopyOf(request.mInstaller, release);
    if (expected.mSize < 0 || expected.mSize > StagedCopy::kMaxInstallerSize)
        return std::string(kRefusedPrefix) + "the signed answer gives no usable installer size";
    std::string refusal;
    if (!StartCopy(request.mCaller, expected.mSize, refusal))
        return refusal;
    // Copies of different callers run side by side, each under a name of
    // its caller's own; none holds the install lock.
    StagedCopy::Result copy;
    {
        const ScopeExit ended([&] { EndCopy(request.mCaller, expected.mSize); });
        copy = StagedCopy::Make(request.mInstaller, mLayout.StagingDirectory(),
                                std::to_string(request.mCaller) + "-" + request.mId, expected.mSize,
                                expected.mSha256);
    }
    if (!copy.mCopied)
        return kRefusedPrefix + copy.mReason;
    const ScopeExit removed(
        [&]
        {
            boost::system::error_code ec;
            fs::remove(copy.mFile, ec);
        });
    // The payload is signed as a Debian package: installed as nothing else.
    if (expected.mPayload &&
        Platform::DetectInstallerKind(copy.mFile) != Platform::InstallerKind::DebianPackage)
        return std::string(kRefusedPrefix) + "the signed payload is not a bare Debian package";
    if (mCopyHook)
        mCopyHook(request);
    return InstallStaged(request, copy.mFile, expected.mPayload);
}

std::string SystemInstaller::InstallStaged(const InstallRequest& request, const fs::path& copy,
                                           bool payload)
{
    // The rollback check and the record written after the install must see
    // the same record: installs run one after the other, and the answer is
    // judged again now that it is this one's turn.
    std::lock_guard<std::mutex> serial(mInstallMutex);
    const Platform::FileLock lock(mLayout.InstallLock(), kLockWait);
    if (!lock.IsHeld())
        return std::string(kFailedPrefix) + "an earlier install has not ended";
    std::string refusal;
    const Trust::SignedAnswerCheck::Outcome outcome = Verify(request, refusal);
    if (!refusal.empty())
        return refusal;
    if (payload && outcome.mRelease.mPayloadSha256.empty())
        return std::string(kRefusedPrefix) + "the signed answer no longer describes a payload";

    const std::string result = InstallCopy(copy, outcome.mRelease.mFileName, lock.Descriptor());
    if (result != "ok")
        return result;
    std::string error;
    if (!Trust::AcceptedVersionRecord(mLayout.RecordDirectory())
             .Write(request.mSku, outcome.mRelease.mVersion, error))
        return std::string(kFailedPrefix) + "installed, but the version was not recorded: " + error;
    return result;
}

void SystemInstaller::RemoveAbandoned()
{
    const Platform::FileLock lock(mLayout.InstallLock(), kStartUpLockWait);
    if (!lock.IsHeld())
    {
        mLog("an installer of an earlier helper still runs: its files stay for now");
        return;
    }
    RemoveAbandonedLocked(lock.Descriptor());
}

void SystemInstaller::RemoveAbandonedLocked(int lockDescriptor)
{
    // Before the helper serves, and with the install lock held, nobody uses
    // the staging and mount directories: what lies there was left by a
    // helper that was killed. An image still attached is detached first;
    // only then, and only when empty, does its mount point go.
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

std::string SystemInstaller::InstallCopy(const fs::path& copy, const std::string& publishedName,
                                         int lockDescriptor)
{
    // The bytes decide, not the name the answer gave the file.
    switch (Platform::DetectInstallerKind(copy))
    {
    case Platform::InstallerKind::Squashfs:
        return InstallSquashfsImage(copy);
    case Platform::InstallerKind::DebianPackage:
        return InstallBareDebianPackage(copy);
    case Platform::InstallerKind::DiskImage:
        break;
    }
    if (HasExtension(publishedName, ".pkg"))
        return RunInstaller(copy.string(), lockDescriptor);
    return InstallDiskImage(copy, lockDescriptor);
}

fs::path SystemInstaller::FreeMountPoint(const std::string& name) const
{
    // A mount point left by a helper that was killed may still be in use:
    // it is left alone, and the image goes to a fresh one.
    fs::path mountPoint = mLayout.MountDirectory() / name;
    for (int counter = 1; fs::exists(fs::symlink_status(mountPoint)); ++counter)
        mountPoint = mLayout.MountDirectory() / (name + "-" + std::to_string(counter));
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

std::string SystemInstaller::InstallSquashfsImage(const fs::path& copy)
{
    const std::unique_ptr<Platform::IInstallerImage> image =
        Platform::InstallerImageFor(copy, mSquashfsTools);
    const Platform::InstallerStepResult attached =
        image->Attach(FreeMountPoint(copy.filename().string()));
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
        result = InstallDebianPackage(*image, package.mPath);
    // Also after a failed install: nothing stays mounted. Should the image
    // stay attached after all, the next start-up's clean-up takes it.
    const Platform::InstallerStepResult detached = image->Detach();
    LogStep("unmount " + copy.filename().string(), detached);
    return result;
}

std::string SystemInstaller::InstallBareDebianPackage(const fs::path& copy)
{
    const std::unique_ptr<Platform::IInstallerImage> package =
        Platform::InstallerImageFor(copy, mSquashfsTools);
    const Platform::InstallerStepResult attached = package->Attach(fs::path());
    if (!attached)
        return std::string(kFailedPrefix) +
               "the Debian package cannot be used: " + attached.mReason;
    const std::string result = InstallDebianPackage(*package, copy);
    (void)package->Detach();
    return result;
}

std::string SystemInstaller::InstallDebianPackage(Platform::IInstallerImage& image,
                                                  const fs::path& package)
{
    // What is installed decides, not the SKU's record: another SKU, an
    // upgrade by apt or a first install by hand may have put a newer
    // version of the same package there.
    const Platform::DebianPackageVersion offered =
        Platform::ReadPackageFileVersion(package, mSquashfsTools);
    if (!offered.Read())
        return std::string(kFailedPrefix) + offered.mError;
    std::string error;
    const std::optional<std::string> installed =
        Platform::ReadInstalledVersion(offered.mName, mSquashfsTools, error);
    if (!installed)
        return std::string(kFailedPrefix) + error;
    if (!installed->empty())
    {
        const std::optional<int> order =
            Platform::CompareDebianVersions(offered.mVersion, *installed, mSquashfsTools);
        if (!order)
            return std::string(kFailedPrefix) + "dpkg cannot compare version " + offered.mVersion +
                   " with the installed " + *installed;
        if (*order < 0)
            return std::string(kRefusedPrefix) + "would downgrade " + offered.mName + " from " +
                   *installed + " to " + offered.mVersion;
        if (*order == 0)
        {
            mLog(offered.mName + " " + offered.mVersion + " is installed already: dpkg not run");
            return "ok";
        }
    }
    const Platform::InstallerStepResult done = image.Install(package);
    LogStep("dpkg --install " + package.filename().string(), done);
    return done ? "ok" : std::string(kFailedPrefix) + done.mReason;
}

std::string SystemInstaller::InstallDiskImage(const fs::path& copy, int lockDescriptor)
{
    const fs::path mountPoint = FreeMountPoint(copy.filename().string());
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
