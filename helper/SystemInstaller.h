#pragma once

#include "SystemLayout.h"

#include "platform/InstallerImage.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Korvane
{
namespace Helper
{

// Reply texts of the system helper's install request (besides "ok").
constexpr char kReplyNoTrustedKey[] = "refused: no trusted key, the system helper installs nothing";
constexpr char kRefusedPrefix[] = "refused: ";
constexpr char kFailedPrefix[] = "failed: ";

// One install request, as the caller sent it.
struct InstallRequest
{
    std::string mId;
    std::string mSku;
    std::string mAnswer;    // the exact bytes of the resource answer
    std::string mSignature; // its minisign signature
    int mInstaller = -1;    // the caller's installer file, open for reading
};

// Installs a signed release as root: verifies the answer against the trusted
// keys, its expiry and the helper's own rollback record, copies the installer
// into the staging directory checking size and SHA-256, attaches the image,
// installs the package inside, detaches, removes the copy and records the
// installed version. One install at a time.
//
// The copy's first bytes choose how: a disk image goes through the disk-image
// tools under the platform root (the runner); a squashfs image is
// loop-mounted under the state directory and its first top-level Debian
// package installed with dpkg, whose exit status decides.
class SystemInstaller
{
  public:
    // Runs a tool (arguments[0] is its path) keeping `keepDescriptor` open
    // in it; returns its exit status, -1 when it could not start.
    using Runner = std::function<int(const std::vector<std::string>&, int keepDescriptor)>;
    // Takes one line for the helper's log (what a tool printed may span
    // several).
    using Logger = std::function<void(const std::string&)>;

    // `squashfsTools`: mount, umount and dpkg by absolute path, and dpkg's
    // database; taken from the command line, never from the environment.
    SystemInstaller(SystemLayout layout, std::string compiledInKey, Runner runner,
                    std::function<std::time_t()> clock, Platform::InstallerTools squashfsTools,
                    Logger log);

    // "ok", or a reason beginning "refused: " (nothing was run) or
    // "failed: " (a tool failed).
    std::string Install(const InstallRequest& request);

  private:
    std::string InstallLocked(const InstallRequest& request);
    void RemoveAbandoned(int lockDescriptor);
    std::string InstallCopy(const boost::filesystem::path& copy, const std::string& id,
                            const std::string& extension, int lockDescriptor);
    std::string InstallDiskImage(const boost::filesystem::path& copy, const std::string& id,
                                 int lockDescriptor);
    std::string InstallSquashfsImage(const boost::filesystem::path& copy, const std::string& id);
    boost::filesystem::path FreeMountPoint(const std::string& id) const;
    void LogStep(const std::string& step, const Platform::InstallerStepResult& result);
    std::string RunInstaller(const std::string& package, int lockDescriptor);

    const SystemLayout mLayout;
    const std::string mCompiledInKey;
    Runner mRunner;
    std::function<std::time_t()> mClock;
    const Platform::InstallerTools mSquashfsTools;
    Logger mLog;
    std::mutex mInstallMutex;
};

} // namespace Helper
} // namespace Korvane
