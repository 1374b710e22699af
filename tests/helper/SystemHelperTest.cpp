// The system helper as root over a private platform root, asked by
// unprivileged users. Root-only: skipped (visibly) for anyone else.
#include "support/SystemHelperSupport.h"

#include "interprocess/CommandLineText.h"
#include "interprocess/IPCCommon.h"
#include "platform/MessageChannel.h"
#include "platform/ProcessRunner.h"
#include "support/PlatformStandIns.h"
#include "support/TempDirectory.h"
#include "trust/AcceptedVersionRecord.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;

namespace
{
// The SKU every release in this file is signed for, except the "another product" case.
constexpr char kSku[] = "demo-product";

// Used at the top of SetUp. GTEST_SKIP returns from SetUp, and gtest then skips the test body.
#define SKIP_UNLESS_ROOT()                                                                         \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "the system helper runs as root: run this test as root"

class SystemHelperTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        // Each test gets its own world, with a private root, keys and socket.
        mWorld = std::make_unique<SystemHelperWorld>();
        ASSERT_FALSE(mWorld->MakerSecret().empty()) << "minisign could not make a key";
    }
    std::unique_ptr<SystemHelperWorld> mWorld;
};

std::string Hello(const std::string& socketPath)
{
    // A hello request is a dictionary with one message entry. The helper answers it with its mode,
    // which the install test expects to be "system".
    Platform::MessageDictionary request;
    request.emplace(IPC::kPropertyMessage, Platform::MessageValue::Data(IPC::kRequestHello));
    return Exchange(socketPath, request);
}

// Connects as the calling user; -1 when nothing accepts.
int Connect(const std::string& socketPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied with its terminating zero, so sun_path ends where the path does.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // A failed socket or connect both give -1. A socket that was created but not connected is
    // closed first.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}
} // namespace

TEST_F(SystemHelperTest, RefusesToStartWithoutRoot)
{
    const std::string helper = std::string(UPDATER_BINARY_DIR) + "/bin/UpdaterHelper";
    const fs::path errors = mWorld->ClientDirectory() / "errors.txt";
    // The file is made by root and opened to everyone, so the helper, started as nobody, can write
    // its errors there.
    WriteFile(errors, "");
    chmod(errors.c_str(), 0666);
    const std::string result =
        RunAsUser(kNobody,
                  [&]
                  {
                      const int fd =
                          open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                      // The helper's stderr is the file.
                      dup2(fd, STDERR_FILENO);
                      const int status = Platform::RunProcess(
                          {helper, "--system", "--platform-root", mWorld->Root().string()});
                      return std::to_string(status);
                  });
    // Exit status 1, and no socket is created, when the helper is started by a user other than
    // root.
    EXPECT_EQ(result, "1");
    const std::string text = ReadFile(errors);
    // rfind at position 0 is a prefix test: the single error line must begin with the program's
    // name.
    EXPECT_EQ(text.rfind("UpdaterHelper: ", 0), 0u) << text;
    // Exactly one newline means the refusal is one line long.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(fs::exists(mWorld->SocketPath()));
}

TEST_F(SystemHelperTest, InstallsASignedReleaseForAnUnprivilegedUserOnce)
{
    // The helper must take its root from its command line: a different root
    // in the environment is ignored.
    setenv("UPDATER_PLATFORM_ROOT", "/nonexistent-root", 1);
    ASSERT_TRUE(mWorld->StartHelper());
    unsetenv("UPDATER_PLATFORM_ROOT");
    struct stat socketStatus
    {
    };
    ASSERT_EQ(stat(mWorld->SocketPath().c_str(), &socketStatus), 0);
    // The socket is open to every user (0666), while the state root is root's alone: mode 0700,
    // owner uid 0.
    EXPECT_EQ(socketStatus.st_mode & 0777, 0666u);
    struct stat stateStatus
    {
    };
    ASSERT_EQ(stat(mWorld->StateRoot().c_str(), &stateStatus), 0);
    EXPECT_EQ(stateStatus.st_mode & 0777, 0700u);
    EXPECT_EQ(stateStatus.st_uid, 0u);
    EXPECT_EQ(RunAsUser(kNobody, [&] { return Hello(mWorld->SocketPath()); }), "system");

    // Counts the runs of the package installer.
    const fs::path installer = mWorld->Root() / "usr/sbin/installer";
    fs::rename(installer, installer.string() + ".real");
    // The wrapper appends "run" to installer.runs two levels above usr/sbin, which is the world's
    // root, and then runs the real installer with the same arguments.
    WriteFile(installer, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/../../installer.runs\"\n"
                         "exec \"$0.real\" \"$@\"\n");
    chmod(installer.c_str(), 0755);

    const SignedReleaseFiles release = mWorld->MakeRelease(kSku, "2.0.0", mWorld->MakerSecret());
    EXPECT_EQ(InstallAsUser(kNobody, *mWorld, "request-1", kSku, release, release.mImage), "ok");
    EXPECT_EQ(mWorld->InstalledVersion(), "2.0.0");
    // The helper's own record now holds 2.0.0 for the SKU.
    EXPECT_EQ(Trust::AcceptedVersionRecord(mWorld->StateRoot() / "state").Read(kSku), "2.0.0");
    EXPECT_TRUE(mWorld->StagingAndMountsEmpty());

    // A retry (the reply was lost, say) gets the first outcome, even from
    // another helper process, and installs nothing again.
    mWorld->StopHelper(SIGTERM);
    ASSERT_TRUE(mWorld->StartHelper());
    // Same request id after a restart. A second "run" line would mean the installer ran again.
    EXPECT_EQ(InstallAsUser(kNobody, *mWorld, "request-1", kSku, release, release.mImage), "ok");
    EXPECT_EQ(ReadFile(mWorld->Root() / "installer.runs"), "run\n");
}

struct RefusalCase
{
    const char* mName;
    // Prepares the world and the request; returns the file the client opens.
    std::function<fs::path(SystemHelperWorld&, SignedReleaseFiles&)> mArrange;
    uid_t mCaller;
    // Matched as a prefix, since refusals may go on with details.
    const char* mExpectedReply; // a prefix of the reply
};

TEST_F(SystemHelperTest, RefusesEveryUnverifiedInstallAndInstallsNothing)
{
    const RefusalCase cases[] = {
        {"descriptor of another file than the signed one",
         [](SystemHelperWorld& world, SignedReleaseFiles& release)
         {
             // The signed answer describes the 2.0.0 image, but the client hands over a different
             // 9.0.0 file.
             const SignedReleaseFiles other = world.MakeRelease(kSku, "9.0.0", world.MakerSecret());
             (void)release;
             return other.mImage;
         },
         kNobody, "refused: the installer"},
        {"file changed after the client checked it",
         [](SystemHelperWorld&, SignedReleaseFiles& release)
         {
             std::string bytes = ReadFile(release.mImage);
             // One byte in the middle is changed after signing, so the file's hash no longer
             // matches the signed one.
             bytes[bytes.size() / 2] ^= 0x5a;
             WriteFile(release.mImage, bytes);
             return release.mImage;
         },
         kNobody, "refused: the installer's SHA-256"},
        {"unsigned answer",
         [](SystemHelperWorld&, SignedReleaseFiles& release)
         {
             release.mSignature.clear();
             return release.mImage;
         },
         kNobody, "refused: "},
        {"answer signed by an untrusted key",
         [](SystemHelperWorld& world, SignedReleaseFiles& release)
         {
             release = world.MakeRelease(kSku, "2.0.0", world.StrangerSecret());
             return release.mImage;
         },
         kNobody, "refused: unknown key"},
        {"expired answer",
         [](SystemHelperWorld& world, SignedReleaseFiles& release)
         {
             // The -60 makes an answer that the helper refuses as already expired, as the expected
             // reply shows.
             release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret(), -60);
             return release.mImage;
         },
         kNobody, "refused: the answer expired at"},
        {"rollback below the helper's own record (the user's own record is gone)",
         [](SystemHelperWorld& world, SignedReleaseFiles& release)
         {
             std::string error;
             // Writes 3.0.0 straight into the helper's record, so the signed 2.0.0 is older than
             // what the helper accepted before.
             Trust::AcceptedVersionRecord(world.StateRoot() / "state").Write(kSku, "3.0.0", error);
             return release.mImage;
         },
         kNobody, "refused: version 2.0.0 is older than version 3.0.0"},
        {"answer for another product",
         [](SystemHelperWorld&, SignedReleaseFiles& release) { return release.mImage; }, kNobody,
         "refused: the signed answer describes another product"},
        {"no trusted key at all",
         [](SystemHelperWorld& world, SignedReleaseFiles& release)
         {
             world.RemoveTrustedKeys();
             return release.mImage;
         },
         kNobody, "refused: no trusted key"},
    };
    for (const RefusalCase& refusal : cases)
    {
        SCOPED_TRACE(refusal.mName);
        // Each case gets a fresh world rather than mWorld, so keys, records and files changed by
        // one case do not reach the next.
        SystemHelperWorld world;
        ASSERT_TRUE(world.StartHelper());
        SignedReleaseFiles release = world.MakeRelease(kSku, "2.0.0", world.MakerSecret());
        const fs::path handed = refusal.mArrange(world, release);
        // The case is chosen by its name: only the "another product" case sends a SKU other than
        // the one signed.
        const std::string sku =
            std::string(refusal.mName).find("another product") != std::string::npos ? "other-sku"
                                                                                    : kSku;
        const std::string reply =
            InstallAsUser(refusal.mCaller, world, "refusal", sku, release, handed);
        EXPECT_EQ(reply.rfind(refusal.mExpectedReply, 0), 0u) << reply;
        EXPECT_EQ(world.InstalledVersion(), "");
        // No receipts directory means the package installer never ran.
        EXPECT_FALSE(fs::exists(world.Root() / "var/db/receipts"));
        EXPECT_TRUE(world.StagingAndMountsEmpty());
    }
}

TEST_F(SystemHelperTest, RunRequestsAreForRootAlone)
{
    ASSERT_TRUE(mWorld->StartHelper());
    const fs::path package = mWorld->ClientDirectory() / "Direct.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Direct.app/version", "1"}}));
    chmod(package.c_str(), 0644);
    Platform::MessageDictionary run;
    // The request is the word "run" followed by the joined installer arguments.
    run.emplace(
        IPC::kPropertyMessage,
        Platform::MessageValue::Data(
            "run " + IPC::JoinArguments({(mWorld->Root() / "usr/sbin/installer").string(),
                                         "-verboseR", "-target", "/", "-pkg", package.string()})));
    // The same run request is refused for nobody, and below it succeeds for root, the test process
    // itself.
    EXPECT_EQ(RunAsUser(kNobody, [&] { return Exchange(mWorld->SocketPath(), run); }),
              "refused: caller not allowed");
    EXPECT_FALSE(fs::exists(mWorld->Root() / "Applications/Direct.app"));
    EXPECT_EQ(Exchange(mWorld->SocketPath(), run), "ok");
    EXPECT_TRUE(fs::exists(mWorld->Root() / "Applications/Direct.app/version"));
}

TEST_F(SystemHelperTest, IdleConnectionsAndGarbageOfOthersDoNotStopAnInstall)
{
    ASSERT_TRUE(mWorld->StartHelper());
    // Another user opens 64 connections and leaves them idle (until told).
    int release[2];
    // `release` tells the child when to exit. `opened` carries back how many connections it made.
    ASSERT_EQ(pipe(release), 0);
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    const std::string socketPath = mWorld->SocketPath();
    const pid_t hog = fork();
    if (hog == 0)
    {
        // Each side closes the pipe ends it does not use, so a read sees end-of-file if the other
        // side goes away.
        close(release[1]);
        close(opened[0]);
        // Groups are cleared and the gid set before the uid, because after setuid the process can
        // no longer change them. Exit code 3 reports a failed drop.
        if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kOtherUser) != 0)
            _exit(3);
        int count = 0;
        // The child keeps all successful connections open, idle, until it exits.
        for (int index = 0; index < 64; ++index)
            count += Connect(socketPath) >= 0 ? 1 : 0;
        (void)!write(opened[1], &count, sizeof(count));
        char byte = 0;
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    close(release[0]);
    close(opened[1]);
    int connected = 0;
    // A short read, for example if the child exited before writing, fails here.
    ASSERT_EQ(read(opened[0], &connected, sizeof(connected)), static_cast<ssize_t>(sizeof(int)));
    EXPECT_EQ(connected, 64);

    // Garbage: a length beyond every bound, a frame announcing a descriptor
    // it does not carry, a reply where a request belongs.
    for (const std::string& garbage : {std::string("\xff\xff\xff\xff\x01garbage", 12),
                                       std::string("\0\0\0\x0e\x01"
                                                   "\0\0\0\x01"
                                                   "\x03"
                                                   "\0\0\0\x01"
                                                   "x"
                                                   "\0\0\0\0",
                                                   19),
                                       std::string("\0\0\0\x04\x02\0\0\0\0", 9)})
    {
        // Each piece of garbage is sent as nobody on a new connection.
        RunAsUser(kNobody,
                  [&]
                  {
                      const int fd = Connect(socketPath);
                      (void)!send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
                      char ignored[64];
                      // Drains until the helper closes the connection or recv fails, so the next
                      // step starts after the helper dealt with it.
                      while (recv(fd, ignored, sizeof(ignored), 0) > 0)
                      {
                      }
                      close(fd);
                      return std::string();
                  });
    }

    const SignedReleaseFiles signedRelease =
        mWorld->MakeRelease(kSku, "2.0.0", mWorld->MakerSecret());
    // The install must succeed while 64 connections sit idle and after the garbage connections.
    EXPECT_EQ(InstallAsUser(kNobody, *mWorld, "busy-1", kSku, signedRelease, signedRelease.mImage),
              "ok");
    EXPECT_EQ(mWorld->InstalledVersion(), "2.0.0");
    (void)!write(release[1], "x", 1);
    close(release[1]);
    close(opened[0]);
    // Exit status 0 also confirms that the child dropped its privileges, since a failed drop exits
    // with 3.
    EXPECT_EQ(Platform::WaitProcess(hog, true), 0);
}

TEST_F(SystemHelperTest, ClosesAConnectionThatSendsNoFrame)
{
    ASSERT_TRUE(mWorld->StartHelper());
    const int fd = Connect(mWorld->SocketPath());
    ASSERT_GE(fd, 0);
    // The test's own bound of 60 s. recv returning -1 would mean this bound ran out before the
    // helper acted.
    timeval bound{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    char byte = 0;
    // Closed by the helper (0), not by our own bound (-1).
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
}

TEST_F(SystemHelperTest, HelperKilledMidInstallIsStartedAgainByTheRetryWhichInstallsOnce)
{
    // An installer that waits for a go-ahead, and counts the installs that end.
    const fs::path installer = mWorld->Root() / "usr/sbin/installer";
    fs::rename(installer, installer.string() + ".real");
    // The script records each start, then waits up to 600 × 0.1 s for installer.go. It runs the
    // real installer and records "done" only on success.
    WriteFile(
        installer,
        "#!/bin/sh\nroot=\"$(dirname \"$0\")/../..\"\necho started >> \"$root/installer.started\"\n"
        "n=0\nwhile [ ! -e \"$root/installer.go\" ] && [ $n -lt 600 ]; do sleep 0.1; "
        "n=$((n+1)); done\n\"$0.real\" \"$@\" && echo done >> \"$root/installer.done\"\n");
    chmod(installer.c_str(), 0755);
    // The socket is held as the socket unit holds it: each request finds a
    // helper, started for it when none runs.
    ASSERT_TRUE(mWorld->StartActivator());
    const SignedReleaseFiles release = mWorld->MakeRelease(kSku, "2.0.0", mWorld->MakerSecret());

    UserChild first(
        kNobody,
        [&] { return InstallAsUserHere(*mWorld, "killed-1", kSku, release, release.mImage); });
    const fs::path started = mWorld->Root() / "installer.started";
    // Waits up to 600 × 50 ms = 30 s for the installer to start.
    for (int wait = 0; wait < 600 && !fs::exists(started); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(started));
    // The helper is killed while the installer waits for the go-ahead, so that install never
    // completes.
    mWorld->KillActivatedHelper();
    const std::string firstReply = first.Finish();
    // The first client gets a "<status" reply, neither "ok" nor a refusal.
    EXPECT_EQ(firstReply.rfind("<status", 0), 0u) << firstReply;
    // The killed helper left its copy and its mount point; the next helper
    // removes them before it serves (the retry's copy takes the same name,
    // which the copy opens exclusively).
    EXPECT_FALSE(mWorld->StagingAndMountsEmpty());

    // The go-ahead is written before the retry, so the retry's installer run proceeds at once.
    WriteFile(mWorld->Root() / "installer.go", "");
    // Same request id: the retry must start a second helper and complete the install.
    EXPECT_EQ(InstallAsUser(kNobody, *mWorld, "killed-1", kSku, release, release.mImage), "ok");
    // Two helper starts: the killed one and the one started for the retry.
    EXPECT_EQ(mWorld->ActivatedHelperStarts(), 2);
    EXPECT_EQ(mWorld->InstalledVersion(), "2.0.0");
    // Started twice (the first run died with its helper), completed once.
    EXPECT_EQ(ReadFile(started), "started\nstarted\n");
    EXPECT_EQ(ReadFile(mWorld->Root() / "installer.done"), "done\n");
    EXPECT_TRUE(mWorld->StagingAndMountsEmpty());
}
