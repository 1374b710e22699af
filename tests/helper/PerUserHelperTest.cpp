// The per-user helper as an ordinary user starts it: on the user's own
// socket under $XDG_RUNTIME_DIR (the system path is the system helper's and
// not the user's to write), detached without holding anything of its
// starter's (a starter reading its output through a pipe sees the end).
#include "platform/MessageChannel.h"
#include "support/SystemHelperSupport.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace Korvane;
using namespace Korvane::Testing;
namespace fs = boost::filesystem;

namespace
{
constexpr auto kEventBound = std::chrono::seconds(30);

// Starts "UpdaterHelper --detach --idle-exit 120" as `user` with only
// XDG_RUNTIME_DIR and PATH in its environment and its standard output and
// error on a pipe; returns the pipe's reading end and the launcher's pid.
pid_t StartDetachingHelper(uid_t user, const fs::path& runtime, int& output)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    const std::string helper = std::string(UPDATER_BINARY_DIR) + "/bin/UpdaterHelper";
    const std::string runtimeVariable = "XDG_RUNTIME_DIR=" + runtime.string();
    const pid_t child = fork();
    if (child == 0)
    {
        if (dup2(pipeEnds[1], STDOUT_FILENO) < 0 || dup2(pipeEnds[1], STDERR_FILENO) < 0)
            _exit(126);
        if (user != geteuid() &&
            (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(user) != 0))
            _exit(126);
        const char* argv[] = {helper.c_str(), "--detach", "--idle-exit", "120", nullptr};
        const char* environment[] = {runtimeVariable.c_str(), "PATH=/usr/bin:/bin", nullptr};
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(environment));
        _exit(127);
    }
    close(pipeEnds[1]);
    output = pipeEnds[0];
    return child;
}

// The process serving `socketPath`, by the connection's credentials.
pid_t ServingPid(const std::string& socketPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    pid_t pid = -1;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        pid = Platform::ReadPeerCredentials(fd).pid;
    if (fd >= 0)
        close(fd);
    return pid;
}

// Reads until end-of-file; false when none came within the bound.
bool ReadsToEnd(int fd, std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count == 0)
            return true;
        if (count > 0)
            text.append(buffer, static_cast<size_t>(count));
    }
    return false;
}
} // namespace

TEST(PerUserHelperTest, AnOrdinaryUserStartsItOnTheirOwnSocketAndThePipeEndsWithTheStart)
{
    const uid_t user = geteuid() == 0 ? kNobody : geteuid();
    TempDirectory runtime;
    chmod(runtime.Path().c_str(), 0700);
    ASSERT_EQ(chown(runtime.Path().c_str(), user, geteuid() == 0 ? kNoGroup : getegid()), 0);
    const std::string socketPath = (runtime / "com.Korvane.UpdaterHelper").string();

    int output = -1;
    const pid_t launcher = StartDetachingHelper(user, runtime.Path(), output);
    ASSERT_GT(launcher, 0);
    std::string printed;
    const bool ended = ReadsToEnd(output, printed);
    close(output);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

    // The helper serves on the user's socket, as the user.
    struct stat socketStatus
    {
    };
    ASSERT_EQ(lstat(socketPath.c_str(), &socketStatus), 0) << printed;
    EXPECT_TRUE(S_ISSOCK(socketStatus.st_mode));
    EXPECT_EQ(socketStatus.st_uid, user);
    ASSERT_TRUE(Platform::IsServiceListening(socketPath));
    const pid_t helper = ServingPid(socketPath);
    ASSERT_GT(helper, 0);

    // The pipe ended while the helper still serves: it holds nothing of its
    // starter's, so a starter never waits for its idle end.
    EXPECT_TRUE(ended) << "the starter's pipe stayed open while the helper ran";
    EXPECT_EQ(kill(helper, 0), 0);

    kill(helper, SIGTERM);
    for (int wait = 0; wait < 1500 && kill(helper, 0) == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(helper, 0), 0);
    EXPECT_FALSE(fs::exists(socketPath));
}
