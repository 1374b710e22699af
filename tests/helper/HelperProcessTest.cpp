/*
 * Tests a running helper process end to end over its Unix socket. A global gtest environment sets
 * up and tears down PlatformRootEnvironment, and each test starts a HelperProcess under that root.
 * Requests are "run " plus installer arguments built by InstallRequest, sent through IPCClient,
 * raw sockets, or a forked child running as another uid. Replies are compared as text ("ok",
 * "failed: ...", "refused: ..."), and effects are checked as files under the root.
 */
#include "interprocess/CommandLineText.h"
#include "interprocess/IPCClient.h"
#include "interprocess/IPCCommon.h"

#include "platform/MessageFrame.h"
#include "platform/ProcessRunner.h"

#include "platform/PlatformRoot.h"
#include "support/PlatformStandIns.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;

namespace
{
// Forwards to PlatformRootEnvironment's static SetUp and TearDown so the root exists around every
// test in the binary.
class RootEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { PlatformRootEnvironment::SetUp(); }
    void TearDown() override { PlatformRootEnvironment::TearDown(); }
};
// Registering during static initialization lets gtest own the environment and run it before the
// first test; the pointer is kept only so the call happens.
const auto* const sRootEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

std::string InstallRequest(const fs::path& package)
{
    // JoinArguments quotes each argument, so a package path with spaces, quotes or shell
    // characters arrives as one argument; PlatformPath places the installer path under the test
    // root.
    return "run " + IPC::JoinArguments({Platform::PlatformPath("/usr/sbin/installer"), "-verboseR",
                                        "-target", "/", "-pkg", package.string()});
}

// Writes raw bytes to the helper's socket and closes it.
void SendRawBytes(const std::string& bytes)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = HelperSocketPath();
    // Copying size()+1 bytes includes the terminating NUL.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // MSG_NOSIGNAL stops a helper that already closed from raising SIGPIPE in the test; a short
    // send fails the expectation.
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // Shutting the write side marks the end of input, so even the empty send is seen by the helper
    // as a connection that ended.
    shutdown(fd, SHUT_WR);
    char ignored[64];
    // The helper closes a connection that carried garbage (or ended).
    while (recv(fd, ignored, sizeof(ignored), 0) > 0)
    {
    }
    close(fd);
}

// Used as the caller's uid when the test itself runs as root.
constexpr uid_t kNobody = 65534;

// Sends one request from a child process running as `user` (without any
// thread, so that forking is safe) and returns the reply text, or "<none>".
std::string RequestAsUser(const std::string& text, uid_t user)
{
    // The socket of the helper serving this process's user: the path names
    // the user, so it is taken before the child changes its own.
    const std::string path = HelperSocketPath();
    // The pipe carries the reply text from child to parent; the child's exit status reports
    // whether it got one.
    int output[2];
    if (pipe(output) != 0)
        return "<none>";
    const pid_t child = fork();
    if (child == 0)
    {
        close(output[0]);
        if (user != getuid() && setuid(user) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(4);
        // One Request-kind frame from source "updater" carrying the text.
        const std::string frame = Platform::EncodeFrame(IPC::CreateMessage("updater", text),
                                                        Platform::FrameKind::Request);
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            _exit(5);
        Platform::FrameAssembler assembler;
        Platform::MessageDictionary reply;
        Platform::FrameKind kind = Platform::FrameKind::Message;
        char buffer[4096];
        ssize_t count = 0;
        while ((count = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        {
            assembler.Append(buffer, static_cast<size_t>(count));
            // Bytes are appended as they arrive and Next is tried after each chunk, because one
            // frame may span several recv calls; the first whole frame ends the child.
            if (assembler.Next(reply, kind) == Platform::FrameAssembler::Result::Frame)
            {
                const std::string& bytes = reply[IPC::kPropertyMessage].bytes;
                (void)!write(output[1], bytes.data(), bytes.size());
                _exit(0);
            }
        }
        // The helper closed the connection before a complete frame came.
        _exit(6);
    }
    // Closing the parent's write end lets read see end-of-file once the child has exited or closed
    // its copy.
    close(output[1]);
    std::string reply;
    char buffer[256];
    ssize_t count = 0;
    while ((count = read(output[0], buffer, sizeof(buffer))) > 0)
        reply.append(buffer, static_cast<size_t>(count));
    close(output[0]);
    // The pipe is drained before waiting, so a reply larger than the pipe cannot leave the child
    // blocked in write while the parent waits.
    const int status = Platform::WaitProcess(child, true);
    return status == 0 ? reply : "<none: " + std::to_string(status) + ">";
}
} // namespace

// The package name holds a space, a quote, $(...), a semicolon and backquotes; "ok" plus the
// installed 2.0 version shows the path reached the installer as one literal argument.
// SyncSendWithReply returning false goes with a received reply here.
TEST(HelperProcessTest, InstallsAPackageWhosePathNeedsQuoting)
{
    const fs::path package = PlatformRootEnvironment::Root() / "dl dir" / "it's $(id);`x`.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Product.app/version", "2.0"}}));
    HelperProcess helper;
    ASSERT_TRUE(helper.IsServing());

    IPC::IPCClient client("updater", "UpdaterHelper", 0, false);
    std::string reply;
    EXPECT_FALSE(client.SyncSendWithReply(InstallRequest(package), reply));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(ReadFile(PlatformRootEnvironment::Root() / "Applications/Product.app/version"),
              "2.0");

    // A package that does not exist makes the installer exit with 1, reported as "failed: exit
    // status 1".
    EXPECT_FALSE(client.SyncSendWithReply(InstallRequest(package.string() + ".missing"), reply));
    EXPECT_EQ(reply, "failed: exit status 1");
}

TEST(HelperProcessTest, RefusesOtherCommandsAndSurvivesGarbage)
{
    HelperProcess helper;
    ASSERT_TRUE(helper.IsServing());
    const fs::path marker = PlatformRootEnvironment::Root() / "marker";

    // Three connections carrying bytes that are not a valid request, the last carrying none; the
    // helper must still serve the requests that follow.
    SendRawBytes("\xff\xff\xff\xff\x01garbage that is no frame");
    SendRawBytes(std::string("\0\0\0\x05\x01\0\0\0\x09\x07", 10));
    SendRawBytes("");

    IPC::IPCClient client("updater", "UpdaterHelper", 0, false);
    std::string reply;
    EXPECT_FALSE(client.SyncSendWithReply(
        "run " + IPC::JoinArguments({"/usr/bin/touch", marker.string()}), reply));
    // Any program other than the package installer is refused, and the missing marker shows touch
    // never ran.
    EXPECT_EQ(reply, "refused: only the package installer may be run");
    EXPECT_FALSE(client.SyncSendWithReply("hello", reply));
    EXPECT_EQ(reply, "refused: not a run request");
    EXPECT_FALSE(fs::exists(marker));

    const fs::path package = PlatformRootEnvironment::Root() / "ok.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Other.app/", ""}}));
    EXPECT_FALSE(client.SyncSendWithReply(InstallRequest(package), reply));
    EXPECT_EQ(reply, "ok");
    // Stop returns 0 and the helper's socket file is gone afterwards.
    EXPECT_EQ(helper.Stop(), 0);
    EXPECT_FALSE(fs::exists(HelperSocketPath()));
}

// Either way the caller is neither root nor the served user: a root run serves root and asks as
// kNobody, while a non-root run serves uid+1 and asks as itself.
TEST(HelperProcessTest, RefusesACallerThatIsNotItsUser)
{
    const fs::path package = PlatformRootEnvironment::Root() / "refused.pkg";
    ASSERT_TRUE(MakeArchive(package, {{"Refused.app/", ""}}));
    std::string reply;
    if (getuid() == 0)
    {
        // Serving root, asked by "nobody".
        HelperProcess helper;
        ASSERT_TRUE(helper.IsServing());
        reply = RequestAsUser(InstallRequest(package), kNobody);
    }
    else
    {
        HelperProcess helper("--user", std::to_string(getuid() + 1));
        ASSERT_TRUE(helper.IsServing());
        reply = RequestAsUser(InstallRequest(package), getuid());
    }
    EXPECT_EQ(reply, "refused: caller not allowed");
    EXPECT_FALSE(fs::exists(PlatformRootEnvironment::Root() / "Applications/Refused.app"));
}
