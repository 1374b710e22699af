#pragma once

#include "platform/MessageFrame.h"
#include "support/TempDirectory.h"

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// Another unprivileged user than nobody ("daemon" on Debian).
constexpr uid_t kOtherUser = 1;

// Runs `work` in a child process with the rights of `user` (group nogroup,
// no supplementary groups) and returns what it returned, or "<child failed>".
// The child has no thread but the one that forked.
std::string RunAsUser(uid_t user, const std::function<std::string()>& work);

// RunAsUser in two steps: Start forks (from the calling thread) and returns
// at once; Finish waits for the child and returns what `work` returned.
class UserChild
{
  public:
    UserChild(uid_t user, const std::function<std::string()>& work);
    ~UserChild();
    UserChild(const UserChild&) = delete;
    UserChild& operator=(const UserChild&) = delete;
    std::string Finish();

  private:
    pid_t mPid = -1;
    int mOutput = -1;
};

// A signed release for the system helper: a stand-in disk image holding a
// package that installs Applications/Product.app/version, the resource answer
// describing it and the minisign signature of the answer.
struct SignedReleaseFiles
{
    boost::filesystem::path mImage;
    std::string mAnswer;
    std::string mSignature;
};

// A private platform root with the stand-in tools, a maker key pair made by
// the real minisign (trusted in <root>/etc/updater/trusted-keys) and a
// stranger's pair (not trusted), a client directory every user can read,
// and the system helper running as root over it. `root`: an existing
// platform root to use instead of a temp directory of its own.
class SystemHelperWorld
{
  public:
    explicit SystemHelperWorld(const boost::filesystem::path& root = {});
    ~SystemHelperWorld();
    SystemHelperWorld(const SystemHelperWorld&) = delete;
    SystemHelperWorld& operator=(const SystemHelperWorld&) = delete;

    const boost::filesystem::path& Root() const { return mRootPath; }
    boost::filesystem::path ClientDirectory() const { return mRootPath / "client"; }
    std::string SocketPath() const;
    boost::filesystem::path StateRoot() const { return Root() / "var/lib/updater"; }
    const std::string& MakerSecret() const { return mMakerSecret; }
    const std::string& StrangerSecret() const { return mStrangerSecret; }
    void RemoveTrustedKeys();

    // Has the helpers started from now on keep dpkg's database and the
    // packages' files under `root` (--dpkg-root) instead of the machine's.
    void UseDpkgRoot(const boost::filesystem::path& root) { mDpkgRoot = root; }

    // Starts the helper (`UpdaterHelper --system --platform-root ROOT`), or
    // `launcher` followed by that command line; waits until it serves.
    bool StartHelper(const std::vector<std::string>& launcher = {});
    // Ends it with `signal` and reaps it.
    void StopHelper(int signal);
    pid_t HelperPid() const { return mHelper; }

    // Serves the socket as a socket unit does: this process listens (0666)
    // and starts the helper with the socket (LISTEN_FDS) whenever a
    // connection waits and no helper runs, so that a helper that was killed
    // is started again by the next request. Ends with the world.
    bool StartActivator();
    // Kills the helper the activator started last, if it runs.
    void KillActivatedHelper();
    int ActivatedHelperStarts() const;

    // Writes an image for `version` and signs an answer describing it.
    // `expiresIn`: seconds from now (negative: expired already).
    SignedReleaseFiles MakeRelease(const std::string& sku, const std::string& version,
                                   const std::string& secret, long expiresIn = 3600) const;
    // Signs an answer describing `image` (any file: a squashfs image, a
    // corrupt one) as release `version`, published under the image's name;
    // the image is copied into the client directory for every user to read.
    // `extraMembers`: more members of the resource, as JSON text starting
    // with a comma (a payload's size and SHA-256, say).
    SignedReleaseFiles SignImage(const boost::filesystem::path& image, const std::string& sku,
                                 const std::string& version, const std::string& secret,
                                 long expiresIn = 3600,
                                 const std::string& extraMembers = std::string()) const;

    std::string InstalledVersion() const;
    bool StagingAndMountsEmpty() const;

  private:
    std::vector<std::string> HelperCommand() const;
    SignedReleaseFiles SignRelease(const boost::filesystem::path& image,
                                   const std::string& publishedName, const std::string& sku,
                                   const std::string& version, const std::string& secret,
                                   long expiresIn,
                                   const std::string& extraMembers = std::string()) const;

    struct Activator;
    std::unique_ptr<TempDirectory> mOwnedRoot;
    std::unique_ptr<Activator> mActivator;
    boost::filesystem::path mRootPath;
    boost::filesystem::path mDpkgRoot;
    std::string mMakerSecret;
    std::string mStrangerSecret;
    pid_t mHelper = -1;
};

// The install request as the updater sends it, with the installer open at
// `installerFd` (ownership passes to the dictionary).
Platform::MessageDictionary InstallRequestFor(const std::string& id, const std::string& sku,
                                              const std::string& answer,
                                              const std::string& signature, int installerFd);

// Sends `request` to the helper's socket and returns the reply's message
// text, or "<status N>" when the exchange failed.
std::string Exchange(const std::string& socketPath, const Platform::MessageDictionary& request);

// In the calling process: opens `installer`, sends the install request and
// returns the reply.
std::string InstallAsUserHere(const SystemHelperWorld& world, const std::string& id,
                              const std::string& sku, const SignedReleaseFiles& release,
                              const boost::filesystem::path& installer);

// As `user`: opens `installer`, sends the install request and returns the reply.
std::string InstallAsUser(uid_t user, const SystemHelperWorld& world, const std::string& id,
                          const std::string& sku, const SignedReleaseFiles& release,
                          const boost::filesystem::path& installer);

} // namespace Testing
} // namespace Korvane
