#include "platform/linux/LinuxPrivilegeBroker.h"

#include "platform/MessageChannel.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/SocketSupport.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace Korvane
{
namespace Platform
{
namespace
{
constexpr char kLabelPrefix[] = "com.Korvane.";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// A helper this broker starts ends this long after its last connection, so
// that it does not outlive the updater by much.
constexpr char kIdleExitSeconds[] = "5";

std::string ProgramName(const std::string& label)
{
    const std::string prefix = kLabelPrefix;
    if (label.compare(0, prefix.size(), prefix) == 0)
        return label.substr(prefix.size());
    return label;
}
} // namespace

LinuxPrivilegeBroker::LinuxPrivilegeBroker(std::string helperDirectory,
                                           std::chrono::milliseconds startTimeout)
    : mHelperDirectory(std::move(helperDirectory)), mStartTimeout(startTimeout)
{
}

bool LinuxPrivilegeBroker::Authorize()
{
    return true;
}

bool LinuxPrivilegeBroker::BlessHelper(const std::string& label)
{
    // The per-user helper listens on the user's own socket; the system path
    // is the system helper's.
    const std::string socketPath = ServiceSocketPath(label, false);
    if (IsServiceListening(socketPath))
        return true;

    const std::string program = ProgramName(label);
    if (program.empty() || program.find('/') != std::string::npos || mHelperDirectory.empty())
        return false;
    // The helper detaches into a session of its own (the product this
    // process may turn into must not inherit it as a child) and returns once
    // it, or a helper another updater started at the same time, serves.
    const pid_t launcher = StartProcess(
        {mHelperDirectory + "/" + program, "--detach", "--idle-exit", kIdleExitSeconds});
    if (launcher < 0)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + mStartTimeout;
    int status = -2;
    while (status == -2 && std::chrono::steady_clock::now() < deadline)
    {
        status = WaitProcess(launcher, false);
        if (status == -2)
            std::this_thread::sleep_for(kPollInterval);
    }
    if (status == -2)
    {
        StopUnresponsive(launcher);
        return false;
    }
    if (status != 0)
        return false;
    mStartedHelper = ServingPid(socketPath);
    return mStartedHelper > 0;
}

pid_t LinuxPrivilegeBroker::ServingPid(const std::string& socketPath)
{
    const int fd = Detail::ConnectUnixSocket(socketPath);
    if (fd < 0)
        return -1;
    const pid_t pid = ReadPeerCredentials(fd).pid;
    close(fd);
    return pid;
}

void LinuxPrivilegeBroker::StopUnresponsive(pid_t launcher)
{
    kill(launcher, SIGKILL);
    WaitProcess(launcher, true);
}

std::unique_ptr<IPrivilegeBroker> CreatePrivilegeBroker(const std::string& helperDirectory)
{
    return std::make_unique<LinuxPrivilegeBroker>(helperDirectory);
}

} // namespace Platform
} // namespace Korvane
