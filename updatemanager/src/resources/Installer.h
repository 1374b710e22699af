#pragma once

#include "UpdateStatus.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Korvane
{
namespace Platform
{
class IPrivilegeBroker;
} // namespace Platform
} // namespace Korvane

namespace Korvane
{
namespace UpdateManager
{

// One product's installer: where it comes from, where it lies on disk, how
// much of it is there, and the product's status. Used on the GUI thread,
// except while the install thread runs it; meanwhile the GUI thread only reads
// the status and the install progress, which are atomic for that reason.
class Installer
{
  public:
    // Appended to the installer's full file name to name its confirm file.
    static constexpr const char* kConfirmExtension = ".confirm";

    Installer();
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status);
    // Also computes the status from the two versions and the files on disk.
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer() = default;

    std::string GetDownloadURL() const { return mDownloadUrl; }
    boost::filesystem::path GetFile() const { return mFile; }
    int64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return mStatus.load(); }
    double GetProgress() const { return mInstallProgress.load(); }
    boost::filesystem::path GetConfirmFile() const;

    void SetStatus(UpdateStatus status) { mStatus.store(status); }
    void SetSilent(bool silent) { mSilent = silent; }
    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);

    // Decides the status from the versions and from what lies on disk (up
    // to date when the installed version is not older than the latest as
    // dotted numbers or in dpkg's order, see DebianVersion): an
    // installer file with a confirm file of the same size is available, one
    // without is a partial download to resume from its size. A running
    // download (DownloadInProgress) keeps its status. Logs file-system and
    // confirm-file errors on "update_manager" and never throws.
    void ComputeStatus(const std::string& localVersion, const std::string& latestVersion);

    // Marks the download as complete and verified by writing the confirm file
    // (size and checksum; the MD5 is computed when `checksum` is empty; the
    // SHA-256 when one is given). Throws boost::property_tree::json_parser_error
    // when the file cannot be written.
    void ConfirmDownload(const std::string& checksum, const std::string& sha256 = std::string());

    // The SHA-256 the installer must have (from a verified release; empty:
    // none). With one, only a confirm file recording it makes the installer
    // available, and Run installs nothing unless the file still has it.
    void SetExpectedSha256(const std::string& sha256) { mExpectedSha256 = sha256; }
    // The signed answer the release was accepted from (empty in unsigned
    // mode). With one, a silent install goes to the system helper when it
    // answers, which verifies the answer and the file again as root.
    struct SignedAnswer
    {
        std::string mSku;
        std::string mAnswer;
        std::string mSignature;
    };
    void SetSignedAnswer(SignedAnswer answer) { mSignedAnswer = std::move(answer); }
    // Differential updates. `patchedPackage`: the file is the bare Debian
    // package a patch built; should its install fail, Run reports
    // UpdateNeeded instead of Error (and PatchedPackageFailed), for the
    // full download to follow.
    // `seedCache`: the updater's cache folder (empty: none); after a
    // successful install of a signed Debian package Run keeps its payload
    // there as the seed of later patches (a failure is logged, nothing more).
    void SetPatchedPackage(bool patchedPackage)
    {
        mDelta.mPatchedPackage = patchedPackage;
        mPatchedPackageFailed.store(false);
    }
    bool IsPatchedPackage() const { return mDelta.mPatchedPackage; }
    // Whether Run failed to install the package built from a patch. Told
    // apart from the status, which the window may change once Run is over.
    bool PatchedPackageFailed() const { return mPatchedPackageFailed.load(); }
    void SetSeedCache(const boost::filesystem::path& cache) { mDelta.mSeedCache = cache; }
    // Whether the file on disk still has the expected SHA-256 (true when none
    // is expected); logs the mismatch on "update_manager".
    bool IsStillTheVerifiedFile() const;

    // Install sequence, on the install thread: mounts a ".dmg" at a free
    // mount point, finds the package inside and installs it (silently through
    // the helper tool, else by opening it for the user); unmounts afterwards.
    // A squashfs image (a Debian package inside) goes to the system helper
    // alone when silent; opened by hand (not silent), its package is
    // extracted beside it with unsquashfs and handed to xdg-open.
    // Reports only through the status: InstallComplete, Error, UpdateNeeded
    // (file missing), or unchanged after a file-system error. Logs on "install".
    void Run();
    // Run's steps; returns the status they end in.
    UpdateStatus RunSteps();
    // Hands this installer to the install thread (created on first use); it
    // must stay alive, at this address, until the thread hands it back.
    void StartInstall();
    // Asks the install thread to end after the installers already handed to
    // it, and waits for it.
    void ExitInstall();
    // Installs `path` through the helper tool when `silent`, else opens it
    // with the open tool and waits until the user quits the application
    // (always true then).
    bool OpenInstaller(const std::string& path, bool silent);
    // A squashfs image: never installed here (silent: false, with the reason
    // logged); not silent, its first top-level .deb is extracted into a new
    // folder beside the image, which stays, and opened with xdg-open (true
    // once the opener has it).
    bool RunDebianPackageImage();
    // Whether the system helper answers on its socket (a "hello" exchange).
    static bool IsSystemHelperServing();
    // Hands the installer file (an open descriptor) with the signed answer
    // to the system helper and waits for its outcome: up to five attempts
    // while the channel breaks (the same request id each time, so that the
    // helper never installs twice), giving up after 30 s without any frame.
    // True only for "ok"; the helper's reason is logged.
    bool InstallThroughSystemHelper();
    // Keeps the payload of the Debian package just installed (the file
    // itself, or the package inside the squashfs image) as the product's
    // seed. Logs why when it cannot.
    void KeepSeed() const;
    // Obtains administrator rights, makes sure the helper tool serves, and has
    // it run `command` (quoted by the helper's command-line rule). True only
    // for the reply "ok". Up to five attempts while the channel fails.
    bool ExecuteWithPriviledges(const std::string& command);

    // Disk images. Logged on "install" (the look-up's error on
    // "update_manager"); they never throw, except FindAvailableVolume, whose
    // file-system errors reach the caller.
    static bool MountVolume(const boost::filesystem::path& image,
                            const boost::filesystem::path& mountPoint);
    static void UnmountVolume(const boost::filesystem::path& mountPoint);
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base);
    std::string FindFileWithExtension(const boost::filesystem::path& directory,
                                      const std::string& extension);

    // The broker that grants this installer rights and installs the helper
    // tool (null: the platform's own, made on first use, which starts the
    // helper from the directory of the running executable). Copies keep it.
    void SetBroker(std::shared_ptr<Platform::IPrivilegeBroker> broker);

    // Called on the install thread once this installer has been run and
    // handed back (empty: nothing is called). Copies keep it.
    void SetOnFinished(std::function<void()> onFinished) { mOnFinished = std::move(onFinished); }
    const std::function<void()>& GetOnFinished() const { return mOnFinished; }

  private:
    std::string mDownloadUrl;
    boost::filesystem::path mFile;
    int64_t mStartingPosition = 0;
    std::string mExpectedSha256;
    SignedAnswer mSignedAnswer;
    std::atomic<UpdateStatus> mStatus{Error};
    bool mSilent = false;
    std::shared_ptr<Platform::IPrivilegeBroker> mBroker;
    std::function<void()> mOnFinished;
    struct DeltaSettings
    {
        bool mPatchedPackage = false;
        boost::filesystem::path mSeedCache;
    };
    DeltaSettings mDelta;
    std::atomic<bool> mPatchedPackageFailed{false};
    // No install progress is known in this system: always -1.
    std::atomic<double> mInstallProgress{-1.0};
};

} // namespace UpdateManager
} // namespace Korvane
