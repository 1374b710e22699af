#pragma once

#include "SystemLayout.h"

#include "platform/InstallerImage.h"
#include "trust/SignedAnswerCheck.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Korvane
{
namespace Helper
{

// Reply texts of the system helper's install request (besides "ok").
constexpr char kReplyNoTrustedKey[] = "refused: no trusted key, the system helper installs nothing";
constexpr char kReplyCopyUnderWay[] = "refused: an installer of this user is being copied already";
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
    uid_t mCaller = static_cast<uid_t>(-1);
};

// Installs a signed release as root: verifies the answer against the trusted
// keys, its expiry and the helper's own rollback record, copies the installer
// into the staging directory checking size and SHA-256, attaches the image,
// installs the package inside, detaches, removes the copy and records the
// installed version.
//
// The copy is made before the install lock is taken, and at most one per
// caller at a time: a caller's descriptor whose reads never return holds
// only that caller's request, never another user's install. Installs run
// one after the other.
//
// The caller's file may also be the release's payload (the bare Debian
// package a patch built), when its size is the signed "payload_size": then
// the copy must have the signed "payload_sha256" and be a bare Debian
// package, and nothing else is done with it.
//
// The copy's first bytes choose how: a squashfs image is loop-mounted under
// the state directory and its first top-level Debian package installed with
// dpkg, unless dpkg's database holds the same or a newer version of that
// package (whatever the SKU and the record say); a bare Debian package goes
// to dpkg the same way, without a mount; anything else is a disk
// image for the disk-image tools under the platform root (a release
// published as "*.pkg" goes to the package installer directly).
class SystemInstaller
{
  public:
    // Runs a tool (arguments[0] is its path) keeping `keepDescriptor` open
    // in it; returns its exit status, -1 when it could not start.
    using Runner = std::function<int(const std::vector<std::string>&, int keepDescriptor)>;
    // Takes one line for the helper's log (what a tool printed may span
    // several).
    using Logger = std::function<void(const std::string&)>;
    // Called once the copy of a request is made, before the install lock is
    // taken (tests watch the order; empty: nothing).
    using CopyHook = std::function<void(const InstallRequest&)>;

    // `squashfsTools`: mount, umount and dpkg by absolute path, and dpkg's
    // database; taken from the command line, never from the environment.
    SystemInstaller(SystemLayout layout, std::string compiledInKey, Runner runner,
                    std::function<std::time_t()> clock, Platform::InstallerTools squashfsTools,
                    Logger log);

    // "ok", or a reason beginning "refused: " (nothing was run) or
    // "failed: " (a tool failed).
    std::string Install(const InstallRequest& request);

    // Removes what a helper that was killed left in the staging and mount
    // directories; for the start-up, before any request is served. Waits
    // for an installer still running from such a helper (bounded).
    void RemoveAbandoned();

    void SetCopyHook(CopyHook hook) { mCopyHook = std::move(hook); }

  private:
    // Verifies the request's answer with the keys as they are now.
    Trust::SignedAnswerCheck::Outcome Verify(const InstallRequest& request,
                                             std::string& refusal) const;
    std::string CopyAndInstall(const InstallRequest& request,
                               const Trust::SignedAnswerCheck::SignedRelease& release);
    // What the caller's file must be copied as: the installer, or the
    // release's payload (a bare Debian package a patch built).
    struct ExpectedCopy
    {
        int64_t mSize = -1;
        std::string mSha256;
        bool mPayload = false;
    };
    static ExpectedCopy ExpectedCopyOf(int installer,
                                       const Trust::SignedAnswerCheck::SignedRelease& release);
    std::string InstallStaged(const InstallRequest& request, const boost::filesystem::path& copy,
                              bool payload);
    void RemoveAbandonedLocked(int lockDescriptor);
    std::string InstallCopy(const boost::filesystem::path& copy, const std::string& publishedName,
                            int lockDescriptor);
    std::string InstallDiskImage(const boost::filesystem::path& copy, int lockDescriptor);
    std::string InstallSquashfsImage(const boost::filesystem::path& copy);
    std::string InstallBareDebianPackage(const boost::filesystem::path& copy);
    std::string InstallDebianPackage(Platform::IInstallerImage& image,
                                     const boost::filesystem::path& package);
    boost::filesystem::path FreeMountPoint(const std::string& name) const;
    void LogStep(const std::string& step, const Platform::InstallerStepResult& result);
    std::string RunInstaller(const std::string& package, int lockDescriptor);

    // Takes the caller's copy slot and reserves the copy's room; false when
    // the caller has a copy under way.
    bool StartCopy(uid_t caller, int64_t size, std::string& refusal);
    void EndCopy(uid_t caller, int64_t size);

    const SystemLayout mLayout;
    const std::string mCompiledInKey;
    Runner mRunner;
    std::function<std::time_t()> mClock;
    const Platform::InstallerTools mSquashfsTools;
    Logger mLog;
    CopyHook mCopyHook;
    // Held while an install runs (never while a copy is made).
    std::mutex mInstallMutex;
    // Guards the copies under way: their callers and the room reserved.
    std::mutex mCopyMutex;
    std::set<uid_t> mCopying;
    int64_t mReserved = 0;
};

} // namespace Helper
} // namespace Korvane
