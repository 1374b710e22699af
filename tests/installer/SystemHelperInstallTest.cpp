// The updater's side of the system helper: a signed release goes to the
// system helper when it answers, else to the per-user helper as before.
// Root-only (the system helper runs as root): skipped visibly otherwise.
#include "InstallerTestSupport.h"

#include "interprocess/IPCCommon.h"
#include "platform/MessageChannel.h"
#include "platform/linux/LinuxPrivilegeBroker.h"
#include "resources/Installer.h"
#include "support/InstallerImageTestSupport.h"
#include "support/SystemHelperSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Korvane;
using namespace Korvane::Testing;
using Korvane::UpdateManager::Installer;
namespace fs = boost::filesystem;

namespace
{
// Product identifier given to the world when it makes or signs a release and to the installer's
// signed answer, so both name the same product.
constexpr char kSku[] = "demo-product";

// A bare if whose body is GTEST_SKIP, so text streamed after the macro becomes the skip reason and
// the test returns at once for a non-root effective user, before any world is built.
#define SKIP_UNLESS_ROOT()                                                                         \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "the system helper runs as root: run this test as root"

// Copies the release image into the world's Downloads directory as Demo.dmg, replacing any earlier
// copy, and returns a silent installer for it that is marked as installing and carries the
// product, answer and signature.
Installer SignedInstaller(const SystemHelperWorld& world, const SignedReleaseFiles& release)
{
    const fs::path file = world.Root() / "Downloads" / "Demo.dmg";
    fs::create_directories(file.parent_path());
    fs::copy_file(release.mImage, file, fs::copy_options::overwrite_existing);
    Installer installer("http://localhost/files/Demo.dmg", file, UpdateManager::InstallInProgress);
    // The three-argument constructor computes a status from empty versions, which
    // ComputeStatusTest shows to be Unknown, so InstallInProgress is set again before Run.
    installer.SetStatus(UpdateManager::InstallInProgress);
    installer.SetSilent(true);
    installer.SetSignedAnswer({kSku, release.mAnswer, release.mSignature});
    return installer;
}

// Answers "hello" like the system helper, then holds every install request
// without a word until it is destroyed.
class SilentSystemHelper
{
  public:
    // Listens on the system helper's socket path with mode 0666 so processes of any user can
    // connect; a failed Listen is a non-fatal failure showing the error, and Serve runs on its own
    // thread.
    SilentSystemHelper()
    {
        std::string error;
        EXPECT_TRUE(mServer.Listen(SystemHelperSocketPath(), 0666, error)) << error;
        mThread = std::thread([this] { mServer.Serve(Handler()); });
    }
    // mReleased is set under the lock before notifying, so a handler about to test the predicate
    // cannot miss the wakeup; release comes before Stop and join so a handler blocked on an
    // install request returns first.
    ~SilentSystemHelper()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReleased = true;
        }
        mChanged.notify_all();
        mServer.Stop();
        mThread.join();
    }

  private:
    // A hello request gets the system helper's reply, so the updater takes this socket for a live
    // system helper; any other request, including a null one, blocks until the destructor sets
    // mReleased and is then answered by closing the connection.
    Platform::MessageServer::Handler Handler()
    {
        return [this](const Platform::PeerCredentials&, const Platform::MessageDictionary* request,
                      bool)
        {
            Platform::MessageServer::Response response;
            response.action = Platform::MessageServer::Response::Action::Reply;
            if (request != nullptr &&
                request->at(IPC::kPropertyMessage).bytes == IPC::kRequestHello)
            {
                response.reply.emplace(IPC::kPropertyMessage,
                                       Platform::MessageValue::Data(IPC::kReplySystemHelper));
                return response;
            }
            std::unique_lock<std::mutex> lock(mMutex);
            // The predicate form covers spurious wakeups and a release that happened before this
            // wait began.
            mChanged.wait(lock, [this] { return mReleased; });
            response.action = Platform::MessageServer::Response::Action::Close;
            return response;
        };
    }

    Platform::MessageServer mServer;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReleased = false;
};
} // namespace

// With the world's helper running, the install must complete through it: the log names that path,
// the updater never logs its own mount step, and its volumes directory is left empty.
TEST(SystemHelperInstallTest, SignedReleaseIsInstalledByTheSystemHelperWithoutMountingHere)
{
    SKIP_UNLESS_ROOT();
    SystemHelperWorld world(PlatformRootEnvironment::Root());
    ASSERT_TRUE(world.StartHelper());
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret());
    Installer installer = SignedInstaller(world, release);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete) << log;
    EXPECT_NE(log.find("Installing through the system helper"), std::string::npos) << log;
    EXPECT_EQ(log.find("Mounting installer."), std::string::npos) << log;
    EXPECT_EQ(world.InstalledVersion(), "2.0.0");
    EXPECT_TRUE(fs::is_empty(Volumes()));
}

TEST(SystemHelperInstallTest, SignedSquashfsImageIsInstalledWithDpkgByTheSystemHelper)
{
    SKIP_UNLESS_ROOT();
    const std::string reason = MountingUnavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    SystemHelperWorld world(PlatformRootEnvironment::Root());
    // Packages go into a dpkg root inside the world, set before the helper starts; the checks
    // below query that root through --root.
    const fs::path dpkgRoot = world.Root() / "dpkg-root";
    ASSERT_TRUE(PrepareDpkgRoot(dpkgRoot));
    world.UseDpkgRoot(dpkgRoot);
    ASSERT_TRUE(world.StartHelper());
    DemoPackage package;
    package.mVersion = "2.0.0";
    package.mFiles = {{"opt/korvane-demo/version", "2.0.0\n"}};
    const fs::path deb = BuildDeb(package, world.Root() / "debs");
    ASSERT_FALSE(deb.empty());
    const fs::path image = world.Root() / "images" / "Demo-2.0.0.sqfs";
    fs::create_directories(image.parent_path());
    ASSERT_TRUE(MakeImage(deb, image));
    const SignedReleaseFiles release = world.SignImage(image, kSku, "2.0.0", world.MakerSecret());

    // SignedInstaller names its copy Demo.dmg, so these steps repeat its work with a .sqfs name
    // for the squashfs image.
    const fs::path file = world.Root() / "Downloads" / "Demo.sqfs";
    fs::create_directories(file.parent_path());
    fs::copy_file(release.mImage, file, fs::copy_options::overwrite_existing);
    Installer installer("http://localhost/files/Demo.sqfs", file, UpdateManager::InstallInProgress);
    installer.SetStatus(UpdateManager::InstallInProgress);
    installer.SetSilent(true);
    installer.SetSignedAnswer({kSku, release.mAnswer, release.mSignature});
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete) << log;
    EXPECT_NE(log.find("Installing through the system helper"), std::string::npos) << log;
    EXPECT_EQ(InstalledVersion("--root=" + dpkgRoot.string(), "korvane-demo"), "2.0.0");
    EXPECT_EQ(ReadFile(dpkgRoot / "opt/korvane-demo/version"), "2.0.0\n");
    // The root is made canonical, resolving symlinks in the temp path, before mounts under it are
    // listed; none may remain.
    EXPECT_EQ(MountsUnder(fs::canonical(world.Root())), std::vector<std::string>());
    EXPECT_TRUE(world.StagingAndMountsEmpty());
}

TEST(SystemHelperInstallTest, RefusalIsAFailedInstallWithTheHelpersReasonInTheLog)
{
    SKIP_UNLESS_ROOT();
    SystemHelperWorld world(PlatformRootEnvironment::Root());
    ASSERT_TRUE(world.StartHelper());
    // Signed with a secret other than the maker's, so the helper refuses it; both the updater's
    // failure line and the helper's own reason must reach the log, and nothing is installed.
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.StrangerSecret());
    Installer installer = SignedInstaller(world, release);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::Error);
    EXPECT_NE(log.find("The system helper did not install"), std::string::npos) << log;
    EXPECT_NE(log.find("refused: unknown key"), std::string::npos) << log;
    EXPECT_EQ(world.InstalledVersion(), "");
}

TEST(SystemHelperInstallTest, HelperKilledMidInstallTheUpdatersRetryStartsItAgainAndInstallsOnce)
{
    SKIP_UNLESS_ROOT();
    SystemHelperWorld world(PlatformRootEnvironment::Root());
    // The tool is renamed to .real and replaced by a script that appends started to
    // installer.started two directories up, polls up to 600 times at 0.1 s for installer.go, then
    // runs the real tool with the same arguments and appends done only if it succeeds.
    const fs::path tool = world.Root() / "usr/sbin/installer";
    fs::rename(tool, tool.string() + ".real");
    WriteFile(
        tool,
        "#!/bin/sh\nroot=\"$(dirname \"$0\")/../..\"\necho started >> \"$root/installer.started\"\n"
        "n=0\nwhile [ ! -e \"$root/installer.go\" ] && [ $n -lt 600 ]; do sleep 0.1; "
        "n=$((n+1)); done\n\"$0.real\" \"$@\" && echo done >> \"$root/installer.done\"\n");
    chmod(tool.c_str(), 0755);
    ASSERT_TRUE(world.StartActivator());
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret());
    Installer installer = SignedInstaller(world, release);
    std::string log;
    // Run goes on another thread because it blocks inside the script until installer.go exists,
    // which this thread writes only after killing the helper.
    std::thread install([&] { log = CaptureLog([&] { installer.Run(); }); });
    const fs::path started = world.Root() / "installer.started";
    for (int wait = 0; wait < 600 && !fs::exists(started); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Recorded before the kill but asserted only after join, so a failed assertion never leaves
    // the install thread running.
    const bool installerStarted = fs::exists(started);
    world.KillActivatedHelper();
    WriteFile(world.Root() / "installer.go", "");
    install.join();
    ASSERT_TRUE(installerStarted);
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete) << log;
    EXPECT_NE(log.find("The system helper's channel failed"), std::string::npos) << log;
    // Two starts: the one killed mid-install and the one the updater's retry brings up;
    // installer.done holding a single line shows the real tool finished exactly once.
    EXPECT_EQ(world.ActivatedHelperStarts(), 2);
    EXPECT_EQ(ReadFile(world.Root() / "installer.done"), "done\n");
    EXPECT_EQ(world.InstalledVersion(), "2.0.0");
}

// Not root-only: with no system helper listening, the updater falls back to a per-user helper
// launched through a broker from the build's bin directory.
TEST(SystemHelperInstallTest, WithoutASystemHelperThePerUserHelperInstalls)
{
    SystemHelperWorld world(PlatformRootEnvironment::Root());
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret());
    auto broker =
        std::make_shared<Platform::LinuxPrivilegeBroker>(std::string(UPDATER_BINARY_DIR) + "/bin");
    Installer installer = SignedInstaller(world, release);
    installer.SetBroker(broker);
    const std::string log = CaptureLog([&] { installer.Run(); });
    StopProcess(broker->StartedHelperPid());
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete) << log;
    EXPECT_NE(log.find("No system helper answers: installing through the per-user helper"),
              std::string::npos)
        << log;
    EXPECT_EQ(world.InstalledVersion(), "2.0.0");
}

TEST(SystemHelperInstallTest, AHelperSilentForThirtySecondsFailsTheInstall)
{
    SystemHelperWorld world(PlatformRootEnvironment::Root());
    const SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret());
    // Declared before the installer, so it is destroyed after it, releasing the handler still
    // blocked on the install request once Run has given up.
    SilentSystemHelper helper;
    Installer installer = SignedInstaller(world, release);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::Error);
    EXPECT_NE(log.find("The system helper sent nothing for 30 s: giving up"), std::string::npos)
        << log;
}
