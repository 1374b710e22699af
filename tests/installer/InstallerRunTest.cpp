/*
 * These tests drive Installer::Run and its privileged calls under the test platform root. Disk
 * images are archives made by MakeArchive and are mounted under Volumes(), and the open tool's log
 * shows what would have been shown to the user. RealBroker starts the built helper. ScriptedBroker
 * answers authorization as told and counts its calls. DroppingHelper takes the helper's socket and
 * closes every connection unanswered. Each test checks the final status, the log text and, where
 * an image is involved, that the mount point is empty again afterwards.
 */
#include "InstallerTestSupport.h"

#include "interprocess/IPCCommon.h"
#include "platform/MessageChannel.h"
#include "platform/linux/LinuxPrivilegeBroker.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <thread>
#include <utility>

using namespace Korvane;
using namespace Korvane::Testing;
using Korvane::UpdateManager::Installer;
using Korvane::UpdateManager::UpdateStatus;
namespace fs = boost::filesystem;

namespace
{
fs::path Root()
{
    return PlatformRootEnvironment::Root();
}

// The real broker, starting the built helper; stops it afterwards.
class RealBroker
{
  public:
    // The broker starts the helper found in the build's bin folder.
    RealBroker()
        : mBroker(std::make_shared<Platform::LinuxPrivilegeBroker>(std::string(UPDATER_BINARY_DIR) +
                                                                   "/bin"))
    {
    }
    // Stops whatever helper this broker started, so no helper outlives the test.
    ~RealBroker() { StopProcess(mBroker->StartedHelperPid()); }

    // Hands this broker to `installer`.
    void Serve(Installer& installer) const { installer.SetBroker(mBroker); }

  private:
    std::shared_ptr<Platform::LinuxPrivilegeBroker> mBroker;
};

// A broker that answers as told and counts its calls.
class ScriptedBroker : public Platform::IPrivilegeBroker
{
  public:
    explicit ScriptedBroker(bool grant) : mGrant(grant) {}
    // Each call is counted, so tests can check how often authorization was asked for.
    bool Authorize() override
    {
        ++mAuthorizations;
        return mGrant;
    }
    // Blessing always succeeds, so the installer goes on to the channel, where DroppingHelper
    // counts the attempts.
    bool BlessHelper(const std::string&) override
    {
        ++mBlessings;
        return true;
    }
    std::atomic<int> mAuthorizations{0};
    std::atomic<int> mBlessings{0};

  private:
    const bool mGrant;
};

// Listens on the helper's socket in place of the helper, counts requests
// and drops each connection without answering.
class DroppingHelper
{
  public:
    DroppingHelper()
    {
        std::string error;
        // EXPECT rather than ASSERT, because a constructor cannot return early. A listen failure
        // is reported and the test carries on.
        EXPECT_TRUE(mServer.Listen(HelperSocketPath(), 0600, error)) << error;
        mThread = std::thread(
            [this]
            {
                mServer.Serve(
                    [this](const Platform::PeerCredentials&,
                           const Platform::MessageDictionary* request, bool)
                    {
                        // Only non-null requests are counted. Every call answers with Close, so
                        // the installer sees each connection dropped.
                        if (request != nullptr)
                            ++mRequests;
                        Platform::MessageServer::Response response;
                        response.action = Platform::MessageServer::Response::Action::Close;
                        return response;
                    });
            });
    }
    ~DroppingHelper()
    {
        // Stop must come before join, so that Serve returns on the server thread.
        mServer.Stop();
        mThread.join();
    }
    std::atomic<int> mRequests{0};

  private:
    Platform::MessageServer mServer;
    std::thread mThread;
};

Installer MakeInstaller(const fs::path& file, bool silent)
{
    Installer installer("http://localhost/x", file, UpdateManager::InstallInProgress);
    installer.SetStatus(UpdateManager::InstallInProgress);
    installer.SetSilent(silent);
    return installer;
}

std::string OpenLog()
{
    const fs::path log = Root() / "open.log";
    return fs::exists(log) ? ReadFile(log) : std::string();
}

// An empty Volumes() folder shows that any image mounted during the run was unmounted again.
bool VolumesEmpty()
{
    return fs::is_empty(Volumes());
}
} // namespace

TEST(InstallerRunTest, SilentInstallOfAnImageInstallsItsPackageThroughTheHelper)
{
    RealBroker broker;
    // The spaces in "Down loads" and "Product 2.pkg" check that paths with spaces survive the trip
    // through the helper.
    const fs::path package = Root() / "stage" / "Product 2.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Product.app/version", "2.0"}}));
    const fs::path image = Root() / "Down loads" / "Setup.dmg";
    ASSERT_TRUE(MakeArchive(image, {{"Readme.txt", "r"}, {"Product 2.pkg", ReadFile(package)}}));

    Installer installer = MakeInstaller(image, true);
    broker.Serve(installer);
    installer.Run();
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete);
    // A progress of -1.0 is expected once the install is complete.
    EXPECT_EQ(installer.GetProgress(), -1.0);
    EXPECT_EQ(ReadFile(Root() / "Applications/Product.app/version"), "2.0");
    EXPECT_TRUE(fs::exists(Root() / "var/db/receipts/Product 2.pkg.receipt"));
    EXPECT_TRUE(VolumesEmpty());
}

TEST(InstallerRunTest, ImageWithoutPackageEndsInErrorAndIsUnmounted)
{
    const fs::path image = Root() / "Empty.dmg";
    // "Product.PKG" in upper case is not taken as a package, so the image counts as holding none
    // and the run ends in Error.
    ASSERT_TRUE(MakeArchive(image, {{"Readme.txt", "r"}, {"Product.PKG", "p"}}));
    Installer installer = MakeInstaller(image, true);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::Error);
    EXPECT_NE(log.find("Error during install of " + image.string()), std::string::npos) << log;
    EXPECT_NE(log.find(" unmounted succesfully"), std::string::npos) << log;
    EXPECT_TRUE(VolumesEmpty());
}

TEST(InstallerRunTest, FileChangedSinceItsVerificationIsNeitherInstalledNorOpened)
{
    RealBroker broker;
    const fs::path package = Root() / "stage" / "Product.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Product.app/version", "6.6"}}));
    const fs::path image = Root() / "Swapped.dmg";
    ASSERT_TRUE(MakeArchive(image, {{"Product.pkg", ReadFile(package)}}));
    // One the user would be given to open, as it cannot be attached.
    const fs::path unmountable = Root() / "Swapped broken.dmg";
    WriteFile(unmountable, "no archive");

    // Four runs: a mountable image and an unattachable file, each silent and not silent.
    for (const auto& [file, silent] : {std::pair{image, true}, std::pair{image, false},
                                       std::pair{unmountable, true}, std::pair{unmountable, false}})
    {
        SCOPED_TRACE(file.string() + (silent ? ", silent" : ""));
        Installer installer = MakeInstaller(file, silent);
        broker.Serve(installer);
        // A digest of 64 'a' characters does not match either file. Every run must stop before
        // installing, opening or mounting anything.
        installer.SetExpectedSha256(std::string(64, 'a'));
        const std::string log = CaptureLog([&] { installer.Run(); });
        EXPECT_EQ(installer.GetStatus(), UpdateManager::Error);
        EXPECT_NE(log.find("was verified: not installing it"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(Root() / "Applications/Product.app/version"));
        // Even the unattachable file, which otherwise is opened for the user, must not be opened
        // here.
        EXPECT_EQ(OpenLog(), "");
        EXPECT_TRUE(VolumesEmpty());
    }
}

TEST(InstallerRunTest, MissingFileMeansTheUpdateIsNeededAgain)
{
    const fs::path file = Root() / "gone.dmg";
    Installer installer = MakeInstaller(file, true);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::UpdateNeeded);
    EXPECT_NE(log.find("\"" + file.string() + "\" does not exist"), std::string::npos) << log;
    // A missing file stops the run before any mount attempt.
    EXPECT_EQ(log.find("Mounting installer."), std::string::npos) << log;
}

TEST(InstallerRunTest, NotSilentOpensThePackageInsideTheImageAndWaits)
{
    const fs::path image = Root() / "Open.dmg";
    ASSERT_TRUE(MakeArchive(image, {{"Product.pkg", "p"}}));
    Installer installer = MakeInstaller(image, false);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete);
    // The package is opened from inside the mounted image, at Volumes()/updatemanager.
    const std::string mounted = Volumes() + "/updatemanager/Product.pkg";
    EXPECT_EQ(OpenLog(), mounted + "\n");
    EXPECT_NE(log.find("Open installer " + mounted), std::string::npos) << log;
    EXPECT_TRUE(VolumesEmpty());
}

TEST(InstallerRunTest, UpperCaseDmgAndPlainPackagesArePassedOnUnchanged)
{
    // An upper-case ".DMG" is not mounted but handed to the open tool as it is, just like a plain
    // ".pkg".
    for (const char* name : {"Setup.DMG", "Direct.pkg"})
    {
        const fs::path file = Root() / name;
        WriteFile(file, "not mounted");
        Installer installer = MakeInstaller(file, false);
        fs::remove(Root() / "open.log");
        installer.Run();
        EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete);
        EXPECT_EQ(OpenLog(), file.string() + "\n");
    }
}

TEST(InstallerRunTest, UnmountableImageIsOpenedForTheUser)
{
    const fs::path image = Root() / "Broken.dmg";
    WriteFile(image, "no archive");
    Installer installer = MakeInstaller(image, false);
    const std::string log = CaptureLog([&] { installer.Run(); });
    EXPECT_EQ(installer.GetStatus(), UpdateManager::InstallComplete);
    EXPECT_EQ(OpenLog(), image.string() + "\n");
    // The log names the mount point that failed and says the image itself is opened instead.
    EXPECT_NE(log.find("\"" + Volumes() +
                       "/updatemanager\" has not been mounted. Opening the dmg so that the user "
                       "can install anyway."),
              std::string::npos)
        << log;
}

TEST(InstallerRunTest, RefusedAdministratorRightsEndInErrorAndSendNothing)
{
    // Authorization is refused, so nothing may reach the helper's socket.
    auto broker = std::make_shared<ScriptedBroker>(false);
    DroppingHelper helper;
    const fs::path package = Root() / "Refused.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Refused.app/", ""}}));
    Installer installer = MakeInstaller(package, true);
    installer.SetBroker(broker);
    installer.Run();
    EXPECT_EQ(installer.GetStatus(), UpdateManager::Error);
    // Authorization is asked once, blessing is never asked and no request is sent.
    EXPECT_EQ(broker->mAuthorizations, 1);
    EXPECT_EQ(broker->mBlessings, 0);
    EXPECT_EQ(helper.mRequests, 0);
}

TEST(InstallerRunTest, FailingChannelIsTriedFiveTimes)
{
    auto broker = std::make_shared<ScriptedBroker>(true);
    DroppingHelper helper;
    // A default-constructed installer is enough for ExecuteWithPriviledges.
    Installer installer;
    installer.SetBroker(broker);
    EXPECT_FALSE(installer.ExecuteWithPriviledges("/usr/sbin/installer -pkg /x.pkg"));
    // All five attempts reach the socket and are dropped, yet the helper is blessed only once.
    EXPECT_EQ(helper.mRequests, 5);
    EXPECT_EQ(broker->mBlessings, 1);
}

TEST(InstallerRunTest, ReplyOtherThanOkIsAFailure)
{
    RealBroker broker;
    Installer installer;
    broker.Serve(installer);
    // The real helper refuses anything but its package installer.
    EXPECT_FALSE(installer.ExecuteWithPriviledges("/bin/true"));
    // Opening a package that does not exist, with the second argument true, must also give false.
    EXPECT_FALSE(installer.OpenInstaller((Root() / "no such.pkg").string(), true));
}
