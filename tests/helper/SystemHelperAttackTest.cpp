// Attacks on the system helper by an unprivileged user (nobody) against the
// real helper running as root: downgrades through another path than the
// helper's record, reinstalls on demand, a descriptor whose reads never
// return, and a sparse file that would have root fill the disk. Root-only;
// the cases that mount skip (visibly) where the machine forbids mounting.
#include "SystemInstaller.h"
#include "SystemLayout.h"
#include "support/InstallerImageTestSupport.h"
#include "support/SystemHelperSupport.h"

#include "platform/FileLock.h"

#include "platform/MessageChannel.h"
#include "platform/ProcessRunner.h"
#include "support/TempDirectory.h"
#include "trust/AcceptedVersionRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
constexpr char kPackageName[] = "korvane-demo";
constexpr auto kEventBound = std::chrono::seconds(60);

// Polls the condition every 20 ms until kEventBound has passed. It tries once more after the
// deadline, so a condition that became true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Starts the world's helper with its standard error (its log) in `log`.
bool StartHelperLoggingTo(SystemHelperWorld& world, const fs::path& log)
{
    // The log is opened in append mode, so each helper start from UseFreshDpkgRoot adds to the
    // same file and HelperLog shows every run. The descriptor is closed again once the helper is
    // up.
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The test's own stderr is kept in `saved` so it can be put back after the start. If either
    // open or dup fails, the helper is not started and false is returned.
    const int saved = dup(STDERR_FILENO);
    if (file < 0 || saved < 0)
        return false;
    // Descriptor 2 points at the log only for the length of StartHelper, so output from what
    // starts in that window goes to the log. The test's later output goes to the original stderr.
    dup2(file, STDERR_FILENO);
    const bool started = world.StartHelper();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    return started;
}

// --- Debian packages: what dpkg's database holds decides -------------------

class DebianAttackTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        // A non-empty reason means this machine cannot mount. Every case here mounts images, so
        // the whole fixture skips with that reason shown.
        const std::string reason = MountingUnavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        mWorld = std::make_unique<SystemHelperWorld>();
        // An empty maker secret means key generation failed, and every release signed below would
        // be unusable.
        ASSERT_FALSE(mWorld->MakerSecret().empty()) << "minisign could not make a key";
        UseFreshDpkgRoot("dpkg-root");
    }

    void TearDown() override
    {
        // mWorld stays null when SetUp skipped before creating it, so there is nothing to stop or
        // unmount.
        if (!mWorld)
            return;
        mWorld->StopHelper(SIGTERM);
        // The helper is stopped first so it no longer uses its mounts. Sorting in descending order
        // puts a nested path such as "/r/a/b" before its parent "/r/a", so children are detached
        // before the mounts that hold them.
        std::vector<std::string> mounted = MountsUnder(fs::canonical(mWorld->Root()));
        std::sort(mounted.rbegin(), mounted.rend());
        for (const std::string& mountPoint : mounted)
            Platform::RunProcess({"/usr/bin/umount", "--lazy", mountPoint});
    }

    // The helper again, over a dpkg database of its own.
    void UseFreshDpkgRoot(const std::string& name)
    {
        // Any running helper is stopped before the database changes, so no helper keeps serving
        // the previous dpkg root.
        mWorld->StopHelper(SIGTERM);
        // Each name gives a separate directory under the world root, so cases cannot see each
        // other's dpkg state.
        mDpkgRoot = mWorld->Root() / name;
        ASSERT_TRUE(PrepareDpkgRoot(mDpkgRoot));
        mWorld->UseDpkgRoot(mDpkgRoot);
        ASSERT_TRUE(StartHelperLoggingTo(*mWorld, LogFile()));
    }

    fs::path LogFile() const { return mWorld->Root() / "helper.log"; }
    std::string HelperLog() const { return ReadFile(LogFile()); }

    fs::path DebOf(const std::string& version) const
    {
        // The package holds one file whose content is the version plus a newline. Tests read that
        // file to tell which version's files are on disk.
        DemoPackage package;
        package.mName = kPackageName;
        package.mVersion = version;
        package.mFiles = {{"opt/korvane-demo/version", version + "\n"}};
        // Each version is built in its own directory, debs/<version>, so builds of different
        // versions do not collide.
        const fs::path deb = BuildDeb(package, mWorld->Root() / "debs" / version);
        EXPECT_FALSE(deb.empty()) << "dpkg-deb could not build " << version;
        return deb;
    }

    // The package of `version` in an image named `name`.
    fs::path ImageOf(const std::string& version, const std::string& name = std::string()) const
    {
        // With no name given, 2.0.0 becomes images/2.0.0/korvane-demo_2.0.0.sqfs. Other names test
        // that the helper does not judge an image by its file name.
        const fs::path image =
            mWorld->Root() / "images" / version /
            (name.empty() ? std::string(kPackageName) + "_" + version + ".sqfs" : name);
        fs::create_directories(image.parent_path());
        EXPECT_TRUE(MakeImage(DebOf(version), image));
        return image;
    }

    std::string InstallAsNobody(const std::string& id, const std::string& sku,
                                const fs::path& image, const std::string& version) const
    {
        // The release is signed with the maker's key for the given SKU and version. The signed
        // image file itself is what the client hands over.
        const SignedReleaseFiles release =
            mWorld->SignImage(image, sku, version, mWorld->MakerSecret());
        return InstallAsUser(kNobody, *mWorld, id, sku, release, release.mImage);
    }

    // What an administrator does with apt or dpkg, past the helper.
    void InstallWithDpkg(const std::string& version) const
    {
        // dpkg is run directly by root against the test's database, so the helper's own record
        // never learns of this version.
        ASSERT_EQ(Platform::RunProcess({"/usr/bin/dpkg", "--root=" + mDpkgRoot.string(),
                                        "--install", DebOf(version).string()}),
                  0);
    }

    std::string Installed() const
    {
        // Reads the version from dpkg's database under this test's root, not from the helper's
        // record.
        return InstalledVersion("--root=" + mDpkgRoot.string(), kPackageName);
    }

    std::unique_ptr<SystemHelperWorld> mWorld;
    fs::path mDpkgRoot;
};

struct DowngradeCase
{
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* mName;
    // Brings the machine to its installed version (`installed`) by a way
    // other than the SKU the attack uses.
    std::function<void(DebianAttackTest&, const std::string& sku)> mPrepare;
    // The version dpkg must report after mPrepare, and it must still report it after the refused
    // install.
    const char* mInstalled;
    const char* mAttackSku; // appended to the case's SKU
    // The older version signed and offered in the downgrade request.
    const char* mOffered;
};
} // namespace

TEST_F(DebianAttackTest, AnOlderPackageIsRefusedWhicheverWayTheNewerOneCame)
{
    // In case 1 the helper's record says 2.0.0 while dpkg holds 3.0.0. In case 2 there is no
    // record. In case 3 the record is for product-3, and 1.0.0 is offered under product-3-beta.
    const DowngradeCase cases[] = {
        {.mName = "installed by the helper, then upgraded with dpkg by the administrator",
         .mPrepare =
             [](DebianAttackTest& test, const std::string& sku)
         {
             EXPECT_EQ(test.InstallAsNobody(sku + "-first", sku, test.ImageOf("2.0.0"), "2.0.0"),
                       "ok");
             test.InstallWithDpkg("3.0.0");
         },
         .mInstalled = "3.0.0",
         .mAttackSku = "",
         .mOffered = "2.0.0"},
        {.mName = "first installed with dpkg: the helper has no record",
         .mPrepare = [](DebianAttackTest& test, const std::string&)
         { test.InstallWithDpkg("2.0.0"); },
         .mInstalled = "2.0.0",
         .mAttackSku = "",
         .mOffered = "1.0.0"},
        {.mName = "installed by the helper for one SKU, offered older under another",
         .mPrepare =
             [](DebianAttackTest& test, const std::string& sku)
         {
             EXPECT_EQ(test.InstallAsNobody(sku + "-first", sku, test.ImageOf("3.0.0"), "3.0.0"),
                       "ok");
         },
         .mInstalled = "3.0.0",
         .mAttackSku = "-beta",
         .mOffered = "1.0.0"},
    };
    // Numbers the cases so that, for example, the second one uses SKU product-2 and database
    // dpkg-root-2.
    int index = 0;
    for (const DowngradeCase& downgrade : cases)
    {
        SCOPED_TRACE(downgrade.mName);
        // Each case on a database of its own, under SKUs of its own.
        const std::string sku = "product-" + std::to_string(++index);
        UseFreshDpkgRoot("dpkg-root-" + std::to_string(index));
        downgrade.mPrepare(*this, sku);
        // The install is only meaningful from the prepared state, so a wrong starting version
        // stops the test with the helper's log.
        ASSERT_EQ(Installed(), downgrade.mInstalled) << HelperLog();

        // For case 3 this is "product-3-beta", which has no helper record. For the other cases it
        // equals `sku`.
        const std::string attackSku = sku + downgrade.mAttackSku;
        // Request ids are kept across restarts: each case has its own.
        EXPECT_EQ(InstallAsNobody(sku + "-attack", attackSku, ImageOf(downgrade.mOffered),
                                  downgrade.mOffered),
                  std::string("refused: would downgrade ") + kPackageName + " from " +
                      downgrade.mInstalled + " to " + downgrade.mOffered)
            << HelperLog();
        EXPECT_EQ(Installed(), downgrade.mInstalled);
        // The package's file on disk still holds the installed version, so dpkg did not unpack the
        // older package even in part.
        EXPECT_EQ(ReadFile(mDpkgRoot / "opt/korvane-demo/version"),
                  std::string(downgrade.mInstalled) + "\n");
        // Nothing recorded for the attack's SKU, nothing left mounted.
        if (attackSku != sku)
        {
            // A refusal must not create an accepted-version record for a SKU that had none.
            EXPECT_FALSE(
                Trust::AcceptedVersionRecord(mWorld->StateRoot() / "state").Read(attackSku));
        }
        // No image stays mounted under the world root after the refusal.
        EXPECT_EQ(MountsUnder(fs::canonical(mWorld->Root())), std::vector<std::string>());
        EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
    }
}

TEST_F(DebianAttackTest, TheInstalledVersionReplayedIsAnsweredWithoutRunningDpkg)
{
    // The same image is reused for every request, so the replays offer exactly the installed
    // bytes.
    const fs::path image = ImageOf("2.0.0");
    ASSERT_EQ(InstallAsNobody("first", "replayed", image, "2.0.0"), "ok") << HelperLog();
    struct stat before
    {
    };
    // dpkg's status file's modification time is the witness: any dpkg run that changes its
    // database rewrites this file.
    ASSERT_EQ(stat((mDpkgRoot / "var/lib/dpkg/status").c_str(), &before), 0);

    // The request ids are new, so the "ok" cannot come from the answer stored for "first". It has
    // to come from the helper finding 2.0.0 already installed.
    for (const char* id : {"replay-1", "replay-2"})
    {
        SCOPED_TRACE(id);
        EXPECT_EQ(InstallAsNobody(id, "replayed", image, "2.0.0"), "ok") << HelperLog();
    }
    // dpkg never ran again: its database is untouched.
    struct stat after
    {
    };
    ASSERT_EQ(stat((mDpkgRoot / "var/lib/dpkg/status").c_str(), &after), 0);
    // Seconds and nanoseconds are both compared, so even a rewrite within the same second shows.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_THAT(HelperLog(), HasSubstr("korvane-demo 2.0.0 is installed already: dpkg not run"));
    EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
}

TEST_F(DebianAttackTest, AnImageIsKnownByItsBytesWhateverItsName)
{
    // Gives each request a new id: named-1, named-2 and named-3.
    int request = 0;
    // The names differ in extension and case. The versions rise from 2.0.0 to 2.2.0, so no request
    // is refused as a downgrade under the shared SKU "by-bytes".
    for (const auto& [name, version] :
         {std::pair<std::string, std::string>{"Demo.squashfs", "2.0.0"},
          {"Demo", "2.1.0"},
          {"Demo.SQFS", "2.2.0"}})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(InstallAsNobody("named-" + std::to_string(++request), "by-bytes",
                                  ImageOf(version, name), version),
                  "ok")
            << HelperLog();
        EXPECT_EQ(Installed(), version);
    }
    EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
}

// --- Copies: outside the locks, bounded by the free space -------------------

namespace
{
class CopyAttackTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        // Mounting is not checked here, because only the sparse-file case needs a tmpfs and it
        // checks for itself.
        if (geteuid() != 0)
            GTEST_SKIP() << "the system helper runs as root: run this test as root";
        mWorld = std::make_unique<SystemHelperWorld>();
        ASSERT_FALSE(mWorld->MakerSecret().empty()) << "minisign could not make a key";
    }

    void TearDown() override
    {
        if (mWorld)
            mWorld->StopHelper(SIGTERM);
        // Cleanups run in reverse order of registration, and after the helper has stopped, so
        // nothing it holds open blocks the unmount.
        for (auto unmount = mUnmount.rbegin(); unmount != mUnmount.rend(); ++unmount)
            (*unmount)();
    }

    fs::path LogFile() const { return mWorld->Root() / "helper.log"; }
    std::string HelperLog() const { return ReadFile(LogFile()); }

    // A release of `size` bytes signed for `sku`: the answer and a file of
    // that size in the client directory.
    SignedReleaseFiles ReleaseOfSize(const std::string& sku, off_t size, bool sparse) const
    {
        // The release file is made/<sku>.dmg, so each SKU gets its own file.
        const fs::path file = mWorld->Root() / "made" / (sku + ".dmg");
        fs::create_directories(file.parent_path());
        if (sparse)
        {
            // ftruncate sets the file's size without writing data, so the file claims `size` bytes
            // while using almost no blocks.
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            EXPECT_EQ(ftruncate(fd, size), 0);
            close(fd);
        }
        else
            WriteFile(file, std::string(static_cast<size_t>(size), 'x'));
        // Every release here is version 2.0.0 signed with the maker's key. Only the SKU and the
        // file differ.
        return mWorld->SignImage(file, sku, "2.0.0", mWorld->MakerSecret());
    }

    std::unique_ptr<SystemHelperWorld> mWorld;
    std::vector<std::function<void()>> mUnmount;
};

unsigned long long FreeBlocks(const fs::path& directory)
{
    struct statvfs space
    {
    };
    // Counts free blocks on the file system holding `directory`. It returns 0 when statvfs fails.
    return statvfs(directory.c_str(), &space) == 0 ? space.f_bfree : 0;
}
} // namespace

TEST_F(CopyAttackTest, ASparseFileOfTheSignedSizeIsRefusedBeforeAnythingIsWritten)
{
    // The helper's staging directory on a file system of 16 MiB.
    const fs::path staging = mWorld->StateRoot() / "staging";
    // The tmpfs is mounted over the staging directory before the helper starts, so the helper
    // copies into this 16 MiB space.
    fs::create_directories(staging);
    chmod(mWorld->StateRoot().c_str(), 0700);
    if (Platform::RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs",
                              staging.string()}) != 0)
        GTEST_SKIP() << "this machine does not let root mount a tmpfs";
    // The unmount is registered only after the mount succeeded, so TearDown undoes only what was
    // mounted.
    mUnmount.push_back([staging] { Platform::RunProcess({"/usr/bin/umount", staging.string()}); });
    ASSERT_TRUE(StartHelperLoggingTo(*mWorld, LogFile()));

    // 64 MiB that take no room: only the size claims them.
    const SignedReleaseFiles release = ReleaseOfSize("sparse", off_t(64) << 20, true);
    const unsigned long long freeBefore = FreeBlocks(staging);
    const std::string reply =
        InstallAsUser(kNobody, *mWorld, "sparse-1", "sparse", release, release.mImage);
    EXPECT_THAT(reply, StartsWith("refused: not enough space to copy the installer")) << reply;
    EXPECT_TRUE(fs::is_empty(staging));
    // Equal free-block counts show that no partial copy was written and then removed. The refusal
    // came before any write.
    EXPECT_EQ(FreeBlocks(staging), freeBefore);
}

TEST_F(CopyAttackTest, AStalledDescriptorHoldsOnlyItsOwnRequest)
{
#ifndef STALLING_FUSE
    GTEST_SKIP() << "stalling-fuse was not built (libfuse3-dev was missing at configure time)";
#else
    // Without read and write access to /dev/fuse, no FUSE file system can be served here.
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/fuse cannot be opened here: no FUSE file to stall on";
    ASSERT_TRUE(StartHelperLoggingTo(*mWorld, LogFile()));

    // nobody's installer: a FUSE file of the signed size whose reads never
    // return.
    constexpr off_t kSize = 65536;
    // A real file of 65536 bytes is signed. The FUSE file handed to the helper claims the same
    // size but never answers a read.
    const SignedReleaseFiles stalled = ReleaseOfSize("stalled", kSize, false);
    const fs::path mountPoint = mWorld->Root() / "fuse";
    fs::create_directories(mountPoint);
    const pid_t fuse =
        Platform::StartProcess({STALLING_FUSE, std::to_string(kSize), mountPoint.string()});
    ASSERT_GT(fuse, 0);
    const fs::path stallingFile = mountPoint / "installer";
    // Cleanup is registered before waiting for the mount, so the FUSE process is killed and
    // unmounted even when the test then skips.
    mUnmount.push_back(
        [fuse, mountPoint]
        {
            kill(fuse, SIGKILL);
            Platform::WaitProcess(fuse, true);
            Platform::RunProcess({"/usr/bin/umount", "--lazy", mountPoint.string()});
        });
    // The mount shows itself through the file appearing. If it never appears within kEventBound,
    // mounting FUSE is taken to be forbidden.
    if (!WaitFor([&] { return fs::exists(stallingFile); }))
        GTEST_SKIP() << "the FUSE file system did not come up (mounting FUSE is forbidden here)";

    // The stalled install runs as nobody in a child process, so the test goes on while that
    // request waits in its read.
    UserChild stalledUser(
        kNobody,
        [&] { return InstallAsUserHere(*mWorld, "stall-1", "stalled", stalled, stallingFile); });
    // The helper made the copy's file and waits in its first read.
    const fs::path copy = mWorld->StateRoot() / "staging" / (std::to_string(kNobody) + "-stall-1");
    // The copy file's existence shows the helper reached the copy and is now blocked reading the
    // FUSE file.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(copy); })) << HelperLog();

    // Meanwhile another user's install runs to its end.
    const SignedReleaseFiles other = mWorld->MakeRelease("other", "2.0.0", mWorld->MakerSecret());
    // Another user's install finishing here shows the stalled copy does not hold any lock that
    // installs need.
    EXPECT_EQ(InstallAsUser(kOtherUser, *mWorld, "other-1", "other", other, other.mImage), "ok")
        << HelperLog();
    EXPECT_EQ(mWorld->InstalledVersion(), "2.0.0");
    // And nobody gets one copy at a time.
    const SignedReleaseFiles second = ReleaseOfSize("second", 1024, false);
    EXPECT_EQ(InstallAsUser(kNobody, *mWorld, "stall-2", "second", second, second.mImage),
              "refused: an installer of this user is being copied already");

    // The stalled read ends when its file system goes: nobody is refused,
    // and no copy stays.
    kill(fuse, SIGKILL);
    Platform::WaitProcess(fuse, true);
    Platform::RunProcess({"/usr/bin/umount", "--lazy", mountPoint.string()});
    // Finish collects the reply the child received from the helper.
    EXPECT_THAT(stalledUser.Finish(), StartsWith("refused: the installer cannot be read"));
    // The copy is waited for, not checked at once, so removal that follows the reply still counts.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(copy); }));
#endif
}

// The order the stalled-descriptor case relies on, without FUSE: the copy
// is made (and could take for ever) before the install lock is taken.
TEST(SystemInstallerOrderTest, TheCopyIsMadeBeforeTheInstallLockIsTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the system helper's keys must be root's: run this test as root";
    SystemHelperWorld world;
    ASSERT_FALSE(world.MakerSecret().empty()) << "minisign could not make a key";
    // The installer is used in-process over the world's root, with no helper process, so the test
    // can watch it through the copy hook.
    const Helper::SystemLayout layout{world.Root().string()};
    std::string error;
    // Creates the state directories, such as staging, that a running helper would otherwise have
    // prepared.
    ASSERT_TRUE(Helper::PrepareStateDirectories(layout, error)) << error;
    Helper::SystemInstaller installer(
        layout, "",
        [](const std::vector<std::string>& arguments, int keep)
        {
            Platform::ProcessOptions options;
            options.keepDescriptor = keep;
            return Platform::RunProcess(arguments, options);
        },
        [] { return std::time(nullptr); }, Platform::InstallerTools(), [](const std::string&) {});
    bool copied = false;
    bool lockFree = false;
    installer.SetCopyHook(
        [&](const Helper::InstallRequest& request)
        {
            // At the moment of the hook, the copy must already exist under "<caller>-<id>" in
            // staging.
            copied = fs::exists(layout.StagingDirectory() /
                                (std::to_string(request.mCaller) + "-" + request.mId));
            // A zero-wait lock attempt succeeds only if no one holds the install lock. The
            // temporary lock is released at the end of the statement, so the installer can still
            // take it afterwards.
            lockFree =
                Platform::FileLock(layout.InstallLock(), std::chrono::milliseconds(0)).IsHeld();
        });

    const SignedReleaseFiles release = world.MakeRelease("order", "2.0.0", world.MakerSecret());
    // The installer receives an open descriptor rather than a path, as it would from a client.
    const int installerFile = open(release.mImage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(installerFile, 0);
    Helper::InstallRequest request;
    request.mId = "order-1";
    request.mSku = "order";
    request.mAnswer = release.mAnswer;
    request.mSignature = release.mSignature;
    request.mInstaller = installerFile;
    // mCaller is only a field here: the test process itself runs as root.
    request.mCaller = kNobody;
    EXPECT_EQ(installer.Install(request), "ok");
    close(installerFile);
    // Both flags are read after Install returns, and they only become true if the hook ran.
    EXPECT_TRUE(copied);
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(world.InstalledVersion(), "2.0.0");
    EXPECT_TRUE(world.StagingAndMountsEmpty());
}
