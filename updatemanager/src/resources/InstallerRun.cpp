#include "resources/InstallThread.h"
#include "resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"
#include "delta/SeedStore.h"
#include "interprocess/CommandLineText.h"
#include "interprocess/IPCClient.h"
#include "interprocess/IPCCommon.h"
#include "platform/InstallerImage.h"
#include "platform/MessageChannel.h"
#include "platform/PlatformRoot.h"
#include "platform/PrivilegeBroker.h"
#include "platform/ProcessRunner.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace UpdateManager
{
namespace
{
constexpr char kBaseMountPoint[] = "/Volumes/updatemanager";
constexpr char kHelperName[] = "UpdaterHelper";
constexpr int kMaxSendAttempts = 5;
constexpr auto kPauseAfterAttempt = std::chrono::milliseconds(100);
// The system helper sends a keep-alive every few seconds while it works;
// keep-alives or not, an install that has not ended after this long (the
// copy, the wait for an earlier install, dpkg) is given up.
constexpr auto kSystemHelperSilence = std::chrono::seconds(30);
constexpr auto kSystemHelperTotalWait = std::chrono::minutes(30);
constexpr auto kHelloSilence = std::chrono::seconds(5);
// Reads a squashfs image without root (the user cannot mount it).
constexpr char kUnsquashfs[] = "/usr/bin/unsquashfs";
constexpr auto kExtractTimeLimit = std::chrono::seconds(600);
// An image holds one package: a few candidates are plenty.
constexpr size_t kMaxPackageCandidates = 8;

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog("install", level, parts...);
}

// The directory of the running executable, where the helper tool lies.
std::string ExecutableDirectory()
{
    fs::path executable = GetDyLibFullPath();
    if (executable.empty() || executable.is_relative())
    {
        boost::system::error_code error;
        executable = fs::read_symlink("/proc/self/exe", error);
        if (error)
            return std::string();
    }
    return executable.parent_path().string();
}

// Where the helper tool lies: beside the executable in a build tree; where
// the installation put it (libexec/updater) once installed.
std::string HelperDirectory()
{
    const fs::path executableDirectory = ExecutableDirectory();
    if (executableDirectory.empty())
        return std::string();
    boost::system::error_code error;
    if (fs::is_regular_file(executableDirectory / kHelperName, error))
        return executableDirectory.string();
    return (executableDirectory / UPDATER_INSTALLED_HELPER_DIRECTORY).lexically_normal().string();
}

std::string SystemHelperSocket()
{
    return Platform::ServiceSocketPath(std::string(IPC::kMacDomainName) + kHelperName, true);
}

// Names one install for the system helper: retries carry it again.
std::string NewRequestId()
{
    std::random_device device;
    std::string id;
    for (int part = 0; part < 4; ++part)
    {
        char text[9];
        std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(device()));
        id += text;
    }
    return id;
}

Platform::MessageDictionary SystemInstallRequest(const std::string& id,
                                                 const Installer::SignedAnswer& answer, int file)
{
    using Platform::MessageValue;
    Platform::MessageDictionary request;
    request.emplace(IPC::kPropertySource, MessageValue::String("updater"));
    request.emplace(IPC::kPropertyMessage, MessageValue::Data(IPC::kRequestInstall));
    request.emplace(IPC::kPropertyRequestId, MessageValue::String(id));
    request.emplace(IPC::kPropertySku, MessageValue::String(answer.mSku));
    request.emplace(IPC::kPropertyAnswer, MessageValue::Data(answer.mAnswer));
    request.emplace(IPC::kPropertySignature, MessageValue::Data(answer.mSignature));
    request.emplace(IPC::kPropertyInstaller, MessageValue::Descriptor(file));
    return request;
}

std::string ReplyText(const Platform::MessageDictionary& reply)
{
    const auto text = reply.find(IPC::kPropertyMessage);
    return text == reply.end() ? std::string() : text->second.bytes;
}

Platform::CapturedRun RunUnsquashfs(const std::vector<std::string>& arguments)
{
    Platform::CaptureOptions options;
    options.mTimeLimit = kExtractTimeLimit;
    std::vector<std::string> command = {kUnsquashfs};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Platform::RunProcessCapturingOutput(command, options);
}

bool EndsWithDebExtension(const std::string& name)
{
    const std::string extension = ".deb";
    return name.size() > extension.size() &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

// The names of the image's top-level "*.deb" entries, in name order, as
// unsquashfs lists them ("/NAME" per line).
std::vector<std::string> TopLevelPackageNames(const fs::path& image)
{
    const Platform::CapturedRun listed =
        RunUnsquashfs({"-lc", "-max-depth", "1", "-d", "", image.string()});
    if (listed.mExitStatus != 0)
    {
        Log(eLogError, "unsquashfs cannot list ", image.string(), " (status ", listed.mExitStatus,
            "): ", listed.mOutput);
        return {};
    }
    std::vector<std::string> names;
    std::istringstream lines(listed.mOutput);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.size() > 1 && line[0] == '/' && line.find('/', 1) == std::string::npos &&
            EndsWithDebExtension(line))
            names.push_back(line.substr(1));
    }
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxPackageCandidates)
        names.resize(kMaxPackageCandidates);
    return names;
}

// Extracts the image's first top-level Debian package (a regular file, never
// a link) into a new folder in `besides`; empty when there is none. The
// folder stays: the application the package is handed to reads it later.
fs::path ExtractDebianPackage(const fs::path& image, const fs::path& besides)
{
    const std::vector<std::string> names = TopLevelPackageNames(image);
    if (names.empty())
    {
        Log(eLogError, image.string(), " holds no Debian package at its top level");
        return fs::path();
    }
    std::string folderTemplate = (besides / (image.stem().string() + "-XXXXXX")).string();
    if (mkdtemp(folderTemplate.data()) == nullptr)
    {
        Log(eLogError, "Cannot make a folder beside ", image.string(), " for its package");
        return fs::path();
    }
    const fs::path folder = folderTemplate;
    for (const std::string& name : names)
    {
        const Platform::CapturedRun extracted =
            RunUnsquashfs({"-q", "-no-progress", "-no-wildcards", "-f", "-d", folder.string(),
                           image.string(), name});
        boost::system::error_code error;
        if (extracted.mExitStatus == 0 &&
            fs::symlink_status(folder / name, error).type() == fs::regular_file)
            return folder / name;
        Log(eLogWarning, "unsquashfs gave no regular file for ", name, " (status ",
            extracted.mExitStatus, "): ", extracted.mOutput);
        // A link or a folder of that name goes: only the package stays.
        fs::remove_all(folder / name, error);
    }
    boost::system::error_code error;
    fs::remove_all(folder, error);
    return fs::path();
}

// The platform's own broker, for installers given none: one per process, so
// that the helper it starts is asked for once.
std::shared_ptr<Platform::IPrivilegeBroker> PlatformBroker()
{
    static const std::shared_ptr<Platform::IPrivilegeBroker> broker =
        Platform::CreatePrivilegeBroker(HelperDirectory());
    return broker;
}
} // namespace

void Installer::StartInstall()
{
    InstallThread::getInstance()->ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    InstallThread::getInstance()->ExitAndJoin();
}

void Installer::Run()
{
    UpdateStatus outcome = RunSteps();
    if (outcome == InstallComplete && !mSignedAnswer.mAnswer.empty() && !mDelta.mSeedCache.empty())
        KeepSeed();
    if (outcome != InstallComplete && mDelta.mPatchedPackage)
    {
        // Nothing is lost: the full installer is downloaded and installed next.
        Log(eLogWarning, "The package built from the patch did not install: "
                         "taking the full download");
        mPatchedPackageFailed.store(true);
        outcome = UpdateNeeded;
    }
    mStatus = outcome;
}

void Installer::KeepSeed() const
{
    const Delta::SeedStore seeds(mDelta.mSeedCache);
    std::string error;
    const Platform::InstallerKind kind = Platform::DetectInstallerKind(mFile);
    if (kind == Platform::InstallerKind::DebianPackage)
    {
        if (!seeds.KeepPackage(mSignedAnswer.mSku, mFile, error))
            Log(eLogWarning, "No seed kept for later patches: ", error);
        return;
    }
    if (kind != Platform::InstallerKind::Squashfs)
        return;
    // Beside the image, for the moment it takes to read its payload.
    const fs::path package = ExtractDebianPackage(mFile, mFile.parent_path());
    if (package.empty())
    {
        Log(eLogWarning, "No seed kept for later patches: the image's package cannot be read");
        return;
    }
    if (!seeds.KeepPackage(mSignedAnswer.mSku, package, error))
        Log(eLogWarning, "No seed kept for later patches: ", error);
    boost::system::error_code ignored;
    fs::remove_all(package.parent_path(), ignored);
}

UpdateStatus Installer::RunSteps()
{
    UpdateStatus outcome = mStatus.load();
    Log(eLogInfo, "Run ", mFile.string());
    mInstallProgress = -1.0;
    try
    {
        if (!fs::exists(mFile))
        {
            Log(eLogError, mFile, " does not exist");
            outcome = UpdateNeeded;
            return outcome;
        }
        // The file was checked when its download ended; whatever changed it
        // since then must not be installed (nor opened for the user). The
        // check reads the whole file again, on a thread of its own: an image
        // is attached meanwhile (reading it too, on the other core), and
        // every step that installs or opens anything waits for the check.
        const std::shared_future<bool> stillVerified =
            std::async(std::launch::async, [this] { return IsStillTheVerifiedFile(); }).share();
        const Platform::InstallerKind kind = Platform::DetectInstallerKind(mFile);
        const bool debianPackage = kind == Platform::InstallerKind::Squashfs ||
                                   kind == Platform::InstallerKind::DebianPackage;
        if (mSilent && !mSignedAnswer.mAnswer.empty())
        {
            if (IsSystemHelperServing())
            {
                if (!stillVerified.get())
                {
                    outcome = Error;
                    return outcome;
                }
                Log(eLogInfo, "Installing through the system helper");
                const bool installed = InstallThroughSystemHelper();
                if (!installed)
                    Log(eLogError, "Error during install of ", mFile.string());
                outcome = installed ? InstallComplete : Error;
                return outcome;
            }
            if (!debianPackage)
                Log(eLogInfo, "No system helper answers: installing through the per-user helper");
        }
        if (debianPackage)
        {
            outcome = stillVerified.get() && RunDebianPackageImage() ? InstallComplete : Error;
            return outcome;
        }
        std::string installer = mFile.string();
        fs::path mountPoint;
        bool mounted = false;
        if (mFile.extension().string() == ".dmg")
        {
            mountPoint = FindAvailableVolume(Platform::PlatformPath(kBaseMountPoint));
            mounted = MountVolume(mFile, mountPoint);
            if (mounted)
                installer = FindFileWithExtension(mountPoint, "pkg");
            else
                Log(eLogInfo, mountPoint,
                    " has not been mounted. Opening the dmg so that the user can install anyway.");
        }
        if (!stillVerified.get())
        {
            if (mounted && fs::exists(mountPoint))
                UnmountVolume(mountPoint);
            outcome = Error;
            return outcome;
        }
        if (!installer.empty() && fs::exists(installer) && OpenInstaller(installer, mSilent))
        {
            outcome = InstallComplete;
        }
        else
        {
            Log(eLogError, "Error during install of ", mFile.string());
            outcome = Error;
        }
        if (mounted && fs::exists(mountPoint))
            UnmountVolume(mountPoint);
    }
    catch (const fs::filesystem_error& error)
    {
        Log(eLogError, "Failed to run installer: ", error.what());
    }
    return outcome;
}

bool Installer::RunDebianPackageImage()
{
    if (mSilent)
    {
        Log(eLogError, "Not installing ", mFile.string(),
            ": a Debian package needs the system helper, which installs signed releases only "
            "and did not answer (or the release is unsigned)");
        return false;
    }
    // A bare package is opened as it is.
    const fs::path package =
        Platform::DetectInstallerKind(mFile) == Platform::InstallerKind::DebianPackage
            ? mFile
            : ExtractDebianPackage(mFile, mFile.parent_path());
    if (package.empty())
    {
        Log(eLogError, "Error during install of ", mFile.string());
        return false;
    }
    Log(eLogInfo, "Open installer ", package.string());
    const std::unique_ptr<Platform::IInstallerImage> image = Platform::InstallerImageFor(
        mFile, Platform::InstallerToolsUnderRoot(Platform::PlatformRoot()));
    const Platform::InstallerStepResult opened = image->OpenForUser(package);
    if (!opened)
        Log(eLogError, "Cannot open ", package.string(), ": ", opened.mReason, " ",
            opened.mToolOutput);
    return opened.mOk;
}

bool Installer::OpenInstaller(const std::string& path, bool silent)
{
    Log(eLogInfo, "Open", silent ? " silent" : "", " installer ", path);
    if (silent)
    {
        // The helper splits the line by the shared quoting rule, so a path
        // with spaces or shell characters stays one unchanged argument.
        return ExecuteWithPriviledges(
            IPC::JoinArguments({Platform::PlatformPath("/usr/sbin/installer"), "-verboseR",
                                "-target", "/", "-pkg", path}));
    }
    // The user's own actions in the opened application decide the outcome,
    // whatever the tool returns.
    (void)Platform::RunProcess({Platform::PlatformPath("/usr/bin/open"), "-W", path});
    return true;
}

bool Installer::IsSystemHelperServing()
{
    Platform::MessageDictionary hello;
    hello.emplace(IPC::kPropertyMessage, Platform::MessageValue::Data(IPC::kRequestHello));
    Platform::MessageDictionary reply;
    return Platform::ExchangeRequest(SystemHelperSocket(), hello, kHelloSilence, reply) ==
               Platform::ExchangeStatus::Replied &&
           ReplyText(reply) == IPC::kReplySystemHelper;
}

bool Installer::InstallThroughSystemHelper()
{
    if (mSignedAnswer.mAnswer.size() > IPC::kMaxSignedAnswerSize ||
        mSignedAnswer.mSignature.size() > IPC::kMaxSignatureSize)
    {
        Log(eLogError, "The signed answer is too large for the system helper");
        return false;
    }
    const std::string id = NewRequestId();
    for (int attempt = 0; attempt < kMaxSendAttempts; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(kPauseAfterAttempt);
        // A descriptor, never a path: the helper reads what this process
        // opened, and copies it before it checks it.
        const int file = open(mFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (file < 0)
        {
            Log(eLogError, "Cannot open ", mFile.string(), " for the system helper");
            return false;
        }
        Platform::MessageDictionary reply;
        const Platform::ExchangeStatus status = Platform::ExchangeRequest(
            SystemHelperSocket(), SystemInstallRequest(id, mSignedAnswer, file),
            kSystemHelperSilence, kSystemHelperTotalWait, reply);
        if (status == Platform::ExchangeStatus::Replied)
        {
            const std::string text = ReplyText(reply);
            if (text == "ok")
                return true;
            Log(eLogError, "The system helper did not install ", mFile.string(), ": ", text);
            return false;
        }
        if (status == Platform::ExchangeStatus::TooLong)
        {
            Log(eLogError, "The system helper has not ended the install after ",
                std::chrono::duration_cast<std::chrono::minutes>(kSystemHelperTotalWait).count(),
                " min: giving up");
            return false;
        }
        if (status == Platform::ExchangeStatus::Silent)
        {
            Log(eLogError, "The system helper sent nothing for ",
                std::chrono::duration_cast<std::chrono::seconds>(kSystemHelperSilence).count(),
                " s: giving up");
            return false;
        }
        Log(eLogWarning, "The system helper's channel failed (", static_cast<int>(status),
            "), attempt ", attempt + 1, " of ", kMaxSendAttempts);
    }
    return false;
}

bool Installer::ExecuteWithPriviledges(const std::string& command)
{
    const std::shared_ptr<Platform::IPrivilegeBroker> broker = mBroker ? mBroker : PlatformBroker();
    if (!broker || !broker->Authorize())
        return false;
    if (!broker->BlessHelper(std::string(IPC::kMacDomainName) + kHelperName))
        return false;

    IPC::IPCClient client("updater", kHelperName, 0, false);
    std::string reply;
    IPC::IPCErrorCode code(IPC::eIPCUnknownError, std::string());
    for (int attempts = 0; code && attempts < kMaxSendAttempts; ++attempts)
    {
        // Only between attempts: once the helper has replied, the install is done.
        if (attempts > 0)
            std::this_thread::sleep_for(kPauseAfterAttempt);
        code = client.SyncSendWithReply("run " + command, reply);
    }
    return !code && reply == "ok";
}

} // namespace UpdateManager
} // namespace Korvane
